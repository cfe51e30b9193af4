// The etcd client's implementation, shared by its sources: the connection set, the
// completion-queue plumbing and the client class with its call templates. The connection
// set-up is in client.cpp, the key-value calls in client_kv.cpp, watches in client_watch.cpp,
// leases and keep-alives in client_lease.cpp, cluster and maintenance calls in
// client_cluster.cpp, authentication in client_auth.cpp. Private to this directory's sources.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "platform/etcd/client.hpp"
#include "platform/etcd/client_wire.hpp"
#include "platform/etcd/proto/kv.pb.h"
#include "platform/etcd/proto/rpc.grpc.pb.h"

namespace platform::etcd::detail {

namespace pb = ::etcdserverpb;
using Clock = std::chrono::system_clock;
using namespace wire;

// ---- channel set ----

struct Stubs {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<pb::KV::Stub> kv;
  std::unique_ptr<pb::Lease::Stub> lease;
  std::unique_ptr<pb::Watch::Stub> watch;
  std::unique_ptr<pb::Cluster::Stub> cluster;
  std::unique_ptr<pb::Maintenance::Stub> maint;
  std::unique_ptr<pb::Auth::Stub> auth;

  explicit Stubs(std::shared_ptr<grpc::Channel> ch)
      : channel(std::move(ch)),
        kv(pb::KV::NewStub(channel)),
        lease(pb::Lease::NewStub(channel)),
        watch(pb::Watch::NewStub(channel)),
        cluster(pb::Cluster::NewStub(channel)),
        maint(pb::Maintenance::NewStub(channel)),
        auth(pb::Auth::NewStub(channel)) {}
};

class ClientImpl;

// ---- the completion queue ----

// Every unary call and the watch stream run on gRPC's asynchronous API over one completion
// queue, drained by one thread of the client. That thread is then the only one waiting in
// gRPC's poller, so it reads every answer itself and wakes the one caller it belongs to; with
// blocking calls each caller and the watch thread took turns at the poller and handed answers
// to each other, several thread switches per call.
struct CqTag {
  // Runs on the completion-queue thread.
  virtual void Proceed(bool ok) = 0;

 protected:
  ~CqTag() = default;
};

// A tag a caller waits on.
class CqWaiter final : public CqTag {
 public:
  void Proceed(bool ok) override {
    // Notified under the lock: the waiter may destroy this object as soon as it sees done_.
    std::lock_guard lk(mu_);
    ok_ = ok;
    done_ = true;
    cv_.notify_one();
  }
  // Blocks until the operation has completed; its ok flag.
  bool Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return done_; });
    return ok_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool ok_ = false;
};

// A tag that calls a member function of its owner.
template <class Owner, void (Owner::*Fn)(bool)>
struct MemberTag final : CqTag {
  Owner* owner = nullptr;
  void Proceed(bool ok) override { (owner->*Fn)(ok); }
};

class WatchHub;
class KeepAliveHub;

// ---- the client ----

class ClientImpl final : public Client {
 public:
  explicit ClientImpl(ClientConfig cfg) : cfg_(std::move(cfg)) {}
  ~ClientImpl() override;

  // Connection set-up and teardown (client.cpp).
  platform::Status Init();
  grpc::ChannelArguments BaseArgs() const;

  const ClientConfig& config() const override { return cfg_; }

  // Prepares a call context: deadline, wait for the connection, auth token.
  void Prepare(grpc::ClientContext& ctx, const CallOptions& opt) const;

  // Authentication (client_auth.cpp).
  platform::Status Login(const CallOptions& opt);

  // Runs one unary call; an expired token is renewed once and the call repeated.
  template <class Req, class Resp, class Fn>
  Result<Resp> Unary(const Fn& fn, const Req& req, const CallOptions& opt) {
    if (closed_.load()) return fail(kCanceled, "context canceled");
    for (int attempt = 0;; ++attempt) {
      Resp resp;
      grpc::ClientContext ctx;
      Prepare(ctx, opt);
      grpc::Status s;
      CqWaiter done;
      auto reader = fn(&ctx, req, &cq_);
      reader->Finish(&resp, &s, &done);
      done.Wait();
      if (s.ok()) {
        Answered();
        return resp;
      }
      if (attempt == 0 && !cfg_.username.empty() && IsInvalidToken(s)) {
        CallOptions lo = opt;
        if (auto ls = Login(lo); !ls) return std::unexpected(ls.error());
        continue;
      }
      return fail(FromStatus(s));
    }
  }

