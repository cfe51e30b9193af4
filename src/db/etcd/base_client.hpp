// The store client base: one connection to the etcd cluster and the operations the rest of
// the controller builds on. Single requests run under the configured time limit and are sent
// a second time, once, when that limit runs out on the client side.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "cent_common/interfaces.hpp"
#include "platform/chan/chan.hpp"
#include "platform/errors/error.hpp"
#include "platform/etcd/client.hpp"
#include "platform/gotime/gotime.hpp"

namespace db::etcd {

// No endpoint of the configured list answered.
KOVA_ERROR_KIND(kEtcdUnreachableError, "EtcdUnreachableError");

// The settings of one store connection.
struct Config {
  // Endpoints, dial time-out, TLS client settings, user name and password; every other
  // connection setting keeps the client's default.
  platform::etcd::ClientConfig Client;
  // Time limit of each single request made through the time-limit wrapper.
  platform::Duration RequestTimeout{20 * platform::Duration::Second};
};

// Options of Get: the range request's fields (its key is replaced by Get's key), plus a
// prefix switch that makes the range cover every key beginning with the key.
struct GetOptions : platform::etcd::RangeRequest {
  bool prefix = false;
};

// The range request of a read of `key` (of every key under it with opts.prefix).
platform::etcd::RangeRequest ToRangeRequest(std::string_view key, const GetOptions& opts);

struct PutOptions {
  int64_t lease = 0;
  bool prev_kv = false;
};

struct DeleteOptions {
  bool prefix = false;
  std::string range_end;
  bool prev_kv = false;
};

// A stream read from the store: a pull iterator over an unbuffered channel fed by a producer
// task. The consumer takes elements until the channel is closed, then asks Err whether the
// stream ended because a page could not be read. A consumer that stops early closes the
// channel (or drops every handle), which stops the producer; the last handle joins it.
template <class T>
struct Stream {
  std::shared_ptr<platform::Channel<T>> items;
  // After the channel is closed: the failure that ended the stream early, or success.
  std::function<platform::Status()> Err;
};

class BaseClient {
 public:
  BaseClient() = default;
  explicit BaseClient(Config cfg) : Config_(std::move(cfg)) {}
  virtual ~BaseClient() = default;

  Config Config_;
  std::shared_ptr<platform::etcd::Client> Client;

  // Creates the connection and probes every endpoint (5 seconds each); succeeds when at least
  // one answers, otherwise closes it and fails with kEtcdUnreachableError, one line per
  // endpoint.
  platform::Status Connect();

  platform::Result<platform::etcd::RangeResponse> Get(std::string_view key, const GetOptions& opts = {});
  platform::Status Put(std::string_view key, std::string_view value, const PutOptions& opts = {});
  platform::Status PutWithTTL(std::string_view key, std::string_view value, platform::Duration ttl);
  platform::Result<platform::etcd::DeleteRangeResponse> Delete(std::string_view key, const DeleteOptions& opts = {});
  platform::Status DeleteFromPrefix(std::string_view prefix);
  platform::Result<int64_t> Count(std::string_view prefix);
  platform::Result<platform::etcd::LeaseGrantResponse> Grant(int64_t ttl_seconds);
  platform::Result<platform::etcd::LeaseRevokeResponse> Revoke(int64_t lease_id);
  platform::Result<platform::etcd::LeaseKeepAliveResponse> KeepAliveOnce(int64_t lease_id);

  // Paged reads in key order into `out`; return the last key read ("" when nothing was).
  platform::Result<std::string> GetManyByPrefix(std::string_view prefix, std::map<std::string, std::string>& out,
                                                int64_t limit);
  platform::Result<std::string> GetMoreFromPrefix(std::string_view prefix, std::string_view fromKey,
                                                  std::map<std::string, std::string>& out, int64_t limit);

  // Every object under the prefix, in batches, with the count of the first read.
  struct ObjectStreamResult {
    Stream<cent_common::KVPair> stream;
    int64_t count = 0;
  };
  platform::Result<ObjectStreamResult> StreamObjects(std::string_view prefix, int64_t batchSize);
  platform::Result<Stream<std::string>> StreamKeysWithPrefix(std::string_view prefix, int64_t batchSize);

  // Defragments every member of the cluster through its first client URL.
  platform::Status Defrag();

  // The time-limit wrapper: runs `call` under a fresh limit of RequestTimeout; a client-side
  // time-out is logged and the call run once more; two in a row are logged and returned.
  template <class R>
  R retryOnTimeout(const std::function<R(const platform::etcd::CallOptions&)>& call) const {
    return RetryOnTimeout<R>(Config_.RequestTimeout, call);
  }
  template <class R>
  static R RetryOnTimeout(platform::Duration limit, const std::function<R(const platform::etcd::CallOptions&)>& call) {
    R r = call(platform::etcd::CallOptions::WithTimeout(limit));
    if (r || !r.error().is(platform::etcd::kDeadlineExceeded)) return r;
    LogTimeout(true);
    r = call(platform::etcd::CallOptions::WithTimeout(limit));
    if (r || !r.error().is(platform::etcd::kDeadlineExceeded)) return r;
    LogTimeout(false);
    return r;
  }

  // Probe time limit of Connect (5 seconds).
  platform::Duration ProbeTimeout{5 * platform::Duration::Second};

 protected:
  // Logs a client-side time-out of a call that is repeated (true) or given up (false).
  static void LogTimeout(bool will_retry);
};

// Reads a prefix page by page: the first page, or the page after `fromKey`.
platform::etcd::RangeRequest PageRequest(std::string_view prefix, std::string_view fromKey, bool first,
                                         int64_t limit, bool keys_only);

}  // namespace db::etcd
