// Key-value calls of the etcd client: range, put, delete, transaction, compaction.
#include "platform/etcd/client_impl.hpp"

namespace platform::etcd::detail {

// The request is copied into a protobuf message before the call starts, so the caller may drop r
// as soon as this returns. The outcome goes through done, which Converted adapts to the protobuf
// response type.
void ClientImpl::RangeAsync(const RangeRequest& r, Callback<RangeResponse> done, const CallOptions& opt) {
  pb::RangeRequest req;
  ToPb(r, &req);
  UnaryAsync<pb::RangeRequest, pb::RangeResponse>(
      [](Stubs& s, auto* c, const auto& q, auto* p) { return s.kv->AsyncRange(c, q, p); }, std::move(req), opt,
      Converted<pb::RangeResponse>(std::move(done)));
}

void ClientImpl::PutAsync(const PutRequest& r, Callback<PutResponse> done, const CallOptions& opt) {
  pb::PutRequest req;
  ToPb(r, &req);
  // The lambda takes its stub from the Stubs argument and captures nothing, so it holds no
  // reference to this frame after the method returns.
  UnaryAsync<pb::PutRequest, pb::PutResponse>(
      [](Stubs& s, auto* c, const auto& q, auto* p) { return s.kv->AsyncPut(c, q, p); }, std::move(req), opt,
      Converted<pb::PutResponse>(std::move(done)));
}

void ClientImpl::DeleteRangeAsync(const DeleteRangeRequest& r, Callback<DeleteRangeResponse> done, const CallOptions& opt) {
  pb::DeleteRangeRequest req;
  ToPb(r, &req);
  // Moving req hands the message over, because this frame's local is gone once the method returns.
  UnaryAsync<pb::DeleteRangeRequest, pb::DeleteRangeResponse>(
      [](Stubs& s, auto* c, const auto& q, auto* p) { return s.kv->AsyncDeleteRange(c, q, p); }, std::move(req),
      opt, Converted<pb::DeleteRangeResponse>(std::move(done)));
}

void ClientImpl::TxnAsync(const TxnRequest& t, Callback<TxnResponse> done, const CallOptions& opt) {
  pb::TxnRequest req;
  ToPb(t, &req);
  // The compares and both branches travel in one message, so the server evaluates and applies them
  // as one atomic step.
  UnaryAsync<pb::TxnRequest, pb::TxnResponse>(
      [](Stubs& s, auto* c, const auto& q, auto* p) { return s.kv->AsyncTxn(c, q, p); }, std::move(req), opt,
      Converted<pb::TxnResponse>(std::move(done)));
}

Result<RangeResponse> ClientImpl::Range(const RangeRequest& r, const CallOptions& opt) {
  pb::RangeRequest req;
  ToPb(r, &req);
  // Unlike the asynchronous form, the lambda uses kv_ of this client and may capture by reference,
  // since the result is in hand before the frame ends.
  auto res = Unary<pb::RangeRequest, pb::RangeResponse>(
      [&](auto* c, const auto& q, auto* p) { return kv_->kv->AsyncRange(c, q, p); }, req, opt);
  // The error is passed on unchanged, and *res may be read only after this test.
  if (!res) return std::unexpected(res.error());
  return FromPb(*res);
}

Result<PutResponse> ClientImpl::Put(const PutRequest& r, const CallOptions& opt) {
  pb::PutRequest req;
  ToPb(r, &req);
  auto res = Unary<pb::PutRequest, pb::PutResponse>(
      [&](auto* c, const auto& q, auto* p) { return kv_->kv->AsyncPut(c, q, p); }, req, opt);
  if (!res) return std::unexpected(res.error());
  return FromPb(*res);
}

Result<DeleteRangeResponse> ClientImpl::DeleteRange(const DeleteRangeRequest& r, const CallOptions& opt) {
  pb::DeleteRangeRequest req;
  ToPb(r, &req);
  auto res = Unary<pb::DeleteRangeRequest, pb::DeleteRangeResponse>(
      [&](auto* c, const auto& q, auto* p) { return kv_->kv->AsyncDeleteRange(c, q, p); }, req, opt);
  // A failed call returns here, so a deleted count of 0 means that the call succeeded and matched
  // no key.
  if (!res) return std::unexpected(res.error());
  return FromPb(*res);
}

Result<TxnResponse> ClientImpl::Txn(const TxnRequest& t, const CallOptions& opt) {
  pb::TxnRequest req;
  ToPb(t, &req);
  auto res = Unary<pb::TxnRequest, pb::TxnResponse>(
      [&](auto* c, const auto& q, auto* p) { return kv_->kv->AsyncTxn(c, q, p); }, req, opt);
  // Only a failed call is an error here. A transaction whose compares did not hold is a normal
  // response with succeeded false.
  if (!res) return std::unexpected(res.error());
  return FromPb(*res);
}

// There is no plain request record for this call, so the two fields are set directly and only the
// header is converted back.
Result<CompactionResponse> ClientImpl::Compact(int64_t revision, bool physical, const CallOptions& opt) {
  pb::CompactionRequest req;
  req.set_revision(revision);
  req.set_physical(physical);
  auto res = Unary<pb::CompactionRequest, pb::CompactionResponse>(
      [&](auto* c, const auto& q, auto* p) { return kv_->kv->AsyncCompact(c, q, p); }, req, opt);
  if (!res) return std::unexpected(res.error());
  return CompactionResponse{FromPb(res->header())};
}

}  // namespace platform::etcd::detail

namespace platform::etcd {

using namespace detail;

// Goes through the protobuf message so that the text has the same single-line form as other
// messages printed by CompactText.
std::string KeyValueText(const KeyValue& kv) {
  ::mvccpb::KeyValue m;
  ToPb(kv, &m);
  return CompactText(m);
}

}  // namespace platform::etcd
