// Leases of the etcd client: grant, revoke, time to live, and keep-alives sent by one thread
// over one stream for every lease the client keeps.
#include "platform/errors/try.hpp"
#include "platform/etcd/client_impl.hpp"

namespace platform::etcd::detail {

// ---- keep-alives ----

class KeepAliveHub;

// The caller's handle on one kept lease. Two locks split its state: the hub's lock guards
// next_send and expires, mu_ guards lost_. The hub calls MarkLost while holding its own lock, so
// the order is hub lock first, then mu_; code holding mu_ must not call into the hub.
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
  // Returns true as soon as the lease is lost, at once if it already was, and false when the wait
  // runs out. Cancel does not set lost_, so it does not wake a waiter.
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

  // Weak, so a handle that outlives the hub does not keep it alive, and Cancel then does nothing.
  const std::weak_ptr<KeepAliveHub> hub_;
  const int64_t id_;
  // Hub-owned schedule (hub lock).
  Clock::time_point next_send{};
  // Stays at max until the first answer arrives, so a lease that was never answered is retried and
  // not declared lost by the clock.
  Clock::time_point expires{Clock::time_point::max()};

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool lost_ = false;
};

// Keeps the leases alive from a single thread. Callers only edit leases_ under mu_; the thread
// collects the due ids under that lock, releases it for the network calls, and takes it again to
// store each answer. Several handles may share one lease id and are then served by one request.
class KeepAliveHub : public std::enable_shared_from_this<KeepAliveHub> {
 public:
  // The client is held by raw pointer, so it must outlive the hub thread; Stop joins that thread.
  explicit KeepAliveHub(ClientImpl* c) : client_(c) {}
  void Start() { thread_ = std::thread([this] { Run(); }); }
  void Stop();
  std::shared_ptr<KeepAlive> Add(int64_t id) {
    auto k = std::make_shared<KeepAliveState>(weak_from_this(), id);
    std::lock_guard lk(mu_);
    // After Stop no thread would serve the lease, so the handle is returned already lost instead
    // of being queued.
    if (stopped_) {
      k->MarkLost();
      return k;
    }
    // Due immediately: the first answer supplies the time to live from which the later schedule is
    // computed.
    k->next_send = Clock::now();
    leases_[id].push_back(k);
    cv_.notify_all();
    return k;
  }
  // Drops one handle, along with expired ones met on the way. Other handles of the same id keep
  // the lease going. Nothing is sent to the server: a lease without handles simply runs out there.
  // An unknown id is ignored, so cancelling twice is harmless.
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

// ---- keep-alive hub thread ----

void KeepAliveHub::Stop() {
  {
    // The flag must be set before the context is cancelled. Otherwise the thread could see a
    // broken stream, find stopped_ still false and open another.
    std::lock_guard lk(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  {
    // Cancelling unblocks a Write or Read in progress, which the join below would otherwise wait
    // for. ctx_mu_ keeps the context from being destroyed during this call.
    std::lock_guard lk(ctx_mu_);
    if (ctx_) ctx_->TryCancel();
  }
  if (thread_.joinable()) thread_.join();
}

void KeepAliveHub::Run() {
  std::unique_ptr<grpc::ClientContext> ctx;
  std::unique_ptr<grpc::ClientReaderWriter<pb::LeaseKeepAliveRequest, pb::LeaseKeepAliveResponse>> stream;
  // Cancels before Finish so that Finish does not wait for the server to end the stream. ctx_ is
  // cleared before the context dies, and the stream is destroyed before the context it uses.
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
        // The first handle's schedule stands for the whole lease, since each answer gives all
        // handles of the id the same times.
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
        // A wake time still at max means no lease is left, so the thread sleeps until one is added
        // or the hub stops.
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
        // The context is published before stopped_ is checked again. Stop sets the flag first and
        // looks for the context second, so either this thread sees the flag or Stop sees the
        // context, and no stream escapes cancellation.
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
    // One request, then its answer, in lockstep, so each answer belongs to the id just sent. mu_
    // is not held during the exchange, which lets Add, Remove and Stop proceed.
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
      // The last handle may have been removed while the answer was on its way.
      if (it == leases_.end()) continue;
      auto now = Clock::now();
      // The server reports a lease that no longer exists with a time to live of zero, so retrying
      // would not help.
      if (resp.ttl() <= 0) {
        for (auto& w : it->second)
          if (auto s = w.lock()) s->MarkLost();
        leases_.erase(it);
        continue;
      }
      // Renews at a third of the time to live, but at least 500 ms apart. With 10 s the next send
      // is in 3333 ms and expiry in 10 s; with 1 s the third is 333 ms and is raised to 500 ms.
      auto interval = std::max<std::chrono::milliseconds>(std::chrono::milliseconds(resp.ttl() * 1000 / 3),
                                                          std::chrono::milliseconds(500));
      for (auto& w : it->second)
        if (auto s = w.lock()) {
          s->next_send = now + interval;
          s->expires = now + std::chrono::seconds(resp.ttl());
        }
    }
    // Leases not yet answered in this round keep their old next_send, so they are due again on the
    // next pass over a new stream. Those whose expires passes meanwhile are marked lost there.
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
      // The pause keeps an unreachable server from being retried in a tight loop, and Stop cuts it
      // short.
      cv_.wait_for(lk, std::chrono::milliseconds(200), [&] { return stopped_; });
      if (stopped_) break;
    }
  }
  drop_stream();
  // With the thread ending nothing renews these leases, so every remaining handle is marked lost,
  // which also releases callers blocked in WaitLost.
  std::lock_guard lk(mu_);
  for (auto& [id, v] : leases_)
    for (auto& w : v)
      if (auto s = w.lock()) s->MarkLost();
  leases_.clear();
}