  // One unary call without a waiting caller: the tag lives until its answer is in, holds the
  // client, and hands the answer to `done` on the completion thread.
  template <class Req, class Resp>
  class AsyncCall final : public CqTag {
   public:
    using Reader = grpc::ClientAsyncResponseReader<Resp>;
    using Start = std::function<std::unique_ptr<Reader>(Stubs&, grpc::ClientContext*, const Req&,
                                                        grpc::CompletionQueue*)>;
    AsyncCall(std::shared_ptr<ClientImpl> c, Start start, Req req, CallOptions opt,
              std::function<void(Result<Resp>)> done)
        : c_(std::move(c)), start_(std::move(start)), req_(std::move(req)), opt_(std::move(opt)),
          done_(std::move(done)) {}

    void Run() {
      ctx_ = std::make_unique<grpc::ClientContext>();
      c_->Prepare(*ctx_, opt_);
      resp_ = Resp();
      reader_ = start_(c_->kvStubs(), ctx_.get(), req_, &c_->cq_);
      reader_->Finish(&resp_, &status_, this);
    }

    void Proceed(bool) override {
      if (!status_.ok() && attempt_++ == 0 && !c_->cfg_.username.empty() && IsInvalidToken(status_)) {
        // A renewed token, then the call once more. The login is a blocking call, but not one
        // that this thread completes (blocking calls of the auth service use gRPC's own queue).
        if (auto ls = c_->Login(opt_); ls) {
          Run();
          return;
        } else {
          Complete(std::unexpected(ls.error()));
          return;
        }
      }
      if (status_.ok()) {
        c_->Answered();
        Complete(std::move(resp_));
      }
      else
        Complete(fail(FromStatus(status_)));
    }

   private:
    void Complete(Result<Resp> r) {
      auto done = std::move(done_);
      auto client = std::move(c_);
      delete this;
      done(std::move(r));
      done = nullptr;  // what it holds goes now, while the client is still held
      if (client.use_count() == 1) {
        // The last holder of the client is this call: its teardown joins this very thread
        // (and waits for the watch stream that this thread completes), so it runs on a
        // thread of its own.
        std::thread([c = std::move(client)]() mutable { c.reset(); }).detach();
      }
    }

    std::shared_ptr<ClientImpl> c_;
    Start start_;
    Req req_;
    CallOptions opt_;
    std::function<void(Result<Resp>)> done_;
    std::unique_ptr<grpc::ClientContext> ctx_;
    std::unique_ptr<Reader> reader_;
    Resp resp_;
    grpc::Status status_;
    int attempt_ = 0;
  };

  template <class Req, class Resp>
  void UnaryAsync(typename AsyncCall<Req, Resp>::Start start, Req req, const CallOptions& opt,
                  std::function<void(Result<Resp>)> done) {
    if (closed_.load()) {
      done(fail(kCanceled, "context canceled"));
      return;
    }
    auto self = std::static_pointer_cast<ClientImpl>(shared_from_this());
    (new AsyncCall<Req, Resp>(std::move(self), std::move(start), std::move(req), opt, std::move(done)))->Run();
  }

  Stubs& kvStubs() { return *kv_; }

  // The callback of a call whose answer converts with FromPb.
  template <class Pb, class Out>
  static std::function<void(Result<Pb>)> Converted(Callback<Out> done) {
    return [done = std::move(done)](Result<Pb> res) {
      if (!res) return done(std::unexpected(res.error()));
      done(FromPb(*res));
    };
  }

