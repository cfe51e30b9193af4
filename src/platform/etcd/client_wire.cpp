/*
 * Translates between the client's plain records and the etcd protobuf messages, maps gRPC failures
 * to the client's errors, and turns endpoint strings into gRPC targets. Requests go out through
 * ToPb overloads, which fill a message supplied by the caller, and replies come back through
 * FromPb overloads, which return records by value. Larger conversions are built from smaller ones,
 * so a transaction reuses those for ranges, puts and deletes. The endpoint functions share one
 * parser, so host, port and default port are read alike for every target. The functions keep no
 * state between calls.
 */
#include "platform/etcd/client_wire.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <thread>
#include <absl/synchronization/mutex.h>
#include <google/protobuf/text_format.h>
#include <grpcpp/grpcpp.h>
#include "platform/etcd/proto/kv.pb.h"
#include "platform/etcd/proto/rpc.grpc.pb.h"

namespace platform::etcd::wire {

using Clock = std::chrono::system_clock;

// ---- conversions between the wire messages and the plain records ----

ResponseHeader FromPb(const pb::ResponseHeader& h) {
  return ResponseHeader{h.cluster_id(), h.member_id(), h.revision(), h.raft_term()};
}

KeyValue FromPb(const ::mvccpb::KeyValue& kv) {
  return KeyValue{kv.key(), kv.create_revision(), kv.mod_revision(), kv.version(), kv.value(), kv.lease()};
}

void ToPb(const KeyValue& kv, ::mvccpb::KeyValue* out) {
  out->set_key(kv.key);
  out->set_create_revision(kv.create_revision);
  out->set_mod_revision(kv.mod_revision);
  out->set_version(kv.version);
  out->set_value(kv.value);
  out->set_lease(kv.lease);
}

void ToPb(const RangeRequest& r, pb::RangeRequest* out) {
  out->set_key(r.key);
  // An empty range_end asks etcd for the single key; otherwise the range is half-open, from key up
  // to but not including range_end.
  out->set_range_end(r.range_end);
  out->set_limit(r.limit);
  out->set_revision(r.revision);
  // The casts copy the numeric value, so the enumerators of the plain sort types must keep the
  // same numbers as the protobuf ones.
  out->set_sort_order(static_cast<pb::RangeRequest_SortOrder>(r.sort_order));
  out->set_sort_target(static_cast<pb::RangeRequest_SortTarget>(r.sort_target));
  out->set_serializable(r.serializable);
  out->set_keys_only(r.keys_only);
  out->set_count_only(r.count_only);
  out->set_min_mod_revision(r.min_mod_revision);
  out->set_max_mod_revision(r.max_mod_revision);
  out->set_min_create_revision(r.min_create_revision);
  out->set_max_create_revision(r.max_create_revision);
}

RangeResponse FromPb(const pb::RangeResponse& r) {
  RangeResponse out;
  out.header = FromPb(r.header());
  out.kvs.reserve(r.kvs_size());
  for (const auto& kv : r.kvs()) out.kvs.push_back(FromPb(kv));
  out.more = r.more();
  // The server counts all keys in the range here, so with a limit count can be larger than
  // kvs.size().
  out.count = r.count();
  return out;
}

void ToPb(const PutRequest& r, pb::PutRequest* out) {
  out->set_key(r.key);
  out->set_value(r.value);
  out->set_lease(r.lease);
  out->set_prev_kv(r.prev_kv);
  out->set_ignore_value(r.ignore_value);
  out->set_ignore_lease(r.ignore_lease);
}

PutResponse FromPb(const pb::PutResponse& r) {
  PutResponse out;
  out.header = FromPb(r.header());
  // Presence is tested because reading an unset message yields a default one; without the test a
  // missing previous value would look like an empty key-value pair.
  if (r.has_prev_kv()) out.prev_kv = FromPb(r.prev_kv());
  return out;
}

void ToPb(const DeleteRangeRequest& r, pb::DeleteRangeRequest* out) {
  out->set_key(r.key);
  out->set_range_end(r.range_end);
  out->set_prev_kv(r.prev_kv);
}

DeleteRangeResponse FromPb(const pb::DeleteRangeResponse& r) {
  DeleteRangeResponse out;
  out.header = FromPb(r.header());
  out.deleted = r.deleted();
  for (const auto& kv : r.prev_kvs()) out.prev_kvs.push_back(FromPb(kv));
  return out;
}

// A grant that the server refused gives its error text.
Result<LeaseGrantResponse> FromPb(const pb::LeaseGrantResponse& r) {
  if (!r.error().empty()) return fail(kServerError, r.error());
  // The error field is necessarily empty at this point, since a filled one has returned above.
  return LeaseGrantResponse{FromPb(r.header()), r.id(), r.ttl(), r.error()};
}

LeaseRevokeResponse FromPb(const pb::LeaseRevokeResponse& r) { return LeaseRevokeResponse{FromPb(r.header())}; }

// The target selects which operand is sent, as the message holds only one of them. With target
// kMod and number 7, mod_revision is set to 7 and c.value is ignored. The numbers of both enums
// must match the protobuf ones because they are cast.
void ToPb(const Compare& c, pb::Compare* out) {
  out->set_result(static_cast<pb::Compare_CompareResult>(c.result));
  out->set_target(static_cast<pb::Compare_CompareTarget>(c.target));
  out->set_key(c.key);
  switch (c.target) {
    case Compare::Target::kVersion: out->set_version(c.number); break;
    case Compare::Target::kCreate: out->set_create_revision(c.number); break;
    case Compare::Target::kMod: out->set_mod_revision(c.number); break;
    case Compare::Target::kValue: out->set_value(c.value); break;
    case Compare::Target::kLease: out->set_lease(c.number); break;
  }
  // Left unset for a comparison on a single key.
  if (!c.range_end.empty()) out->set_range_end(c.range_end);
}

// Calling the mutable accessor is what selects the kind of operation in the message, so it happens
// even when the request holds only defaults. The last branch takes whatever is neither a range nor
// a put; a new alternative of RequestOp needs its own branch before it.
void ToPb(const RequestOp& op, pb::RequestOp* out) {
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, RangeRequest>) ToPb(r, out->mutable_request_range());
        else if constexpr (std::is_same_v<T, PutRequest>) ToPb(r, out->mutable_request_put());
        else ToPb(r, out->mutable_request_delete_range());
      },
      op);
}

