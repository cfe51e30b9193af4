#include "platform/etcd/client.hpp"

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
#include "platform/etcd/client_wire.hpp"
#include "platform/etcd/proto/rpc.grpc.pb.h"

namespace platform::etcd {

namespace pb = ::etcdserverpb;
using Clock = std::chrono::system_clock;

std::string PrefixRangeEnd(std::string_view prefix) {
  std::string end(prefix);
  for (size_t i = end.size(); i > 0; --i) {
    unsigned char c = static_cast<unsigned char>(end[i - 1]);
    if (c < 0xff) {
      end[i - 1] = static_cast<char>(c + 1);
      end.resize(i);
      return end;
    }
  }
  return std::string(1, '\0');
}

RangeRequest RangeRequest::Prefix(std::string_view prefix) {
  RangeRequest r;
  r.key = prefix.empty() ? std::string(1, '\0') : std::string(prefix);
  r.range_end = PrefixRangeEnd(prefix);
  return r;
}

Result<TlsConfig> TlsConfig::FromFiles(const std::string& ca_file, const std::string& cert_file,
                                       const std::string& key_file) {
  auto read = [](const std::string& path, std::string* out) -> Status {
    if (path.empty()) return ok();
    std::ifstream f(path, std::ios::binary);
    if (!f) return fail(kConfigError, "open " + path + ": cannot read file");
    std::ostringstream ss;
    ss << f.rdbuf();
    *out = ss.str();
    return ok();
  };
  TlsConfig t;
  if (auto s = read(ca_file, &t.ca_pem); !s) return std::unexpected(s.error());
  if (auto s = read(cert_file, &t.cert_pem); !s) return std::unexpected(s.error());
  if (auto s = read(key_file, &t.key_pem); !s) return std::unexpected(s.error());
  return t;
}

namespace {

// The wire conversions, status mapping and endpoint parsing live in client_wire.cpp.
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

// ---- watches ----

class WatchHub;

class WatchState final : public Watcher {
 public:
  WatchState(std::weak_ptr<WatchHub> hub, int64_t id, std::string key, WatchOptions opt)
      : id_(id), key_(std::move(key)), opt_(std::move(opt)), hub_(std::move(hub)) {
    next_rev_ = opt_.start_revision;
  }
  ~WatchState() override { Cancel(); }