  // Key-value calls (client_kv.cpp).
  void RangeAsync(const RangeRequest& r, Callback<RangeResponse> done, const CallOptions& opt) override;
  void PutAsync(const PutRequest& r, Callback<PutResponse> done, const CallOptions& opt) override;
  void DeleteRangeAsync(const DeleteRangeRequest& r, Callback<DeleteRangeResponse> done, const CallOptions& opt) override;
  void TxnAsync(const TxnRequest& t, Callback<TxnResponse> done, const CallOptions& opt) override;
  Result<RangeResponse> Range(const RangeRequest& r, const CallOptions& opt) override;
  Result<PutResponse> Put(const PutRequest& r, const CallOptions& opt) override;
  Result<DeleteRangeResponse> DeleteRange(const DeleteRangeRequest& r, const CallOptions& opt) override;
  Result<TxnResponse> Txn(const TxnRequest& t, const CallOptions& opt) override;
  Result<CompactionResponse> Compact(int64_t revision, bool physical, const CallOptions& opt) override;

  // Leases and keep-alives (client_lease.cpp).
  void LeaseGrantAsync(int64_t ttl, Callback<LeaseGrantResponse> done, const CallOptions& opt) override;
  void LeaseRevokeAsync(int64_t id, Callback<LeaseRevokeResponse> done, const CallOptions& opt) override;
  Result<LeaseGrantResponse> LeaseGrant(int64_t ttl, const CallOptions& opt) override;
  Result<LeaseRevokeResponse> LeaseRevoke(int64_t id, const CallOptions& opt) override;
  Result<LeaseTimeToLiveResponse> LeaseTimeToLive(int64_t id, bool keys, const CallOptions& opt) override;
  Result<LeaseKeepAliveResponse> LeaseKeepAliveOnce(int64_t id, const CallOptions& opt) override;
  Result<std::shared_ptr<KeepAlive>> LeaseKeepAlive(int64_t id) override;

  // Watches (client_watch.cpp).
  std::shared_ptr<Watcher> Watch(std::string key, const WatchOptions& opt) override;
  Result<int64_t> WatchProgress(Duration wait) override;

  // Cluster and maintenance calls (client_cluster.cpp).
  Result<MemberListResponse> MemberList(const CallOptions& opt) override;
  Result<Member> MemberAdd(const std::vector<std::string>& peerURLs, bool isLearner, const CallOptions& opt) override;
  Stubs& ForEndpoint(const std::string& endpoint);
  Result<StatusResponse> Status(const std::string& endpoint, const CallOptions& opt) override;
  Result<DefragmentResponse> Defragment(const std::string& endpoint, const CallOptions& opt) override;

  // Administration of the store's users (client_auth.cpp).
  platform::Status UserAdd(const std::string& name, const std::string& password, const CallOptions& opt) override;
  platform::Status UserGrantRole(const std::string& user, const std::string& role, const CallOptions& opt) override;
  platform::Status AuthEnable(const CallOptions& opt) override;

  void Close() override;

  bool closed() const { return closed_.load(); }
  std::chrono::steady_clock::time_point LastAnswer() const override {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_answer_.load()));
  }
  // A unary call was answered without an error.
  void Answered() {
    last_answer_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  Stubs& main() { return *main_; }
  grpc::CompletionQueue* cq() { return &cq_; }

 private:
  // Start and stop the watch stream's thread (client_watch.cpp) and the keep-alive thread
  // (client_lease.cpp).
  void StartWatches();
  void StopWatches();
  void StartKeepAlives();
  void StopKeepAlives();

 private:
  ClientConfig cfg_;
  std::shared_ptr<grpc::ChannelCredentials> creds_;
  std::unique_ptr<Stubs> main_;
  std::unique_ptr<Stubs> kv_;  // key-value calls (see Init)
  std::mutex ep_mu_;
  std::map<std::string, std::unique_ptr<Stubs>> per_endpoint_;
  mutable std::shared_mutex token_mu_;
  std::string token_;
  std::atomic<bool> closed_{false};
  std::atomic<std::chrono::steady_clock::rep> last_answer_{0};  // see LastAnswer
  std::shared_ptr<WatchHub> watch_hub_;
  std::shared_ptr<KeepAliveHub> ka_hub_;
  grpc::CompletionQueue cq_;
  std::thread cq_thread_;

  friend class WatchHub;
  friend class KeepAliveHub;
};

}  // namespace platform::etcd::detail