// Order is kept in both branches, because the responses are matched to the operations by position.
void ToPb(const TxnRequest& t, pb::TxnRequest* out) {
  for (const auto& c : t.compare) ToPb(c, out->add_compare());
  for (const auto& op : t.success) ToPb(op, out->add_success());
  for (const auto& op : t.failure) ToPb(op, out->add_failure());
}

TxnResponse FromPb(const pb::TxnResponse& r) {
  TxnResponse out;
  out.header = FromPb(r.header());
  out.succeeded = r.succeeded();
  for (const auto& op : r.responses()) {
    switch (op.response_case()) {
      case pb::ResponseOp::kResponseRange: out.responses.emplace_back(FromPb(op.response_range())); break;
      case pb::ResponseOp::kResponsePut: out.responses.emplace_back(FromPb(op.response_put())); break;
      case pb::ResponseOp::kResponseDeleteRange:
        out.responses.emplace_back(FromPb(op.response_delete_range()));
        break;
      // A reply of another kind still takes a slot, as an empty range response, so that the later
      // responses keep their index.
      default: out.responses.emplace_back(RangeResponse{}); break;
    }
  }
  return out;
}

WatchResponse FromPb(const pb::WatchResponse& r) {
  WatchResponse out;
  out.header = FromPb(r.header());
  out.watch_id = r.watch_id();
  out.created = r.created();
  out.canceled = r.canceled();
  out.compact_revision = r.compact_revision();
  out.cancel_reason = r.cancel_reason();
  out.events.reserve(r.events_size());
  for (const auto& e : r.events()) {
    Event ev;
    // Anything that is not a delete is treated as a put.
    ev.type = e.type() == ::mvccpb::Event::DELETE ? Event::Type::kDelete : Event::Type::kPut;
    ev.kv = FromPb(e.kv());
    // prev_kv stays empty when the server sent none, which keeps "no previous value" apart from an
    // empty one.
    if (e.has_prev_kv()) ev.prev_kv = FromPb(e.prev_kv());
    out.events.push_back(std::move(ev));
  }
  return out;
}

Member FromPb(const pb::Member& m) {
  Member out;
  out.ID = m.id();
  out.name = m.name();
  out.peerURLs.assign(m.peerurls().begin(), m.peerurls().end());
  out.clientURLs.assign(m.clienturls().begin(), m.clienturls().end());
  out.isLearner = m.islearner();
  return out;
}