  std::optional<WatchResponse> Next() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !q_.empty() || ended_; });
    return PopLocked();
  }
  std::optional<WatchResponse> NextFor(Duration wait, bool* timed_out) override {
    std::unique_lock lk(mu_);
    bool got = cv_.wait_for(lk, wait.chrono(), [&] { return !q_.empty() || ended_; });
    if (timed_out) *timed_out = !got;
    if (!got) return std::nullopt;
    return PopLocked();
  }
  void Cancel() override;

  // Called by the hub's reader thread.
  void Deliver(WatchResponse r, bool final_response) {
    if (opt_.on_response && !final_response) {
      // On this thread, without a hand-over to the consumer. The callback lock lets Cancel
      // wait for a call in progress (and lets the callback itself cancel the watch).
      std::lock_guard cb(cb_mu_);
      {
        std::lock_guard lk(mu_);
        if (ended_) return;
      }
      opt_.on_response(r);
      return;
    }
    std::lock_guard lk(mu_);
    if (ended_) return;
    q_.push_back(std::move(r));
    if (final_response) ended_ = true;
    cv_.notify_all();
  }
  void End() {
    std::lock_guard lk(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  const int64_t id_;
  const std::string key_;
  const WatchOptions opt_;
  // Revision to resume from after a broken stream (0: not known yet, the current one).
  std::atomic<int64_t> next_rev_{0};
  uint64_t generation_ = 0;  // stream generation the create was sent on (hub lock)

 private:
  std::optional<WatchResponse> PopLocked() {
    if (q_.empty()) return std::nullopt;
    WatchResponse r = std::move(q_.front());
    q_.pop_front();
    return r;
  }
  std::weak_ptr<WatchHub> hub_;
  std::mutex mu_;
  std::recursive_mutex cb_mu_;
  std::condition_variable cv_;
  std::deque<WatchResponse> q_;
  bool ended_ = false;
};

// One watch stream per client, served by one thread. Every watch of the client is created on
// it with a watch id of our own; when the stream breaks, the thread opens a new one and
// re-creates every open watch from the revision after the last one delivered.
class WatchHub : public std::enable_shared_from_this<WatchHub> {
 public:
  WatchHub(ClientImpl* client) : client_(client) {
    read_tag_.owner = this;
    write_tag_.owner = this;
  }
  void Start() { thread_ = std::thread([this] { Run(); }); }
  void Stop();

  std::shared_ptr<Watcher> Add(std::string key, const WatchOptions& opt) {
    std::lock_guard lk(mu_);
    auto w = std::make_shared<WatchState>(weak_from_this(), ++last_id_, std::move(key), opt);
    if (stopped_) {
      w->End();
      return w;
    }
    watches_[w->id_] = w;
    if (live_) SendCreateLocked(*w);
    cv_.notify_all();
    return w;
  }

  void Remove(int64_t id) {
    std::lock_guard lk(mu_);
    if (watches_.erase(id) && live_) {
      pb::WatchRequest req;
      req.mutable_cancel_request()->set_watch_id(id);
      WriteLocked(std::move(req));
    }
  }

 private:
  void SendCreateLocked(WatchState& w) {
    pb::WatchRequest req;
    auto* c = req.mutable_create_request();
    c->set_key(w.key_);
    c->set_range_end(w.opt_.range_end);
    c->set_start_revision(w.next_rev_.load());
    c->set_prev_kv(w.opt_.prev_kv);
    c->set_progress_notify(w.opt_.progress_notify);
    c->set_watch_id(w.id_);
    w.generation_ = generation_;
    WriteLocked(std::move(req));
  }

  // The stream takes one write at a time: later ones wait in order until it completes.
  void WriteLocked(pb::WatchRequest req) {
    if (writing_) {
      pending_writes_.push_back(std::move(req));
      return;
    }
    writing_ = true;
    current_write_ = std::move(req);
    stream_->Write(current_write_, &write_tag_);
  }

  // Completion-queue thread: a write has completed.
  void OnWrite(bool ok) {
    std::lock_guard lk(mu_);
    if (!ok || !live_ || pending_writes_.empty()) {
      // A failed write means the stream is broken: the read fails too, and the next stream
      // creates every watch again.
      writing_ = false;
      pending_writes_.clear();
      cv_.notify_all();
      return;
    }
    current_write_ = std::move(pending_writes_.front());
    pending_writes_.pop_front();
    stream_->Write(current_write_, &write_tag_);
  }

  // Completion-queue thread: a response has arrived (or the stream has ended).
  void OnRead(bool ok) {
    if (ok) {
      got_any_ = true;
      Dispatch(read_buf_);
      stream_->Read(&read_buf_, &read_tag_);
      return;
    }
    std::lock_guard lk(mu_);
    live_ = false;
    reading_ = false;
    cv_.notify_all();
  }

  void Run();
  void Dispatch(const pb::WatchResponse& r);

  ClientImpl* client_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int64_t, std::shared_ptr<WatchState>> watches_;
  int64_t last_id_ = 0;
  std::unique_ptr<grpc::ClientAsyncReaderWriter<pb::WatchRequest, pb::WatchResponse>> stream_;
  // The stream is open and reading: writes may be started on it.
  bool live_ = false;
  bool reading_ = false;
  bool writing_ = false;
  pb::WatchRequest current_write_;
  std::deque<pb::WatchRequest> pending_writes_;
  pb::WatchResponse read_buf_;  // completion-queue thread only
  bool got_any_ = false;        // a response arrived on the current stream
  MemberTag<WatchHub, &WatchHub::OnRead> read_tag_;
  MemberTag<WatchHub, &WatchHub::OnWrite> write_tag_;
  std::mutex ctx_mu_;
  grpc::ClientContext* ctx_ = nullptr;
  uint64_t generation_ = 0;
  bool stopped_ = false;
};

void WatchState::Cancel() {
  bool was_ended;
  {
    std::lock_guard lk(mu_);
    was_ended = ended_;
    ended_ = true;
    cv_.notify_all();
  }
  if (opt_.on_response) {
    std::lock_guard cb(cb_mu_);  // a callback in progress on the watch thread has returned
  }
  if (auto hub = hub_.lock(); hub && !was_ended) hub->Remove(id_);
}

// ---- keep-alives ----

class KeepAliveHub;

class KeepAliveState final : public KeepAlive {
 public:
  KeepAliveState(std::weak_ptr<KeepAliveHub> hub, int64_t id) : hub_(std::move(hub)), id_(id) {}
  // The hub holds only weak references and drops expired ones itself, so the destructor
  // never takes the hub's lock (it may run on the hub's thread while that lock is held).
  ~KeepAliveState() override = default;
  int64_t ID() const override { return id_; }
  bool Lost() const override {
    std::lock_guard lk(mu_);
    return lost_;
  }
  bool WaitLost(Duration wait) override {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, wait.chrono(), [&] { return lost_; });
  }
  void Cancel() override;
  void MarkLost() {
    std::lock_guard lk(mu_);
    lost_ = true;
    cv_.notify_all();
  }

  const std::weak_ptr<KeepAliveHub> hub_;
  const int64_t id_;
  // Hub-owned schedule (hub lock).
  Clock::time_point next_send{};
  Clock::time_point expires{Clock::time_point::max()};

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool lost_ = false;
};

