// Settings, statistics, MAC-address and user-information routes.

#include "api/controller_api.hpp"
#include "api/handler_util.hpp"
#include "auth/authorization/permissions/permissions.hpp"
#include "controller/controller.hpp"
#include "controller/task_stats.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "platform/strconv/strconv.hpp"
#include "sevlog/sevlog.hpp"

namespace api {

void ControllerApiV1::handleConfigChange(ResponseWriter& w, Request& r) {
  std::map<std::string, std::string> settings;
  auto st = detail::ReadBody(r, settings);
  if (detail::AnsweredTooLarge(w, st)) return;
  if (!st) {
    WriteFail(w, 400, st.error().text());
    return;
  }
  // Settings are persisted one by one in key order, because the map is sorted, and the first
  // failure ends the loop. With keys "a", "b" and "c" where "b" fails, "a" has already been
  // persisted and "c" is not tried.
  for (const auto& [key, value] : settings) {
    if (auto p = controller->PersistConfigParam(key, value); !p) {
      WriteFail(w, 400, p.error().text());
      return;
    }
  }
  WriteOK(w);
}

void ControllerApiV1::handleConfigGet(ResponseWriter& w, Request&) {
  auto settings = controller->GetConfig();
  if (!settings) {
    WriteFail(w, 500, settings.error().text());
    return;
  }
  detail::WriteOKBody(w, *settings, true);
}

void ControllerApiV1::HandleStats(ResponseWriter& w, Request&) {
  detail::WriteOKBody(w, controller::counter().GetStats(), true);
}

void ControllerApiV1::HandleMacAddr(ResponseWriter& w, Request&) {
  if (auto st = controller->FillMacAddressRangeIfDefined(); !st) {
    WriteFail(w, 500, st.error().text());
    return;
  }
  WriteOK(w);
}

void ControllerApiV1::HandlePurgeMacAddr(ResponseWriter& w, Request&) {
  if (auto st = controller->PurgeMacAddresses(); !st) {
    WriteFail(w, 500, st.error().text());
    return;
  }
  WriteOK(w);
}

// Answers either figures or a page of addresses. A count or in_use parameter with any non-empty
// value, even "false", selects the figures, and limit and last are then ignored.
void ControllerApiV1::HandleGetMacAddr(ResponseWriter& w, Request& r) {
  auto q = r.url.Query();
  bool count = !q.Get("count").empty();
  bool inUse = !q.Get("in_use").empty();
  if (count || inUse) {
    // Only the figures asked for are filled in. If both are asked for and one fails, the answer is
    // a 500 without the other.
    MacCounts counts;
    if (count) {
      auto n = controller->CountMacAddresses();
      if (!n) {
        WriteFail(w, 500, n.error().text());
        return;
      }
      counts.Available = *n;
    }
    if (inUse) {
      auto n = controller->CountInUse();
      if (!n) {
        WriteFail(w, 500, n.error().text());
        return;
      }
      counts.InUse = *n;
    }
    detail::WriteOKBody(w, counts);
    return;
  }
  std::string limitText = q.Get("limit");
  if (limitText.empty()) {
    WriteFail(w, 400, "Must supply limit between 1 and 500");
    return;
  }
  // Text that is no number is answered 500, a number out of range 400: "abc" stops here, "0" and
  // "501" parse and fail the next check, "1" and "500" pass.
  auto limit = platform::strconv::ParseInt(limitText, 10, 64);
  if (!limit) {
    WriteFail(w, 500, limit.error().text());
    return;
  }
  if (*limit < 1 || *limit > 500) {
    WriteFail(w, 400, "Server accepts limit between 1 and 500");
    return;
  }
  // last is handed on as given and is empty when the parameter is absent; the limit has been
  // checked by now.
  auto page = controller->ListMacAddresses(*limit, q.Get("last"));
  if (!page) {
    WriteFail(w, 500, page.error().text());
    return;
  }
  detail::WriteOKBody(w, MacPage{std::move(*page)});
}

void ControllerApiV1::handleUserInfo(ResponseWriter& w, Request& r) {
  auto held = auth::authorization::permissions::UserPermissions(r);
  if (!held) {
    WriteFail(w, 500, held.error().text());
    return;
  }
  std::vector<std::string> names;
  // The result can be present and still hold no permission map; names then stays empty and is
  // written as [].
  if (*held)
    for (const auto& [name, p] : **held) names.push_back(name);
  detail::WriteOKBody(w, names, true);
}

}  // namespace api