std::string CompactText(const google::protobuf::Message& m) {
  google::protobuf::TextFormat::Printer p;
  // In single-line mode the printer separates fields with spaces and leaves one at the end, which
  // the loop below strips.
  p.SetSingleLineMode(true);
  std::string s;
  p.PrintToString(m, &s);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// ---- errors ----

const char* CodeName(grpc::StatusCode c) {
  // These spellings become part of the error text built by FromStatus, so changing one changes
  // what callers see. A code outside the list reads as "Unknown".
  switch (c) {
    case grpc::OK: return "OK";
    case grpc::CANCELLED: return "Canceled";
    case grpc::UNKNOWN: return "Unknown";
    case grpc::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::NOT_FOUND: return "NotFound";
    case grpc::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::ABORTED: return "Aborted";
    case grpc::OUT_OF_RANGE: return "OutOfRange";
    case grpc::UNIMPLEMENTED: return "Unimplemented";
    case grpc::INTERNAL: return "Internal";
    case grpc::UNAVAILABLE: return "Unavailable";
    case grpc::DATA_LOSS: return "DataLoss";
    case grpc::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

// Meant for a failed call, since an OK status would also come out as an error. The code is tested
// before the text, so a deadline or cancellation keeps its own kind whatever the message says.
Error FromStatus(const grpc::Status& s) {
  const std::string& msg = s.error_message();
  if (s.error_code() == grpc::DEADLINE_EXCEEDED) return Error(kDeadlineExceeded, "context deadline exceeded");
  if (s.error_code() == grpc::CANCELLED) return Error(kCanceled, "context canceled");
  // Searching from position 0 only makes this a prefix test: the server's own errors pass through
  // word for word. Others are wrapped, so UNAVAILABLE with message "x" becomes "rpc error: code =
  // Unavailable desc = x".
  if (msg.rfind("etcdserver: ", 0) == 0) return Error(kServerError, msg);
  return Error(kTransportError, std::string("rpc error: code = ") + CodeName(s.error_code()) + " desc = " + msg);
}

bool IsInvalidToken(const grpc::Status& s) {
  const std::string& m = s.error_message();
  // The texts are compared whole, as the status code alone does not tell these cases apart. The
  // keep-alive code logs in again when this returns true.
  return m == "etcdserver: invalid auth token" || m == "etcdserver: user name not found" ||
         m == "etcdserver: revision of auth store is old";
}

// ---- endpoints ----


Endpoint ParseEndpoint(std::string_view e) {
  if (auto p = e.find("://"); p != std::string_view::npos) e.remove_prefix(p + 3);
  if (auto p = e.find('/'); p != std::string_view::npos) e = e.substr(0, p);
  Endpoint out;
  if (!e.empty() && e.front() == '[') {
    auto close = e.find(']');
    // Without a closing bracket, everything after the opening one is taken as the host.
    out.host = std::string(e.substr(1, close == std::string_view::npos ? e.size() - 1 : close - 1));
    if (close != std::string_view::npos && close + 1 < e.size() && e[close + 1] == ':')
      out.port = std::string(e.substr(close + 2));
  } else if (auto c = e.rfind(':'); c != std::string_view::npos) {
    // The split is at the last colon, so an IPv6 address has to be written in brackets to be read
    // as a whole.
    out.host = std::string(e.substr(0, c));
    out.port = std::string(e.substr(c + 1));
  } else {
    out.host = std::string(e);
  }
  // Covers both a missing port and a trailing colon: "db" and "db:" each get etcd's usual client
  // port.
  if (out.port.empty()) out.port = "2379";
  return out;
}

// Returns the dotted address, or an empty string when the host has no IPv4 address or the lookup
// fails. The lookup blocks the calling thread.
std::string ResolveV4(const std::string& host) {
  in_addr a{};
  // A literal address is returned as it is, without a lookup.
  if (inet_pton(AF_INET, host.c_str(), &a) == 1) return host;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return {};
  char buf[INET_ADDRSTRLEN] = {};
  // Only the first address found is used. It is copied into buf before the result list is freed.
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, buf, sizeof buf);
  freeaddrinfo(res);
  return buf;
}

// One target over every endpoint: "ipv4:a:p1,b:p2" lets gRPC's pick-first policy fail over
// between them. Endpoints whose host does not resolve to IPv4 fall back to the first
// endpoint by name.
std::string MainTarget(const std::vector<std::string>& endpoints) {
  std::string list;
  for (const auto& e : endpoints) {
    Endpoint ep = ParseEndpoint(e);
    std::string ip = ResolveV4(ep.host);
    if (ip.empty()) continue;
    if (!list.empty()) list += ",";
    list += ip + ":" + ep.port;
  }
  if (!list.empty()) return "ipv4:" + list;
  // The list must hold at least one endpoint, since front() on an empty vector is undefined.
  Endpoint ep = ParseEndpoint(endpoints.front());
  // A colon in the host means an IPv6 address, whose brackets ParseEndpoint removed; they are put
  // back so that the port can be told apart.
  return "dns:///" + (ep.host.find(':') != std::string::npos ? "[" + ep.host + "]" : ep.host) + ":" + ep.port;
}

// Names exactly one endpoint, with no failover to others. The host is not looked up here but left
// to gRPC's DNS resolver, so an unknown name shows up only when the channel is used.
std::string EndpointTarget(const std::string& endpoint) {
  Endpoint ep = ParseEndpoint(endpoint);
  return "dns:///" + (ep.host.find(':') != std::string::npos ? "[" + ep.host + "]" : ep.host) + ":" + ep.port;
}

}  // namespace platform::etcd::wire