class KeepAliveHub : public std::enable_shared_from_this<KeepAliveHub> {
 public:
  explicit KeepAliveHub(ClientImpl* c) : client_(c) {}
  void Start() { thread_ = std::thread([this] { Run(); }); }
  void Stop();
  std::shared_ptr<KeepAlive> Add(int64_t id) {
    auto k = std::make_shared<KeepAliveState>(weak_from_this(), id);
    std::lock_guard lk(mu_);
    if (stopped_) {
      k->MarkLost();
      return k;
    }
    k->next_send = Clock::now();
    leases_[id].push_back(k);
    cv_.notify_all();
    return k;
  }
  void Remove(KeepAliveState* k) {
    std::lock_guard lk(mu_);
    auto it = leases_.find(k->id_);
    if (it == leases_.end()) return;
    auto& v = it->second;
    std::erase_if(v, [&](const std::weak_ptr<KeepAliveState>& w) {
      auto s = w.lock();
      return !s || s.get() == k;
    });
    if (v.empty()) leases_.erase(it);
  }

 private:
  void Run();
  ClientImpl* client_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int64_t, std::vector<std::weak_ptr<KeepAliveState>>> leases_;
  std::mutex ctx_mu_;
  grpc::ClientContext* ctx_ = nullptr;
  bool stopped_ = false;
};

void KeepAliveState::Cancel() {
  if (auto hub = hub_.lock()) hub->Remove(this);
}

// ---- the client ----

class ClientImpl final : public Client {
 public:
  explicit ClientImpl(ClientConfig cfg) : cfg_(std::move(cfg)) {}
  ~ClientImpl() override {
    Close();
    // No call is in flight any more (callers hold the client); the watch stream has finished.
    cq_.Shutdown();
    if (cq_thread_.joinable()) cq_thread_.join();
  }

