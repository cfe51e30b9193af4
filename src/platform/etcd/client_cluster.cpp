// Cluster membership and maintenance calls of the etcd client (member list and add,
// per-member status and defragmentation).
#include "platform/etcd/client_impl.hpp"

namespace platform::etcd::detail {

// Converts membership and maintenance calls between wire messages and plain records, running each
// through Unary. Membership calls use the shared connection, while Status and Defragment concern
// one member and so take that endpoint's channel from ForEndpoint. A token renewal during either
// still logs in over the shared connection.
Result<MemberListResponse> ClientImpl::MemberList(const CallOptions& opt) {
  pb::MemberListRequest req;
  auto res = Unary<pb::MemberListRequest, pb::MemberListResponse>(
      [&](auto* c, const auto& q, auto* p) { return main_->cluster->AsyncMemberList(c, q, p); }, req, opt);
  if (!res) return std::unexpected(res.error());
  MemberListResponse out;
  out.header = FromPb(res->header());
  for (const auto& m : res->members()) out.members.push_back(FromPb(m));
  return out;
}

Result<Member> ClientImpl::MemberAdd(const std::vector<std::string>& peerURLs, bool isLearner, const CallOptions& opt) {
  pb::MemberAddRequest req;
  for (const auto& u : peerURLs) req.add_peerurls(u);
  req.set_islearner(isLearner);
  auto res = Unary<pb::MemberAddRequest, pb::MemberAddResponse>(
      [&](auto* c, const auto& q, auto* p) { return main_->cluster->AsyncMemberAdd(c, q, p); }, req, opt);
  if (!res) return std::unexpected(res.error());
  return FromPb(res->member());
}

Stubs& ClientImpl::ForEndpoint(const std::string& endpoint) {
  std::lock_guard lk(ep_mu_);
  auto& s = per_endpoint_[endpoint];
  // The lookup inserts a null pointer for a new endpoint; it is filled here on first use.
  if (!s) {
    grpc::ChannelArguments args = BaseArgs();
    // Checks the certificate against the configured name instead of the endpoint's host.
    if (cfg_.tls && !cfg_.tls->server_name.empty()) args.SetSslTargetNameOverride(cfg_.tls->server_name);
    s = std::make_unique<Stubs>(grpc::CreateCustomChannel(EndpointTarget(endpoint), creds_, args));
  }
  return *s;
}

Result<StatusResponse> ClientImpl::Status(const std::string& endpoint, const CallOptions& opt) {
  Stubs& st = ForEndpoint(endpoint);
  pb::StatusRequest req;
  auto res = Unary<pb::StatusRequest, pb::StatusResponse>(
      [&](auto* c, const auto& q, auto* p) { return st.maint->AsyncStatus(c, q, p); }, req, opt);
  if (!res) return std::unexpected(res.error());
  StatusResponse out;
  out.header = FromPb(res->header());
  out.version = res->version();
  out.dbSize = res->dbsize();
  out.leader = res->leader();
  out.raftIndex = res->raftindex();
  out.raftTerm = res->raftterm();
  out.dbSizeInUse = res->dbsizeinuse();
  out.isLearner = res->islearner();
  return out;
}

Result<DefragmentResponse> ClientImpl::Defragment(const std::string& endpoint, const CallOptions& opt) {
  Stubs& st = ForEndpoint(endpoint);
  pb::DefragmentRequest req;
  auto res = Unary<pb::DefragmentRequest, pb::DefragmentResponse>(
      [&](auto* c, const auto& q, auto* p) { return st.maint->AsyncDefragment(c, q, p); }, req, opt);
  if (!res) return std::unexpected(res.error());
  return DefragmentResponse{FromPb(res->header())};
}

}  // namespace platform::etcd::detail
