// Authentication of the etcd client (the token it sends with each call) and administration
// of the store's users.
#include "platform/etcd/client_impl.hpp"

namespace platform::etcd::detail {

// Logs the client in and runs the calls that administer users. Those calls go through Unary, which
// on an invalid token calls Login and repeats the call once if a user name is configured. Login
// uses the blocking stub instead: AsyncCall also runs it on the completion thread, which would
// wait for ever for an answer that only it can take from the queue. A failed login leaves the
// previous token in place.
platform::Status ClientImpl::Login(const CallOptions& opt) {
  pb::AuthenticateRequest req;
  req.set_name(cfg_.username);
  req.set_password(cfg_.password);
  pb::AuthenticateResponse resp;
  grpc::ClientContext ctx;
  if (opt.timeout.ns > 0) ctx.set_deadline(platform::AddSat(Clock::now(), opt.timeout));
  ctx.set_wait_for_ready(true);
  grpc::Status s = main_->auth->Authenticate(&ctx, req, &resp);
  if (!s.ok()) return fail(FromStatus(s));
  // Locked only once the answer is in, so the token is not held locked across the network call.
  std::unique_lock lk(token_mu_);
  token_ = resp.token();
  return ok();
}

platform::Status ClientImpl::UserAdd(const std::string& name, const std::string& password, const CallOptions& opt) {
  pb::AuthUserAddRequest req;
  req.set_name(name);
  req.set_password(password);
  auto res = Unary<pb::AuthUserAddRequest, pb::AuthUserAddResponse>(
      [&](auto* c, const auto& q, auto* p) { return main_->auth->AsyncUserAdd(c, q, p); }, req, opt);
  if (!res) return std::unexpected(res.error());
  return ok();
}

platform::Status ClientImpl::UserGrantRole(const std::string& user, const std::string& role, const CallOptions& opt) {
  pb::AuthUserGrantRoleRequest req;
  req.set_user(user);
  req.set_role(role);
  auto res = Unary<pb::AuthUserGrantRoleRequest, pb::AuthUserGrantRoleResponse>(
      [&](auto* c, const auto& q, auto* p) { return main_->auth->AsyncUserGrantRole(c, q, p); }, req, opt);
  if (!res) return std::unexpected(res.error());
  return ok();
}

platform::Status ClientImpl::AuthEnable(const CallOptions& opt) {
  pb::AuthEnableRequest req;
  auto res = Unary<pb::AuthEnableRequest, pb::AuthEnableResponse>(
      [&](auto* c, const auto& q, auto* p) { return main_->auth->AsyncAuthEnable(c, q, p); }, req, opt);
  if (!res) return std::unexpected(res.error());
  return ok();
}

}  // namespace platform::etcd::detail