void ClientImpl::LeaseGrantAsync(int64_t ttl, Callback<LeaseGrantResponse> done, const CallOptions& opt) {
  pb::LeaseGrantRequest req;
  req.set_ttl(ttl);
  // Lease calls go over the main connection, as the blocking ones do.
  auto main = main_.get();
  // The lambda captures the raw main pointer, so main_ must stay in place until the call has
  // started.
  UnaryAsync<pb::LeaseGrantRequest, pb::LeaseGrantResponse>(
      [main](Stubs&, auto* c, const auto& q, auto* p) { return main->lease->AsyncLeaseGrant(c, q, p); },
      std::move(req), opt, Converted<pb::LeaseGrantResponse>(std::move(done)));
}

void ClientImpl::LeaseRevokeAsync(int64_t id, Callback<LeaseRevokeResponse> done, const CallOptions& opt) {
  pb::LeaseRevokeRequest req;
  req.set_id(id);
  // Lease calls go over the main connection, as the blocking ones do.
  auto main = main_.get();
  UnaryAsync<pb::LeaseRevokeRequest, pb::LeaseRevokeResponse>(
      [main](Stubs&, auto* c, const auto& q, auto* p) { return main->lease->AsyncLeaseRevoke(c, q, p); },
      std::move(req), opt, Converted<pb::LeaseRevokeResponse>(std::move(done)));
}

Result<LeaseGrantResponse> ClientImpl::LeaseGrant(int64_t ttl, const CallOptions& opt) {
  pb::LeaseGrantRequest req;
  req.set_ttl(ttl);
  auto res = Unary<pb::LeaseGrantRequest, pb::LeaseGrantResponse>(
      [&](auto* c, const auto& q, auto* p) { return main_->lease->AsyncLeaseGrant(c, q, p); }, req, opt);
  if (!res) return std::unexpected(res.error());
  // This conversion itself returns a Result: a reply that carries an error text becomes an error
  // even though the RPC succeeded.
  return FromPb(*res);
}

Result<LeaseRevokeResponse> ClientImpl::LeaseRevoke(int64_t id, const CallOptions& opt) {
  pb::LeaseRevokeRequest req;
  req.set_id(id);
  auto res = Unary<pb::LeaseRevokeRequest, pb::LeaseRevokeResponse>(
      [&](auto* c, const auto& q, auto* p) { return main_->lease->AsyncLeaseRevoke(c, q, p); }, req, opt);
  if (!res) return std::unexpected(res.error());
  return FromPb(*res);
}

Result<LeaseTimeToLiveResponse> ClientImpl::LeaseTimeToLive(int64_t id, bool keys, const CallOptions& opt) {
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

// Renews once over a stream of its own, independent of the hub and its schedule. The loop runs at
// most twice: only the first attempt may log in again and retry.
Result<LeaseKeepAliveResponse> ClientImpl::LeaseKeepAliveOnce(int64_t id, const CallOptions& opt) {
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
      // The answer is already in hand, so the stream is cancelled to keep Finish from waiting, and
      // its status is ignored.
      stream->WritesDone();
      ctx.TryCancel();
      stream->Finish();
      return LeaseKeepAliveResponse{FromPb(resp.header()), resp.id(), resp.ttl()};
    }
    grpc::Status s = stream->Finish();
    // The server ended the stream normally but sent nothing, so an OK status must still be
    // reported as a failure.
    if (s.ok()) return fail(kTransportError, "etcdclient: keep-alive stream closed without an answer");
    if (attempt == 0 && !cfg_.username.empty() && IsInvalidToken(s)) {
      KOVA_TRY(Login(opt));
      continue;
    }
    return fail(FromStatus(s));
  }
}

// Makes no network call itself: a lease unknown to the server shows up later, through Lost or
// WaitLost on the handle.
Result<std::shared_ptr<KeepAlive>> ClientImpl::LeaseKeepAlive(int64_t id) {
  if (closed_.load()) return fail(kCanceled, "context canceled");
  return ka_hub_->Add(id);
}

void ClientImpl::StartKeepAlives() {
  // The hub must be owned by a shared_ptr, because Add hands weak_from_this to each handle.
  ka_hub_ = std::make_shared<KeepAliveHub>(this);
  ka_hub_->Start();
}

void ClientImpl::StopKeepAlives() {
  if (ka_hub_) ka_hub_->Stop();
}

}  // namespace platform::etcd::detail
