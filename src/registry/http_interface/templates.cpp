// The handlers that read and remove templates: the two list forms, a template's record, a
// version's configuration, the pull description, deletion and revert.
#include "platform/gofmt/gofmt.hpp"
#include "platform/json/json.hpp"
#include "platform/reflect/reflect.hpp"
#include "registry/common/common.hpp"
#include "registry/http_common/http_common.hpp"
#include "registry/http_interface/http_interface.hpp"
#include "registry/http_interface/internal.hpp"
#include "registry/registry_logic/registry_logic.hpp"
#include "registry/registry_logic/version_builder.hpp"
#include "sevlog/sevlog.hpp"

namespace registry::http_interface {

namespace hc = registry::http_common;
namespace rl = registry::registry_logic;
using platform::reflect::CRef;

namespace {

// An empty registry lists as [] (the clients take null for a failure).
void OutputEmptyList(ResponseWriter& w) {
  // Written by hand with the same status, body and message fields a client reads from the other
  // replies, so the body is a literal [].
  w.WriteHeader(200);
  (void)w.Write("{\"status\":\"OK\",\"body\":[],\"message\":\"\"}\n");
}

// Replies with the list from ListVms, or with 500 and the error text when the registry cannot be
// listed.
void handleList(ResponseWriter& w) {
  sevlog::V(5).Info("staring handle list");
  auto list = rl::ListVms();
  if (!list) {
    sevlog::Error("Got error while listing VMs: ", list.error().text());
    hc::OutputJsonFail(w, 500, list.error().text());
    return;
  }
  if (list->empty()) OutputEmptyList(w);
  else hc::OutputJsonOK(w, CRef(*list));
  sevlog::V(5).Info("returned list vms successfuly");
}

// Differs from handleList in its source, GetListVms, and so in the shape of the entries; the empty
// and failed cases are answered alike.
void handleList_V2(ResponseWriter& w) {
  sevlog::V(5).Info("staring handle list V2");
  auto list = rl::GetListVms();
  if (!list) {
    hc::OutputJsonFail(w, 500, list.error().text());
    return;
  }
  if (list->empty()) OutputEmptyList(w);
  else hc::OutputJsonOK(w, CRef(*list));
  sevlog::V(5).Info("returned list vms V2 successfuly");
}

// Reads a whole stored file through the file reader.
platform::Result<std::string> ReadWhole(const std::string& path) {
  // The error is kept in st instead of being returned from inside the loop, so the file is closed
  // on each way out once it has been opened.
  auto f = rl::FileReader()->OpenReader(path);
  if (!f) return std::unexpected(f.error());
  std::string out;
  char buf[65536];
  platform::Status st;
  for (;;) {
    auto n = (*f)->Read(buf, sizeof buf);
    if (!n) {
      st = std::unexpected(n.error());
      break;
    }
    if (*n == 0) break;
    out.append(buf, *n);
    // A configuration file is small; a huge one is not read into memory.
    if (out.size() > (16u << 20)) {
      st = platform::fail("configuration file too large");
      break;
    }
  }
  (void)(*f)->Close();
  if (!st) return std::unexpected(st.error());
  return out;
}

}  // namespace

// Any query string at all selects the single-template form, so "?x=1" does not list: it reaches
// HandleGetVmInfo, which answers 400 for the missing id.
void HandleGetRegistryVM(ResponseWriter& w, Request& r) {
  if (!r.url.RawQuery.empty()) {
    HandleGetVmInfo(w, r);
    return;
  }
  handleList(w);
}

// Only the list form differs from the first version; a request with a query gets the same record
// from the same handler.
void HandleGetRegistryVM_V2(ResponseWriter& w, Request& r) {
  if (!r.url.RawQuery.empty()) {
    HandleGetVmInfo(w, r);
    return;
  }
  handleList_V2(w);
}

// Separates an unknown id, answered with 404, from a registry that could not be read, answered
// with 500 and logged.
void HandleGetVmInfo(ResponseWriter& w, Request& r) {
  sevlog::V(5).Info("starting function handle get vm info");
  auto id = detail::RequireId(w, r, detail::kMissingIdPush, true);
  if (!id) return;
  auto vm = rl::GetVm(*id);
  if (!vm) {
    if (vm.error().is(rl::kVmNotFoundError)) {
      hc::OutputJsonError(w, vm.error(), 404);
      return;
    }
    sevlog::Error("Error while getting VM: ", vm.error().text());
    hc::OutputJsonFail(w, 500, vm.error().text());
    return;
  }
  hc::OutputJsonOK(w, CRef(*vm));
  sevlog::V(5).Info("returned info for ", *id);
}

// Works in four steps: find the version by id, tag and number, build the path of its configuration
// file, read the file, parse it. A failure in any of these is answered with 404, while bad
// parameters have already been answered with 400.
void HandleVMInfo(ResponseWriter& w, Request& r) {
  auto id = detail::RequireId(w, r, detail::kMissingIdPush, true);
  if (!id) return;
  std::string tag = getQueryParamOrNill(r, {"tag_name", "tag"});
  auto number = detail::VersionParam(w, r);
  if (!number) return;
  auto version = rl::GetVersion(*id, tag, *number);
  if (!version) {
    sevlog::Error(version.error().text());
    hc::OutputJsonError(w, version.error(), 404);
    return;
  }
  // The path uses the number of the version that was found, not the one requested, which is -1
  // when the client gave none.
  auto path = rl::GetDownloadPath("vm_file", version->ConfigFile, *id, static_cast<int>(version->Number));
  // Starts out as an error because a Result needs a value or an error; each branch below replaces
  // it, so one check afterwards covers the path, the read and the parse.
  platform::Result<cent_common::VMConfig> config = std::unexpected(platform::Error());
  if (!path) {
    config = std::unexpected(path.error());
  } else if (auto text = ReadWhole(*path); !text) {
    config = std::unexpected(text.error());
  } else {
    config = registry::common::ParseVMConfig(*text);
  }
  if (!config) {
    sevlog::Error(config.error().text());
    hc::OutputJsonError(w, config.error(), 404);
    return;
  }
  sevlog::Info("VM Config: ", platform::Sprintf("%v", config->Name));
  hc::OutputJsonOK(w, CRef(*config));
  sevlog::Info("wrote vm config");
}

// Sends no file data: it answers with the version's number and tag and a download link for each of
// its files, which the client then fetches through the "/download/" route.
void HandlePullVm(ResponseWriter& w, Request& r) {
  sevlog::V(2).Info("starting function handle pull vm");
  auto id = detail::RequireId(w, r, detail::kMissingIdPush, true);
  if (!id) return;
  std::string tag = getQueryParamOrNill(r, {"tag_name"});
  auto number = detail::VersionParam(w, r);
  if (!number) return;
  sevlog::V(2).Info("getting version for vm id ", *id);
  auto version = rl::GetVersion(*id, tag, *number);
  if (!version) {
    sevlog::Error(version.error().text());
    hc::OutputJsonError(w, version.error(), 404);
    return;
  }
  sevlog::V(2).Info("preparing download paths for version");
  const int n = static_cast<int>(version->Number);
  VersionResponse resp;
  resp.Number = version->Number;
  resp.Tag = version->Tag;
  // The cause goes to the log only; the client gets a 500 without the error text. It writes the
  // reply, so each use must return at once.
  auto fail = [&](const platform::Error& e) {
    sevlog::Error(e.text());
    hc::OutputJsonError(w, std::nullopt, 500);
  };
  // A configuration file path that cannot be built is a failure, as for the NVRAM file: a
  // bare "/download/" would send the node to a path that serves nothing.
  auto config = rl::GetDownloadPath("vm_file", version->ConfigFile, *id, n);
  if (!config) return fail(config.error());
  resp.ConfigFile = "/download/" + *config;
  auto nvram = rl::GetDownloadPath("vm_file", version->NvRamFile, *id, n);
  if (!nvram) return fail(nvram.error());
  resp.NvRamFile = "/download/" + *nvram;
  // The map is keyed by the name the version lists and holds the link as its value. Nothing is
  // sent until the last path is built, so one bad name fails the whole pull instead of yielding a
  // partial list.
  for (const auto& image : version->Images) {
    auto p = rl::GetDownloadPath("image_file", image, *id, n);
    if (!p) return fail(p.error());
    resp.Images[image] = "/download/" + *p;
  }
  for (const auto& sf : version->StateFiles) {
    auto p = rl::GetDownloadPath("state_file", sf, *id, n);
    if (!p) return fail(p.error());
    resp.StateFiles[sf] = "/download/" + *p;
  }
  hc::OutputJsonOK(w, CRef(resp));
  sevlog::V(2).Info("successfully returned pull version to client");
}

// The id "all" is reserved for emptying the registry, so a template with that id cannot be deleted
// alone through this handler.
void HandleDelete(ResponseWriter& w, Request& r) {
  sevlog::Info("starting delete");
  auto id = detail::RequireId(w, r, detail::kMissingId, false);
  if (!id) return;
  if (*id == "all") {
    auto list = rl::ListVms();
    if (!list) {
      sevlog::Error(list.error().text());
      hc::OutputJsonError(w, list.error(), 500);
      return;
    }
    // Deletion stops at the first failure and is not rolled back: with three templates and an
    // error on the second, the first is gone and the third is untouched. An empty registry passes
    // straight to the OK reply.
    for (const auto& entry : *list) {
      for (const auto& [vmId, name] : entry) {
        (void)name;
        if (auto st = rl::DeleteVmAndFiles(vmId); !st) {
          sevlog::Error(st.error().text());
          hc::OutputJsonError(w, st.error(), 500);
          return;
        }
      }
    }
    hc::OutputJsonOK(w);
    return;
  }
  // Every failure is a 500 here, an unknown id included, unlike revert, which picks a code by the
  // kind of error.
  if (auto st = rl::DeleteVmAndFiles(*id); !st) {
    sevlog::Error(st.error().text());
    hc::OutputJsonError(w, st.error(), 500);
    return;
  }
  sevlog::Info("delete finished successfully");
  hc::OutputJsonOK(w);
}

// Removes one version of a template, chosen by tag and number as in the lookup handlers, after
// making sure that no upload to the template is under way.
void HandleRevert(ResponseWriter& w, Request& r) {
  sevlog::Info("starting revert");
  auto id = detail::RequireId(w, r, detail::kMissingId, false);
  if (!id) return;
  auto vm = rl::GetVm(*id);
  if (!vm) {
    if (vm.error().is(rl::kVmNotFoundError)) {
      hc::OutputJsonError(w, std::nullopt, 404);
      return;
    }
    hc::OutputJsonFail(w, 500, vm.error().text());
    return;
  }
  // Five seconds is the window handed to the upload check. A check that fails is answered with 500
  // and nothing is deleted, since an upload could then not be ruled out.
  auto alive = vm->HasVersionUploadInProgress(platform::Duration(5 * platform::Duration::Second));
  if (!alive) {
    hc::OutputJsonFail(w, 500, alive.error().text());
    return;
  }
  if (*alive) {
    hc::OutputJsonError(w, rl::VersionUploadInProgressError(*id), 429);
    return;
  }
  std::string tag = getQueryParamOrNill(r, {"tag_name", "tag"});
  auto number = detail::VersionParam(w, r);
  if (!number) return;
  sevlog::Info("Reverting ", *id, " tag: ", tag, " version: ", platform::Sprintf("%d", *number));
  if (auto st = rl::DeleteVersion(*id, tag, *number); !st) {
    sevlog::Error(st.error().text());
    // An upload can begin between the check above and the deletion, so DeleteVersion's own refusal
    // is mapped to 429 as well; errors not named here stay 500.
    int code = 500;
    if (st.error().is(rl::kVmNotFoundError)) code = 404;
    else if (st.error().is(rl::kVMVersionDoesNotExist)) code = 400;
    else if (st.error().is(rl::kVersionUploadInProgressError)) code = 429;
    hc::OutputJsonError(w, st.error(), code);
    return;
  }
  sevlog::Info("delete finished successfully");
  hc::OutputJsonOK(w);
}

}  // namespace registry::http_interface