  platform::Status Init() {
    // gRPC's locks are absl mutexes; Debian's absl keeps a lock-order graph for every one of
    // them (a debugging aid) unless told not to, which costs a graph update per lock and
    // unlock on every call.
    static std::once_flag absl_mode;
    std::call_once(absl_mode, [] { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); });
    cq_thread_ = std::thread([this] {
      void* tag = nullptr;
      bool ok = false;
      while (cq_.Next(&tag, &ok)) static_cast<CqTag*>(tag)->Proceed(ok);
    });
    if (cfg_.endpoints.empty()) return fail(kConfigError, "etcdclient: no available endpoints");
    if (cfg_.tls) {
      grpc::SslCredentialsOptions o;
      o.pem_root_certs = cfg_.tls->ca_pem;
      o.pem_cert_chain = cfg_.tls->cert_pem;
      o.pem_private_key = cfg_.tls->key_pem;
      creds_ = grpc::SslCredentials(o);
    } else {
      creds_ = grpc::InsecureChannelCredentials();
    }
    grpc::ChannelArguments args = BaseArgs();
    if (cfg_.tls) {
      std::string name = cfg_.tls->server_name;
      if (name.empty()) name = ParseEndpoint(cfg_.endpoints.front()).host;
      args.SetSslTargetNameOverride(name);
    }
    main_ = std::make_unique<Stubs>(grpc::CreateCustomChannel(MainTarget(cfg_.endpoints), creds_, args));
    // The key-value calls get a connection of their own: on the shared one, the watch
    // stream's reads held the connection's lock while callers queued their requests behind it,
    // and gRPC then handed those writes to a thread of its own.
    grpc::ChannelArguments kv_args = args;
    kv_args.SetInt("kova.kv_channel", 1);
    kv_ = std::make_unique<Stubs>(grpc::CreateCustomChannel(MainTarget(cfg_.endpoints), creds_, kv_args));
    if (!cfg_.username.empty()) {
      CallOptions o;
      o.timeout = cfg_.dial_timeout;
      if (auto s = Login(o); !s) return s;
    }
    watch_hub_ = std::make_shared<WatchHub>(this);
    watch_hub_->Start();
    ka_hub_ = std::make_shared<KeepAliveHub>(this);
    ka_hub_->Start();
    return ok();
  }

  grpc::ChannelArguments BaseArgs() const {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(-1);
    args.SetMaxSendMessageSize(-1);
    // Reconnect fast (first retry after 100 ms, at most 1 s apart). gRPC takes its "minimum
    // reconnect backoff" as the least time a connection attempt (TCP, TLS, the first HTTP/2
    // settings) may take; a small value there makes every attempt to a slow remote member
    // fail, so it stays at a connect time-out of kConnectTimeoutMs.
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, kConnectTimeoutMs);
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
    // gRPC's retry layer stays on: it repeats, unseen, a call that never reached the member
    // (a connection going away as the call starts). The bandwidth probe pings cost a write
    // and a wake-up on small unary calls and buy nothing on them.
    args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    if (cfg_.keepalive_time.ns > 0) {
      args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, int(cfg_.keepalive_time.ns / 1000000));
      args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    }
    return args;
  }

  const ClientConfig& config() const override { return cfg_; }

  // Prepares a call context: deadline, wait for the connection, auth token.
  void Prepare(grpc::ClientContext& ctx, const CallOptions& opt) const {
    if (opt.deadline) ctx.set_deadline(*opt.deadline);
    else if (opt.timeout.ns > 0) ctx.set_deadline(platform::AddSat(Clock::now(), opt.timeout));
    ctx.set_wait_for_ready(!opt.fail_fast);
    std::shared_lock lk(token_mu_);
    if (!token_.empty()) ctx.AddMetadata("token", token_);
  }

  platform::Status Login(const CallOptions& opt) {
    pb::AuthenticateRequest req;
    req.set_name(cfg_.username);
    req.set_password(cfg_.password);
    pb::AuthenticateResponse resp;
    grpc::ClientContext ctx;
    if (opt.timeout.ns > 0) ctx.set_deadline(platform::AddSat(Clock::now(), opt.timeout));
    ctx.set_wait_for_ready(true);
    grpc::Status s = main_->auth->Authenticate(&ctx, req, &resp);
    if (!s.ok()) return fail(FromStatus(s));
    std::unique_lock lk(token_mu_);
    token_ = resp.token();
    return ok();
  }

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
      if (s.ok()) return resp;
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
      if (status_.ok())
        Complete(std::move(resp_));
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

  void RangeAsync(const RangeRequest& r, Callback<RangeResponse> done, const CallOptions& opt) override {
    pb::RangeRequest req;
    ToPb(r, &req);
    UnaryAsync<pb::RangeRequest, pb::RangeResponse>(
        [](Stubs& s, auto* c, const auto& q, auto* p) { return s.kv->AsyncRange(c, q, p); }, std::move(req), opt,
        Converted<pb::RangeResponse>(std::move(done)));
  }

  void PutAsync(const PutRequest& r, Callback<PutResponse> done, const CallOptions& opt) override {
    pb::PutRequest req;
    ToPb(r, &req);
    UnaryAsync<pb::PutRequest, pb::PutResponse>(
        [](Stubs& s, auto* c, const auto& q, auto* p) { return s.kv->AsyncPut(c, q, p); }, std::move(req), opt,
        Converted<pb::PutResponse>(std::move(done)));
  }

  void DeleteRangeAsync(const DeleteRangeRequest& r, Callback<DeleteRangeResponse> done,
                        const CallOptions& opt) override {
    pb::DeleteRangeRequest req;
    ToPb(r, &req);
    UnaryAsync<pb::DeleteRangeRequest, pb::DeleteRangeResponse>(
        [](Stubs& s, auto* c, const auto& q, auto* p) { return s.kv->AsyncDeleteRange(c, q, p); }, std::move(req),
        opt, Converted<pb::DeleteRangeResponse>(std::move(done)));
  }

  void TxnAsync(const TxnRequest& t, Callback<TxnResponse> done, const CallOptions& opt) override {
    pb::TxnRequest req;
    ToPb(t, &req);
    UnaryAsync<pb::TxnRequest, pb::TxnResponse>(
        [](Stubs& s, auto* c, const auto& q, auto* p) { return s.kv->AsyncTxn(c, q, p); }, std::move(req), opt,
        Converted<pb::TxnResponse>(std::move(done)));
  }

  void LeaseGrantAsync(int64_t ttl, Callback<LeaseGrantResponse> done, const CallOptions& opt) override {
    pb::LeaseGrantRequest req;
    req.set_ttl(ttl);
    // Lease calls go over the main connection, as the blocking ones do.
    auto main = main_.get();
    UnaryAsync<pb::LeaseGrantRequest, pb::LeaseGrantResponse>(
        [main](Stubs&, auto* c, const auto& q, auto* p) { return main->lease->AsyncLeaseGrant(c, q, p); },
        std::move(req), opt, Converted<pb::LeaseGrantResponse>(std::move(done)));
  }

  void LeaseRevokeAsync(int64_t id, Callback<LeaseRevokeResponse> done, const CallOptions& opt) override {
    pb::LeaseRevokeRequest req;
    req.set_id(id);
    // Lease calls go over the main connection, as the blocking ones do.
    auto main = main_.get();
    UnaryAsync<pb::LeaseRevokeRequest, pb::LeaseRevokeResponse>(
        [main](Stubs&, auto* c, const auto& q, auto* p) { return main->lease->AsyncLeaseRevoke(c, q, p); },
        std::move(req), opt, Converted<pb::LeaseRevokeResponse>(std::move(done)));
  }

  Result<RangeResponse> Range(const RangeRequest& r, const CallOptions& opt) override {
    pb::RangeRequest req;
    ToPb(r, &req);
    auto res = Unary<pb::RangeRequest, pb::RangeResponse>(
        [&](auto* c, const auto& q, auto* p) { return kv_->kv->AsyncRange(c, q, p); }, req, opt);
    if (!res) return std::unexpected(res.error());
    return FromPb(*res);
  }

  Result<PutResponse> Put(const PutRequest& r, const CallOptions& opt) override {
    pb::PutRequest req;
    ToPb(r, &req);
    auto res = Unary<pb::PutRequest, pb::PutResponse>(
        [&](auto* c, const auto& q, auto* p) { return kv_->kv->AsyncPut(c, q, p); }, req, opt);
    if (!res) return std::unexpected(res.error());
    return FromPb(*res);
  }

  Result<DeleteRangeResponse> DeleteRange(const DeleteRangeRequest& r, const CallOptions& opt) override {
    pb::DeleteRangeRequest req;
    ToPb(r, &req);
    auto res = Unary<pb::DeleteRangeRequest, pb::DeleteRangeResponse>(
        [&](auto* c, const auto& q, auto* p) { return kv_->kv->AsyncDeleteRange(c, q, p); }, req, opt);
    if (!res) return std::unexpected(res.error());
    return FromPb(*res);
  }

  Result<TxnResponse> Txn(const TxnRequest& t, const CallOptions& opt) override {
    pb::TxnRequest req;
    ToPb(t, &req);
    auto res = Unary<pb::TxnRequest, pb::TxnResponse>(
        [&](auto* c, const auto& q, auto* p) { return kv_->kv->AsyncTxn(c, q, p); }, req, opt);
    if (!res) return std::unexpected(res.error());
    return FromPb(*res);
  }

  Result<CompactionResponse> Compact(int64_t revision, bool physical, const CallOptions& opt) override {
    pb::CompactionRequest req;
    req.set_revision(revision);
    req.set_physical(physical);
    auto res = Unary<pb::CompactionRequest, pb::CompactionResponse>(
        [&](auto* c, const auto& q, auto* p) { return kv_->kv->AsyncCompact(c, q, p); }, req, opt);
    if (!res) return std::unexpected(res.error());
    return CompactionResponse{FromPb(res->header())};
  }

  Result<LeaseGrantResponse> LeaseGrant(int64_t ttl, const CallOptions& opt) override {
    pb::LeaseGrantRequest req;
    req.set_ttl(ttl);
    auto res = Unary<pb::LeaseGrantRequest, pb::LeaseGrantResponse>(
        [&](auto* c, const auto& q, auto* p) { return main_->lease->AsyncLeaseGrant(c, q, p); }, req, opt);
    if (!res) return std::unexpected(res.error());
    return FromPb(*res);
  }

  Result<LeaseRevokeResponse> LeaseRevoke(int64_t id, const CallOptions& opt) override {
    pb::LeaseRevokeRequest req;
    req.set_id(id);
    auto res = Unary<pb::LeaseRevokeRequest, pb::LeaseRevokeResponse>(
        [&](auto* c, const auto& q, auto* p) { return main_->lease->AsyncLeaseRevoke(c, q, p); }, req, opt);
    if (!res) return std::unexpected(res.error());
    return FromPb(*res);
  }

  Result<LeaseTimeToLiveResponse> LeaseTimeToLive(int64_t id, bool keys, const CallOptions& opt) override {
    pb::LeaseTimeToLiveRequest req;
    req.set_id(id);
    req.set_keys(keys);
    auto res = Unary<pb::LeaseTimeToLiveRequest, pb::LeaseTimeToLiveResponse>(
        [&](auto* c, const auto& q, auto* p) { return main_->lease->AsyncLeaseTimeToLive(c, q, p); }, req, opt);
    if (!res) return std::unexpected(res.error());
    LeaseTimeToLiveResponse out{FromPb(res->header()), res->id(), res->ttl(), res->grantedttl(), {}};
    out.keys.assign(res->keys().begin(), res->keys().end());
    return out;
  }

  Result<LeaseKeepAliveResponse> LeaseKeepAliveOnce(int64_t id, const CallOptions& opt) override {
    if (closed_.load()) return fail(kCanceled, "context canceled");
    for (int attempt = 0;; ++attempt) {
      grpc::ClientContext ctx;
      Prepare(ctx, opt);
      auto stream = main_->lease->LeaseKeepAlive(&ctx);
      pb::LeaseKeepAliveRequest req;
      req.set_id(id);
      pb::LeaseKeepAliveResponse resp;
      bool got = stream->Write(req) && stream->Read(&resp);
      if (got) {
        stream->WritesDone();
        ctx.TryCancel();
        stream->Finish();
        return LeaseKeepAliveResponse{FromPb(resp.header()), resp.id(), resp.ttl()};
      }
      grpc::Status s = stream->Finish();
      if (s.ok()) return fail(kTransportError, "etcdclient: keep-alive stream closed without an answer");
      if (attempt == 0 && !cfg_.username.empty() && IsInvalidToken(s)) {
        if (auto ls = Login(opt); !ls) return std::unexpected(ls.error());
        continue;
      }
      return fail(FromStatus(s));
    }
  }

  Result<std::shared_ptr<KeepAlive>> LeaseKeepAlive(int64_t id) override {
    if (closed_.load()) return fail(kCanceled, "context canceled");
    return ka_hub_->Add(id);
  }

  std::shared_ptr<Watcher> Watch(std::string key, const WatchOptions& opt) override {
    return watch_hub_->Add(std::move(key), opt);
  }

  Result<MemberListResponse> MemberList(const CallOptions& opt) override {
    pb::MemberListRequest req;
    auto res = Unary<pb::MemberListRequest, pb::MemberListResponse>(
        [&](auto* c, const auto& q, auto* p) { return main_->cluster->AsyncMemberList(c, q, p); }, req, opt);
    if (!res) return std::unexpected(res.error());
    MemberListResponse out;
    out.header = FromPb(res->header());
    for (const auto& m : res->members()) out.members.push_back(FromPb(m));
    return out;
  }

  Result<Member> MemberAdd(const std::vector<std::string>& peerURLs, bool isLearner,
                           const CallOptions& opt) override {
    pb::MemberAddRequest req;
    for (const auto& u : peerURLs) req.add_peerurls(u);
    req.set_islearner(isLearner);
    auto res = Unary<pb::MemberAddRequest, pb::MemberAddResponse>(
        [&](auto* c, const auto& q, auto* p) { return main_->cluster->AsyncMemberAdd(c, q, p); }, req, opt);
    if (!res) return std::unexpected(res.error());
    return FromPb(res->member());
  }

  Stubs& ForEndpoint(const std::string& endpoint) {
    std::lock_guard lk(ep_mu_);
    auto& s = per_endpoint_[endpoint];
    if (!s) {
      grpc::ChannelArguments args = BaseArgs();
      if (cfg_.tls && !cfg_.tls->server_name.empty()) args.SetSslTargetNameOverride(cfg_.tls->server_name);
      s = std::make_unique<Stubs>(grpc::CreateCustomChannel(EndpointTarget(endpoint), creds_, args));
    }
    return *s;
  }

  Result<StatusResponse> Status(const std::string& endpoint, const CallOptions& opt) override {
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

  Result<DefragmentResponse> Defragment(const std::string& endpoint, const CallOptions& opt) override {
    Stubs& st = ForEndpoint(endpoint);
    pb::DefragmentRequest req;
    auto res = Unary<pb::DefragmentRequest, pb::DefragmentResponse>(
        [&](auto* c, const auto& q, auto* p) { return st.maint->AsyncDefragment(c, q, p); }, req, opt);
    if (!res) return std::unexpected(res.error());
    return DefragmentResponse{FromPb(res->header())};
  }

  platform::Status UserAdd(const std::string& name, const std::string& password,
                           const CallOptions& opt) override {
    pb::AuthUserAddRequest req;
    req.set_name(name);
    req.set_password(password);
    auto res = Unary<pb::AuthUserAddRequest, pb::AuthUserAddResponse>(
        [&](auto* c, const auto& q, auto* p) { return main_->auth->AsyncUserAdd(c, q, p); }, req, opt);
    if (!res) return std::unexpected(res.error());
    return ok();
  }

  platform::Status UserGrantRole(const std::string& user, const std::string& role,
                                 const CallOptions& opt) override {
    pb::AuthUserGrantRoleRequest req;
    req.set_user(user);
    req.set_role(role);
    auto res = Unary<pb::AuthUserGrantRoleRequest, pb::AuthUserGrantRoleResponse>(
        [&](auto* c, const auto& q, auto* p) { return main_->auth->AsyncUserGrantRole(c, q, p); }, req, opt);
    if (!res) return std::unexpected(res.error());
    return ok();
  }

  platform::Status AuthEnable(const CallOptions& opt) override {
    pb::AuthEnableRequest req;
    auto res = Unary<pb::AuthEnableRequest, pb::AuthEnableResponse>(
        [&](auto* c, const auto& q, auto* p) { return main_->auth->AsyncAuthEnable(c, q, p); }, req, opt);
    if (!res) return std::unexpected(res.error());
    return ok();
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    if (watch_hub_) watch_hub_->Stop();
    if (ka_hub_) ka_hub_->Stop();
  }

  bool closed() const { return closed_.load(); }
  Stubs& main() { return *main_; }
  grpc::CompletionQueue* cq() { return &cq_; }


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
  std::shared_ptr<WatchHub> watch_hub_;
  std::shared_ptr<KeepAliveHub> ka_hub_;
  grpc::CompletionQueue cq_;
  std::thread cq_thread_;

  friend class WatchHub;
  friend class KeepAliveHub;
};

