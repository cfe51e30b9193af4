// A client of the etcd v3 API (KV, Lease, Watch, Cluster, Maintenance, Auth) on gRPC.
//
// The wire types stay inside the library: callers see the plain records below. One Client
// holds two connections over all endpoints (one for the key-value calls, one for the watch
// and lease streams and the other calls), plus a channel per endpoint for the calls that name
// one; it is shared by all threads without a lock. Its calls and its watch stream complete on
// one thread of the client, which wakes the waiting caller; it also owns the threads of its
// watch and keep-alive streams. Close (or the destructor) stops and joins them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/errors/error.hpp"
#include "platform/gotime/gotime.hpp"

namespace platform::etcd {

// Error kinds. Their names are what a log line prints as the error's type.
// A request that ran out of the time limit the caller gave it (client side).
KOVA_ERROR_KIND(kDeadlineExceeded, "context.deadlineExceededError");
// A request cancelled by the caller or by Close.
KOVA_ERROR_KIND(kCanceled, "context.canceledError");
// An error the etcd server reported itself ("etcdserver: ..."): request timed out inside the
// cluster, leader changed, no leader, too many requests, invalid auth token, ...
KOVA_ERROR_KIND(kServerError, "rpctypes.EtcdError");
// Any other transport failure (connection refused, TLS failure, ...).
KOVA_ERROR_KIND(kTransportError, "*status.Error");
// Client configuration errors (no endpoint, unreadable certificate, ...).
KOVA_ERROR_KIND(kConfigError, "etcd.ConfigError");
// A watch the server ended because its start revision was compacted away.
KOVA_ERROR_KIND(kCompacted, "etcd.CompactedError");

// The text of the server error for a lease it does not know.
inline constexpr std::string_view kLeaseNotFound = "etcdserver: requested lease not found";

// Returns the end of the range of all keys that begin with `prefix`: the prefix with its last
// byte below 0xFF raised by one and the bytes after it dropped; "\0" (the whole keyspace from
// the key on) when there is no such byte.
std::string PrefixRangeEnd(std::string_view prefix);

// Records of the wire API, as plain values.
struct ResponseHeader {
  uint64_t cluster_id = 0;
  uint64_t member_id = 0;
  int64_t revision = 0;
  uint64_t raft_term = 0;
};

struct KeyValue {
  std::string key;
  int64_t create_revision = 0;
  int64_t mod_revision = 0;
  int64_t version = 0;
  std::string value;
  int64_t lease = 0;
};

enum class SortOrder { kNone = 0, kAscend = 1, kDescend = 2 };
enum class SortTarget { kKey = 0, kVersion = 1, kCreate = 2, kMod = 3, kValue = 4 };

struct RangeRequest {
  std::string key;
  std::string range_end;  // empty: the one key; "\0": every key >= key
  int64_t limit = 0;
  int64_t revision = 0;  // 0: the current revision
  SortOrder sort_order = SortOrder::kNone;
  SortTarget sort_target = SortTarget::kKey;
  bool serializable = false;
  bool keys_only = false;
  bool count_only = false;
  int64_t min_mod_revision = 0;
  int64_t max_mod_revision = 0;
  int64_t min_create_revision = 0;
  int64_t max_create_revision = 0;

  // A range over every key that begins with `prefix`.
  static RangeRequest Prefix(std::string_view prefix);
};

struct RangeResponse {
  ResponseHeader header;
  std::vector<KeyValue> kvs;
  bool more = false;
  int64_t count = 0;
};

struct PutRequest {
  std::string key;
  std::string value;
  int64_t lease = 0;
  bool prev_kv = false;
  bool ignore_value = false;
  bool ignore_lease = false;
};

struct PutResponse {
  ResponseHeader header;
  std::optional<KeyValue> prev_kv;
};

struct DeleteRangeRequest {
  std::string key;
  std::string range_end;
  bool prev_kv = false;
};

struct DeleteRangeResponse {
  ResponseHeader header;
  int64_t deleted = 0;
  std::vector<KeyValue> prev_kvs;
};

struct Compare {
  enum class Result { kEqual = 0, kGreater = 1, kLess = 2, kNotEqual = 3 };
  enum class Target { kVersion = 0, kCreate = 1, kMod = 2, kValue = 3, kLease = 4 };
  Result result = Result::kEqual;
  Target target = Target::kVersion;
  std::string key;
  int64_t number = 0;  // version, create or mod revision, or lease, by target
  std::string value;   // for Target::kValue
  std::string range_end;

