// Conversions between the etcd wire messages and the client's plain records, the mapping
// of gRPC statuses to errors, and endpoint parsing. Private to this directory's sources.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "platform/etcd/client.hpp"
#include "platform/etcd/proto/kv.pb.h"
#include "platform/etcd/proto/rpc.grpc.pb.h"

namespace platform::etcd::wire {

namespace pb = ::etcdserverpb;

// Host and port both stay text, so the port here has not been turned into a number.
struct Endpoint {
  std::string host;
  std::string port;
};

ResponseHeader FromPb(const pb::ResponseHeader& h);
KeyValue FromPb(const ::mvccpb::KeyValue& kv);
// The ToPb overloads return nothing and fill a message the caller owns and passes by pointer,
// which lets a nested message be filled in place inside its parent.
void ToPb(const KeyValue& kv, ::mvccpb::KeyValue* out);
void ToPb(const RangeRequest& r, pb::RangeRequest* out);
RangeResponse FromPb(const pb::RangeResponse& r);
void ToPb(const PutRequest& r, pb::PutRequest* out);
PutResponse FromPb(const pb::PutResponse& r);
void ToPb(const DeleteRangeRequest& r, pb::DeleteRangeRequest* out);
DeleteRangeResponse FromPb(const pb::DeleteRangeResponse& r);
// Of the FromPb overloads, only this one returns a Result, so a caller has to check it for an
// error even when the RPC itself succeeded.
Result<LeaseGrantResponse> FromPb(const pb::LeaseGrantResponse& r);
LeaseRevokeResponse FromPb(const pb::LeaseRevokeResponse& r);
void ToPb(const Compare& c, pb::Compare* out);
void ToPb(const RequestOp& op, pb::RequestOp* out);
void ToPb(const TxnRequest& t, pb::TxnRequest* out);
TxnResponse FromPb(const pb::TxnResponse& r);
WatchResponse FromPb(const pb::WatchResponse& r);
Member FromPb(const pb::Member& m);
std::string CompactText(const google::protobuf::Message& m);
const char* CodeName(grpc::StatusCode c);
Error FromStatus(const grpc::Status& s);
// Takes the raw gRPC status, not the Error that FromStatus returns, so it has to be asked while
// the status is still at hand.
bool IsInvalidToken(const grpc::Status& s);
Endpoint ParseEndpoint(std::string_view e);
std::string ResolveV4(const std::string& host);
std::string MainTarget(const std::vector<std::string>& endpoints);
std::string EndpointTarget(const std::string& endpoint);

}  // namespace platform::etcd::wire