// ---- watch hub thread ----

void WatchHub::Stop() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  {
    std::lock_guard lk(ctx_mu_);
    if (ctx_) ctx_->TryCancel();
  }
  if (thread_.joinable()) thread_.join();
  std::map<int64_t, std::shared_ptr<WatchState>> left;
  {
    std::lock_guard lk(mu_);
    left.swap(watches_);
  }
  for (auto& [id, w] : left) w->End();
}

void WatchHub::Run() {
  int backoff_ms = 50;
  while (true) {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stopped_ || !watches_.empty(); });
      if (stopped_) return;
    }
    grpc::ClientContext ctx;
    client_->Prepare(ctx, CallOptions{});
    {
      std::lock_guard lk(ctx_mu_);
      ctx_ = &ctx;
    }
    {
      std::lock_guard lk(mu_);
      if (stopped_) ctx.TryCancel();
    }
    CqWaiter started;
    auto stream = client_->main().watch->AsyncWatch(&ctx, client_->cq(), &started);
    bool ok = started.Wait();
    got_any_ = false;
    {
      std::lock_guard lk(mu_);
      stream_ = std::move(stream);
      if (ok) {
        live_ = true;
        reading_ = true;
        ++generation_;
        for (auto& [id, w] : watches_) SendCreateLocked(*w);
        stream_->Read(&read_buf_, &read_tag_);
      }
    }
    {
      // Until the stream ends; then every write on it must have completed before Finish.
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return !reading_; });
      if (writing_) ctx.TryCancel();
      cv_.wait(lk, [&] { return !writing_; });
    }
    grpc::Status s;
    CqWaiter finished;
    stream_->Finish(&s, &finished);
    finished.Wait();
    {
      std::lock_guard lk(mu_);
      stream_.reset();
    }
    {
      std::lock_guard lk(ctx_mu_);
      ctx_ = nullptr;
    }
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
    }
    if (!client_->cfg_.username.empty() && IsInvalidToken(s)) client_->Login(CallOptions::WithTimeout(Duration(5 * Duration::Second)));
    if (got_any_) backoff_ms = 50;
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::milliseconds(backoff_ms), [&] { return stopped_; });
    if (stopped_) return;
    backoff_ms = std::min(backoff_ms * 2, 1000);
  }
}