  static Compare ModRevision(std::string key, Result r, int64_t rev) {
    return Compare{r, Target::kMod, std::move(key), rev, {}, {}};
  }
  static Compare CreateRevision(std::string key, Result r, int64_t rev) {
    return Compare{r, Target::kCreate, std::move(key), rev, {}, {}};
  }
  static Compare Version(std::string key, Result r, int64_t v) {
    return Compare{r, Target::kVersion, std::move(key), v, {}, {}};
  }
  static Compare Value(std::string key, Result r, std::string v) {
    return Compare{r, Target::kValue, std::move(key), 0, std::move(v), {}};
  }
};

struct TxnRequest;
struct TxnResponse;
using RequestOp = std::variant<RangeRequest, PutRequest, DeleteRangeRequest>;
using ResponseOp = std::variant<RangeResponse, PutResponse, DeleteRangeResponse>;

struct TxnRequest {
  std::vector<Compare> compare;
  std::vector<RequestOp> success;
  std::vector<RequestOp> failure;
};

struct TxnResponse {
  ResponseHeader header;
  bool succeeded = false;
  std::vector<ResponseOp> responses;
};

struct LeaseGrantResponse {
  ResponseHeader header;
  int64_t ID = 0;
  int64_t TTL = 0;
  std::string error;
};

struct LeaseRevokeResponse {
  ResponseHeader header;
};

// TTL 0 means the server does not know the lease (expired or revoked).
struct LeaseKeepAliveResponse {
  ResponseHeader header;
  int64_t ID = 0;
  int64_t TTL = 0;
};

struct LeaseTimeToLiveResponse {
  ResponseHeader header;
  int64_t ID = 0;
  int64_t TTL = 0;  // -1: the lease does not exist
  int64_t grantedTTL = 0;
  std::vector<std::string> keys;
};

struct Member {
  uint64_t ID = 0;
  std::string name;
  std::vector<std::string> peerURLs;
  std::vector<std::string> clientURLs;
  bool isLearner = false;
};

struct MemberListResponse {
  ResponseHeader header;
  std::vector<Member> members;
};

struct StatusResponse {
  ResponseHeader header;
  std::string version;
  int64_t dbSize = 0;
  uint64_t leader = 0;
  uint64_t raftIndex = 0;
  uint64_t raftTerm = 0;
  int64_t dbSizeInUse = 0;
  bool isLearner = false;
};

struct DefragmentResponse {
  ResponseHeader header;
};

struct CompactionResponse {
  ResponseHeader header;
};

// One change delivered by a watch.
struct Event {
  enum class Type { kPut = 0, kDelete = 1 };
  Type type = Type::kPut;
  KeyValue kv;
  std::optional<KeyValue> prev_kv;
};

struct WatchResponse {
  ResponseHeader header;
  int64_t watch_id = 0;
  bool created = false;
  bool canceled = false;
  int64_t compact_revision = 0;
  std::string cancel_reason;
  std::vector<Event> events;

  // Renders the response in the compact Protocol Buffers text format.
  std::string DebugString() const;
};

// Renders a stored record in the compact Protocol Buffers text format, as the wire message
// mvccpb.KeyValue prints it.
std::string KeyValueText(const KeyValue& kv);

// TLS client settings, as PEM texts. Empty ca_pem: the system's roots.
struct TlsConfig {
  std::string ca_pem;
  std::string cert_pem;   // client certificate chain (optional)
  std::string key_pem;    // its private key (optional)
  std::string server_name;  // overrides the name checked in the server certificate
  // Accept the server's certificate without verifying it (self-signed stores, on request
  // only); the connection is still encrypted and the client certificate still presented.
  bool skip_verify = false;

