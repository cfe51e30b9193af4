/*
 * Serves the permission administration routes, turning HTTP requests into calls on the group
 * controller and its results into enveloped JSON answers. Bad input is answered with 400, an
 * unknown group with 404 and other controller errors with 500.
 */
#include "auth/authorization/permission_interface.hpp"

#include "api_envelope/standard_response.hpp"
#include "platform/json/json.hpp"
#include "sevlog/sevlog.hpp"

namespace auth::authorization {

namespace {
using platform::httpserver::Request;
using platform::httpserver::ResponseWriter;

std::string firstQuery(const Request& r, const std::string& name) { return r.url.Query().Get(name); }
}  // namespace

void PermissionInterface::RegisterRoutes(platform::router::Router& router) {
  sevlog::Info("Registering admin routes");
  // Wraps a member function as a route handler. The handler keeps the bare this pointer, so this
  // object must outlive the router's use of its routes.
  auto bind = [this](void (PermissionInterface::*fn)(ResponseWriter&, Request&)) {
    return [this, fn](ResponseWriter& w, Request& r) { (this->*fn)(w, r); };
  };
  router.HandleFunc("/v1/api/permission", bind(&PermissionInterface::ListPermissions))
      .Methods({"GET"})
      .Name("view_permissions");
  router.HandleFunc("/v1/api/permission", api_envelope::HandleOptions).Methods({"OPTIONS"});
  router.HandleFunc("/v1/api/permission/group", bind(&PermissionInterface::GetGroups))
      .Methods({"GET"})
      .Name("view_prmission_groups");
  router.HandleFunc("/v1/api/permission/group", bind(&PermissionInterface::SetGroup))
      .Methods({"POST"})
      .Name("update_permission_groups");
  router.HandleFunc("/v1/api/permission/group", bind(&PermissionInterface::DeleteGroup))
      .Methods({"DELETE"})
      .Name("delete_permission_groups");
  router.HandleFunc("/v1/api/permission/group", api_envelope::HandleOptions).Methods({"OPTIONS"});
}

void PermissionInterface::ListPermissions(ResponseWriter& w, Request&) {
  auto list = permissions::RegisteredPermissions();
  api_envelope::WriteOK(w, "", api_envelope::BodyJSON(list, true));
}

// With a non-empty id it answers with that one group, otherwise with the whole list.
void PermissionInterface::GetGroups(ResponseWriter& w, Request& r) {
  std::string id = firstQuery(r, "id");
  if (!id.empty()) {
    auto g = controller->Get(id);
    if (!g) return api_envelope::WriteFail(w, 500, g.error().text());
    // The result has two layers: the outer one tells whether the lookup failed (500), the inner
    // optional whether the group exists (404).
    if (!*g) return api_envelope::WriteFail(w, 404, "No Such Group");
    return api_envelope::WriteOK(w, "", api_envelope::BodyJSON(**g));
  }
  auto list = controller->List();
  if (!list) return api_envelope::WriteFail(w, 500, list.error().text());
  api_envelope::WriteOK(w, "", api_envelope::BodyJSON(*list, true));
}

void PermissionInterface::SetGroup(ResponseWriter& w, Request& r) {
  auto body = r.ReadAll();
  permissions::Group g;
  // A failed body read and malformed JSON end in the same status, so both give the client the same
  // 400; the detail goes only to the log.
  platform::Status st = body ? platform::json::Unmarshal(*body, g) : platform::Status(platform::fail(body.error()));
  if (!st) {
    sevlog::Error(st.error().text());
    return api_envelope::WriteFail(w, 400, "Could not understand request");
  }
  if (auto s = controller->Set(std::move(g)); !s) {
    // These two error kinds blame the request, a permissions error or an unusable group name, and
    // give 400 without a log line. Everything else is logged and gives 500.
    if (s.error().is(permissions::kPermissionsError) || s.error().is(permissions::backend::kInvalidGroupName))
      return api_envelope::WriteFail(w, 400, s.error().text());
    sevlog::Error(s.error().text());
    return api_envelope::WriteFail(w, 500, s.error().text());
  }
  api_envelope::WriteOK(w, "Saved");
}

void PermissionInterface::DeleteGroup(ResponseWriter& w, Request& r) {
  std::string id = firstQuery(r, "id");
  // An empty id is refused before the controller is called, so a deletion always names its group.
  if (id.empty()) return api_envelope::WriteFail(w, 400, "Request must contain id query parameter");
  if (auto s = controller->Delete(id); !s) {
    // Only an invalid name counts as the client's mistake here; other failures give 500.
    if (s.error().is(permissions::backend::kInvalidGroupName)) return api_envelope::WriteFail(w, 400, s.error().text());
    return api_envelope::WriteFail(w, 500, s.error().text());
  }
  api_envelope::WriteOK(w, "Deleted");
}

}  // namespace auth::authorization