void WatchHub::Dispatch(const pb::WatchResponse& r) {
  std::shared_ptr<WatchState> w;
  {
    std::lock_guard lk(mu_);
    auto it = watches_.find(r.watch_id());
    if (it == watches_.end()) return;
    w = it->second;
    if (r.canceled()) watches_.erase(it);
  }
  if (r.canceled()) {
    w->Deliver(FromPb(r), true);
    return;
  }
  if (r.created()) {
    if (w->next_rev_.load() == 0) w->next_rev_ = r.header().revision() + 1;
    return;
  }
  if (r.events_size() > 0) {
    w->next_rev_ = r.events(r.events_size() - 1).kv().mod_revision() + 1;
  } else {
    // Progress notification: everything up to the header's revision has been seen.
    w->next_rev_ = std::max<int64_t>(w->next_rev_.load(), r.header().revision() + 1);
    if (!w->opt_.progress_notify) return;
  }
  w->Deliver(FromPb(r), false);
}

// ---- keep-alive hub thread ----

void KeepAliveHub::Stop() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  {
    std::lock_guard lk(ctx_mu_);
    if (ctx_) ctx_->TryCancel();
  }
  if (thread_.joinable()) thread_.join();
}

void KeepAliveHub::Run() {
  std::unique_ptr<grpc::ClientContext> ctx;
  std::unique_ptr<grpc::ClientReaderWriter<pb::LeaseKeepAliveRequest, pb::LeaseKeepAliveResponse>> stream;
  auto drop_stream = [&] {
    if (stream) {
      ctx->TryCancel();
      stream->Finish();
    }
    {
      std::lock_guard lk(ctx_mu_);
      ctx_ = nullptr;
    }
    stream.reset();
    ctx.reset();
  };
  while (true) {
    std::vector<int64_t> due;
    {
      std::unique_lock lk(mu_);
      auto now = Clock::now();
      auto wake = Clock::time_point::max();
      for (auto it = leases_.begin(); it != leases_.end();) {
        auto& v = it->second;
        std::erase_if(v, [](const std::weak_ptr<KeepAliveState>& w) { return w.expired(); });
        if (v.empty()) {
          it = leases_.erase(it);
          continue;
        }
        auto first = v.front().lock();
        if (first->expires <= now) {  // ran out while the store could not be reached
          for (auto& w : v)
            if (auto s = w.lock()) s->MarkLost();
          it = leases_.erase(it);
          continue;
        }
        if (first->next_send <= now) due.push_back(it->first);
        else wake = std::min(wake, first->next_send);
        ++it;
      }
      if (due.empty()) {
        if (stopped_) break;
        if (wake == Clock::time_point::max()) cv_.wait(lk, [&] { return stopped_ || !leases_.empty(); });
        else cv_.wait_until(lk, wake, [&] { return stopped_; });
        if (stopped_) break;
        continue;
      }
      if (stopped_) break;
    }
    if (!stream) {
      ctx = std::make_unique<grpc::ClientContext>();
      client_->Prepare(*ctx, CallOptions{});
      {
        std::lock_guard lk(ctx_mu_);
        ctx_ = ctx.get();
      }
      {
        std::lock_guard lk(mu_);
        if (stopped_) break;
      }
      stream = client_->main().lease->LeaseKeepAlive(ctx.get());
    }
    bool broken = false;
    for (int64_t id : due) {
      pb::LeaseKeepAliveRequest req;
      req.set_id(id);
      pb::LeaseKeepAliveResponse resp;
      if (!stream->Write(req) || !stream->Read(&resp)) {
        broken = true;
        break;
      }
      std::lock_guard lk(mu_);
      auto it = leases_.find(id);
      if (it == leases_.end()) continue;
      auto now = Clock::now();
      if (resp.ttl() <= 0) {
        for (auto& w : it->second)
          if (auto s = w.lock()) s->MarkLost();
        leases_.erase(it);
        continue;
      }
      auto interval = std::max<std::chrono::milliseconds>(std::chrono::milliseconds(resp.ttl() * 1000 / 3),
                                                          std::chrono::milliseconds(500));
      for (auto& w : it->second)
        if (auto s = w.lock()) {
          s->next_send = now + interval;
          s->expires = now + std::chrono::seconds(resp.ttl());
        }
    }
    if (broken) {
      {
        std::lock_guard lk(mu_);
        if (stopped_) break;
      }
      grpc::Status s = stream ? (ctx->TryCancel(), stream->Finish()) : grpc::Status::OK;
      stream.reset();
      {
        std::lock_guard lk(ctx_mu_);
        ctx_ = nullptr;
      }
      ctx.reset();
      if (!client_->cfg_.username.empty() && IsInvalidToken(s))
        client_->Login(CallOptions::WithTimeout(Duration(5 * Duration::Second)));
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, std::chrono::milliseconds(200), [&] { return stopped_; });
      if (stopped_) break;
    }
  }
  drop_stream();
  std::lock_guard lk(mu_);
  for (auto& [id, v] : leases_)
    for (auto& w : v)
      if (auto s = w.lock()) s->MarkLost();
  leases_.clear();
}

}  // namespace