  // Reads the three PEM files; empty paths are skipped.
  static Result<TlsConfig> FromFiles(const std::string& ca_file, const std::string& cert_file,
                                     const std::string& key_file);
};

// The least time a connection attempt to a member (TCP, TLS, the first HTTP/2 settings) is
// given before it counts as failed, in milliseconds. Refused connections are still retried
// within 100 ms to 1 s.
inline constexpr int kConnectTimeoutMs = 5000;

// Connection settings.
struct ClientConfig {
  // "host:port", "http://host:port" or "https://host:port".
  std::vector<std::string> endpoints;
  // How long New waits for an endpoint to accept the connection; 0: New does not wait.
  Duration dial_timeout{};
  std::optional<TlsConfig> tls;
  // Non-empty: authenticate when connecting and send the token on every call; an expired
  // token is renewed by logging in again and the call repeated once.
  std::string username;
  std::string password;
  // Keep-alive pings on the connection (0: off).
  Duration keepalive_time{};
};

// Per-call settings.
struct CallOptions {
  // Time limit of the call; 0: none (the call waits as long as the connection does).
  Duration timeout{};
  // An absolute deadline; set, it wins over timeout.
  std::optional<std::chrono::system_clock::time_point> deadline;
  // Fail at once when no connection to the server can be made, instead of waiting for one
  // (calls wait for a connection by default).
  bool fail_fast = false;

  static CallOptions WithTimeout(Duration d) { return CallOptions{d, std::nullopt, false}; }
};

struct WatchOptions {
  std::string range_end;       // see RangeRequest
  int64_t start_revision = 0;  // 0: from the current revision on
  bool prev_kv = false;
  bool progress_notify = false;
  // The store leaves out puts (its NOPUT filter) and sends only deletions: a watcher that
  // only cares about removals then costs the store and this client nothing per write.
  bool no_put = false;
  // Set: every response except the final one is handed to this function on the client's
  // watch thread as it arrives, in order, instead of being queued for Next (which then only
  // reports the end of the watch). It must not block nor close the client, and must not call
  // the client either: that thread also completes the client's calls, so a call made from it
  // would wait for ever. Once Cancel has returned it is not called again.
  std::function<void(WatchResponse&)> on_response;
};

// The receiving end of one watch: a pull iterator. The stream behind it is shared by every
// watch of the client; when it breaks the client opens a new one and resumes each watch from
// the revision after the last one it delivered. Only a cancel by the server (compaction,
// permission) or by the caller ends the watch: Next then delivers the final response (with
// `canceled` set) and after it returns nothing.
class Watcher {
 public:
  virtual ~Watcher() = default;
  // Blocks until a response arrives; nullopt once the watch has ended.
  virtual std::optional<WatchResponse> Next() = 0;
  // The same with a time limit; a `timed_out` result leaves the watch open.
  virtual std::optional<WatchResponse> NextFor(Duration wait, bool* timed_out) = 0;
  // Ends the watch; a thread blocked in Next returns nothing.
  virtual void Cancel() = 0;
};

// A lease kept alive by the client's keep-alive stream (every third of its TTL) until
// Cancel. `lost` runs once on a keep-alive thread when the server no longer knows the lease
// or the lease ran out while the store could not be reached.
class KeepAlive {
 public:
  virtual ~KeepAlive() = default;
  virtual int64_t ID() const = 0;
  virtual bool Lost() const = 0;
  // Blocks until the lease is lost or the wait runs out; true when lost.
  virtual bool WaitLost(Duration wait) = 0;
  virtual void Cancel() = 0;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Creates the connection. With a dial time-out, waits that long for an endpoint to accept
  // the connection (failing with "context deadline exceeded" otherwise). With a user name,
  // logs in first; a failed login fails New.
  static Result<std::shared_ptr<Client>> New(const ClientConfig& config);

  virtual ~Client() = default;
  virtual const ClientConfig& config() const = 0;

  // KV
  virtual Result<RangeResponse> Range(const RangeRequest& req, const CallOptions& opt = {}) = 0;
  virtual Result<PutResponse> Put(const PutRequest& req, const CallOptions& opt = {}) = 0;
  virtual Result<DeleteRangeResponse> DeleteRange(const DeleteRangeRequest& req,
                                                  const CallOptions& opt = {}) = 0;
  virtual Result<TxnResponse> Txn(const TxnRequest& req, const CallOptions& opt = {}) = 0;
  virtual Result<CompactionResponse> Compact(int64_t revision, bool physical,
                                             const CallOptions& opt = {}) = 0;

