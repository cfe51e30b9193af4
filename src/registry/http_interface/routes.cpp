// The route table and the small handlers: status, disk space, API version and index page.

#include "platform/gofmt/gofmt.hpp"
#include "platform/reflect/reflect.hpp"
#include "platform/strconv/strconv.hpp"
#include "registry/assets/assets.hpp"
#include "registry/http_common/http_common.hpp"
#include "registry/http_interface/http_interface.hpp"
#include "registry/http_interface/internal.hpp"
#include "registry/plugins/storage/storage.hpp"
#include "registry/registry_logic/registry_logic.hpp"
#include "sevlog/sevlog.hpp"

namespace registry::http_interface {

namespace hc = registry::http_common;
using platform::reflect::CRef;

// Copied into each status reply; it is empty until it is assigned.
std::string Version;

// One path can carry several routes told apart by method: /registry/vm lists on GET, pushes on
// POST and deletes on DELETE. A new operation on a path therefore needs its own method here.
void RegisterRoutes(platform::router::Router& router) {
  // Matched by prefix because the rest of the path names the file; the pull handler builds its
  // links with this same "/download/", so the two must change together.
  router.PathPrefix("/download/").Methods({"GET", "HEAD"}).HandlerFunc(HandleDownload).Name("download_vm");
  router.Path("/registry/status").Methods({"GET"}).HandlerFunc(HandleStatus);
  router.Path("/registry/vm/head").Methods({"POST"}).HandlerFunc(HandleHeadPushVm).Name("head_push_vm");
  router.Path("/registry/vm").Methods({"GET"}).HandlerFunc(HandleGetRegistryVM).Name("list_vms");
  router.Path("/registry/vm/info").Methods({"GET"}).HandlerFunc(HandleVMInfo).Name("vm_info");
  router.Path("/registry/vm").Methods({"POST"}).HandlerFunc(HandlePushMulti).Name("push_vm");
  router.Path("/registry/vm").Methods({"DELETE"}).HandlerFunc(HandleDelete).Name("delete_vm");
  router.Path("/registry/pull").Methods({"GET"}).HandlerFunc(HandlePullVm).Name("pull_vm");
  router.Path("/registry/revert").Methods({"DELETE"}).HandlerFunc(HandleRevert).Name("revert");
  router.Path("/registry/disk").Methods({"GET"}).HandlerFunc(HandleDiskInfo).Name("get_disk_info");
  router.Path("/registry/apiVersion").Methods({"GET"}).HandlerFunc(HandleGetApiVersion).Name("api_version");
  router.Path("/").Methods({"GET"}).HandlerFunc(HandleIndex).Name("index");
  router.Path("/registry/v2/vm").Methods({"GET"}).HandlerFunc(HandleGetRegistryVM_V2).Name("v2_list_vms");
}

// The order of names is their priority, and an empty value counts as absent: for {"tag_name",
// "tag"}, the query "tag_name=&tag=v1" gives "v1". The result is empty when no name has a value.
std::string getQueryParamOrNill(const Request& r, std::initializer_list<std::string_view> names) {
  auto q = r.url.Query();
  for (auto name : names) {
    std::string v = q.Get(name);
    if (!v.empty()) return v;
  }
  return "";
}

namespace detail {

// An empty result means the 400 reply has already been written, so a caller must return without
// writing anything more.
std::optional<std::string> RequireId(ResponseWriter& w, Request& r, const char* missingText, bool logMissing) {
  std::string id = getQueryParamOrNill(r, {"id"});
  if (id.empty()) {
    if (logMissing) sevlog::Error("no vm id in request");
    hc::OutputJsonError(w, platform::Error(missingText), 400);
    return std::nullopt;
  }
  // Ids become path elements of the store: refuse what is not a plain name before any use.
  if (auto st = registry::storage::CheckID(id); !st) {
    hc::OutputJsonError(w, st.error(), 400);
    return std::nullopt;
  }
  return id;
}

// Has three outcomes: -1 when no version is given, the number when it parses, and nullopt once a
// 400 reply has been written. Callers hand the -1 on to the version lookup along with the tag.
std::optional<int> VersionParam(ResponseWriter& w, Request& r) {
  std::string v = getQueryParamOrNill(r, {"version"});
  if (v.empty()) return -1;
  // strconv.Atoi, for a version kept in an int.
  auto n = platform::strconv::Atoi(v, 32);
  // A number outside 32 bits ends here too: "3000000000" is above 2147483647 and is answered with
  // 400 instead of being cut down by the cast below.
  if (!n) {
    hc::OutputJsonError(w, n.error(), 400);
    return std::nullopt;
  }
  return static_cast<int>(*n);
}

}  // namespace detail

void HandleStatus(ResponseWriter& w, Request&) {
  StatusResponse s{"Running", Version};
  hc::OutputJsonOK(w, CRef(s));
}

// The figures are asked for on each request, so the reply is not a stored value.
void HandleDiskInfo(ResponseWriter& w, Request&) {
  auto d = registry_logic::GetDiskInfo();
  DiskInfoResponse body{d.total, d.free};
  hc::OutputJsonOK(w, CRef(body));
}

void HandleGetApiVersion(ResponseWriter& w, Request&) {
  ApiVersionResponse body{"v2"};
  hc::OutputJsonOK(w, CRef(body));
}

// The page is collected in full before any of the reply is written, so a read error halfway can
// still be answered with a clean 500.
void HandleIndex(ResponseWriter& w, Request&) {
  auto f = registry::assets::Assets().Open("/index.html");
  std::string content;
  bool ok = static_cast<bool>(f);
  if (ok) {
    char buf[16384];
    for (;;) {
      auto n = (*f)->Read(buf, sizeof buf);
      if (!n) {
        ok = false;
        break;
      }
      // A read of zero bytes is the end of the file, while a failed read clears ok and discards
      // what was collected.
      if (*n == 0) break;
      content.append(buf, *n);
    }
    (void)(*f)->Close();
  }
  if (!ok) {
    platform::httpserver::Error(w, "Internal Server Error", 500);
    return;
  }
  w.header().Set("Content-Type", "text/html");
  (void)w.Write(content);
}

}  // namespace registry::http_interface