std::string KeyValueText(const KeyValue& kv) {
  ::mvccpb::KeyValue m;
  ToPb(kv, &m);
  return CompactText(m);
}

std::string WatchResponse::DebugString() const {
  pb::WatchResponse m;
  auto* h = m.mutable_header();
  h->set_cluster_id(header.cluster_id);
  h->set_member_id(header.member_id);
  h->set_revision(header.revision);
  h->set_raft_term(header.raft_term);
  m.set_watch_id(watch_id);
  m.set_created(created);
  m.set_canceled(canceled);
  m.set_compact_revision(compact_revision);
  m.set_cancel_reason(cancel_reason);
  for (const auto& e : events) {
    auto* pe = m.add_events();
    pe->set_type(e.type == Event::Type::kDelete ? ::mvccpb::Event::DELETE : ::mvccpb::Event::PUT);
    ToPb(e.kv, pe->mutable_kv());
    if (e.prev_kv) ToPb(*e.prev_kv, pe->mutable_prev_kv());
  }
  return CompactText(m);
}

Result<std::shared_ptr<Client>> Client::New(const ClientConfig& config) {
  auto c = std::make_shared<ClientImpl>(config);
  if (auto s = c->Init(); !s) {
    c->Close();
    return std::unexpected(s.error());
  }
  return std::shared_ptr<Client>(c);
}

}  // namespace platform::etcd