  // The same key-value calls without waiting for the answer: `done` runs once, on the
  // client's completion thread, with the answer or the error (on a closed client it runs at
  // once on the caller's thread, with "context canceled"). It must not block, and must not make the client's blocking calls (that thread completes
  // them, so such a call would wait for ever); it may start further asynchronous calls. An
  // expired token is renewed and the call repeated, as for the blocking calls.
  template <class R>
  using Callback = std::function<void(Result<R>)>;
  virtual void RangeAsync(const RangeRequest& req, Callback<RangeResponse> done, const CallOptions& opt = {}) = 0;
  virtual void PutAsync(const PutRequest& req, Callback<PutResponse> done, const CallOptions& opt = {}) = 0;
  virtual void DeleteRangeAsync(const DeleteRangeRequest& req, Callback<DeleteRangeResponse> done,
                                const CallOptions& opt = {}) = 0;
  virtual void TxnAsync(const TxnRequest& req, Callback<TxnResponse> done, const CallOptions& opt = {}) = 0;
  virtual void LeaseGrantAsync(int64_t ttl_seconds, Callback<LeaseGrantResponse> done, const CallOptions& opt = {}) = 0;
  virtual void LeaseRevokeAsync(int64_t id, Callback<LeaseRevokeResponse> done, const CallOptions& opt = {}) = 0;

  // Lease
  virtual Result<LeaseGrantResponse> LeaseGrant(int64_t ttl_seconds, const CallOptions& opt = {}) = 0;
  virtual Result<LeaseRevokeResponse> LeaseRevoke(int64_t id, const CallOptions& opt = {}) = 0;
  // One keep-alive exchange on a stream of its own. TTL 0 in the answer: lease not found.
  virtual Result<LeaseKeepAliveResponse> LeaseKeepAliveOnce(int64_t id,
                                                            const CallOptions& opt = {}) = 0;
  virtual Result<LeaseTimeToLiveResponse> LeaseTimeToLive(int64_t id, bool keys,
                                                          const CallOptions& opt = {}) = 0;
  // Keeps the lease alive over the client's keep-alive stream until the handle is cancelled.
  virtual Result<std::shared_ptr<KeepAlive>> LeaseKeepAlive(int64_t id) = 0;

  // When the store last answered one of this client's unary calls without an error (the
  // steady clock's epoch when none has): that it is reachable, known without asking it.
  virtual std::chrono::steady_clock::time_point LastAnswer() const = 0;

  // Watch
  virtual std::shared_ptr<Watcher> Watch(std::string key, const WatchOptions& opt = {}) = 0;
  // Asks the server where the client's watch stream stands and waits (up to `wait`) for the
  // answer: the store revision the server had when it took the request. Every watch made
  // with `progress_notify` gets, in order with its events, an empty response carrying that
  // revision. Fails when no stream is open or the answer does not come in time. The server
  // (etcd 3.4) may send its answer ahead of events it had already queued for the stream;
  // asking twice in a row gives those events a full round trip to go out first.
  virtual Result<int64_t> WatchProgress(Duration wait) = 0;

  // Cluster and maintenance
  virtual Result<MemberListResponse> MemberList(const CallOptions& opt = {}) = 0;
  // Adds a member (not started yet: it has no client URLs until it joins).
  virtual Result<Member> MemberAdd(const std::vector<std::string>& peerURLs, bool isLearner,
                                   const CallOptions& opt = {}) = 0;
  // Status of one endpoint ("host:port" or a URL), asked on that endpoint's own channel.
  virtual Result<StatusResponse> Status(const std::string& endpoint, const CallOptions& opt = {}) = 0;
  virtual Result<DefragmentResponse> Defragment(const std::string& endpoint,
                                                const CallOptions& opt = {}) = 0;

  // Auth administration (used to prepare stores; the client logs in by itself).
  virtual platform::Status UserAdd(const std::string& name, const std::string& password,
                         const CallOptions& opt = {}) = 0;
  virtual platform::Status UserGrantRole(const std::string& user, const std::string& role,
                               const CallOptions& opt = {}) = 0;
  virtual platform::Status AuthEnable(const CallOptions& opt = {}) = 0;

  // Stops and joins the watch and keep-alive threads (ending every watch and keep-alive);
  // later calls fail with kCanceled. Unary calls already in flight run to their own end.
  virtual void Close() = 0;
};

}  // namespace platform::etcd
