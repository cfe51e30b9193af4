// Watches of the etcd client: one watch stream per client, served by one thread.
#include "platform/etcd/client_impl.hpp"

#include <deque>
#include <optional>

namespace platform::etcd::detail {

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

  // Sends a progress request and waits for its answer (answers come in the order of the
  // requests: the server queues them on one control channel).
  Result<int64_t> Progress(Duration wait) {
    auto waiter = std::make_shared<ProgressWaiter>();
    std::unique_lock lk(mu_);
    // A stream being opened (the client's first watch, or after a break) is waited for.
    cv_.wait_for(lk, wait.chrono(), [&] { return live_ || stopped_; });
    if (!live_ || stopped_) return fail(kTransportError, "no watch stream open");
    progress_waiters_.push_back(waiter);
    pb::WatchRequest req;
    req.mutable_progress_request();
    WriteLocked(std::move(req));
    if (!cv_.wait_for(lk, wait.chrono(), [&] { return waiter->done; })) {
      // Its answer may still come: it then ends this waiter, which nobody waits for, so the
      // answers keep matching their requests.
      return fail(kDeadlineExceeded, "no answer to the watch progress request");
    }
    if (waiter->revision < 0) return fail(kTransportError, "the watch stream broke");
    return waiter->revision;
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
    if (w.opt_.no_put) c->add_filters(pb::WatchCreateRequest::NOPUT);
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
    FailProgressLocked();
    cv_.notify_all();
  }

  void Run();
  void Dispatch(const pb::WatchResponse& r);
  // Ends the waiters of a stream that has broken (mu_ held).
  void FailProgressLocked() {
    for (auto& w : progress_waiters_) {
      w->done = true;
      w->revision = -1;
    }
    progress_waiters_.clear();
    cv_.notify_all();
  }

  struct ProgressWaiter {
    bool done = false;
    int64_t revision = -1;
  };
  std::deque<std::shared_ptr<ProgressWaiter>> progress_waiters_;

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
        cv_.notify_all();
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
  if (r.watch_id() == -1 && !r.created() && !r.canceled() && r.events_size() == 0) {
    // The answer to a progress request, for the whole stream: every watch that asked for
    // progress gets it in order with its events, then the request's waiter.
    std::vector<std::shared_ptr<WatchState>> ws;
    {
      std::lock_guard lk(mu_);
      for (auto& [id, w] : watches_) ws.push_back(w);
    }
    for (auto& w : ws) {
      w->next_rev_ = std::max<int64_t>(w->next_rev_.load(), r.header().revision() + 1);
      if (w->opt_.progress_notify) w->Deliver(FromPb(r), false);
    }
    std::lock_guard lk(mu_);
    if (!progress_waiters_.empty()) {
      progress_waiters_.front()->done = true;
      progress_waiters_.front()->revision = r.header().revision();
      progress_waiters_.pop_front();
      cv_.notify_all();
    }
    return;
  }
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

std::shared_ptr<Watcher> ClientImpl::Watch(std::string key, const WatchOptions& opt) {
  return watch_hub_->Add(std::move(key), opt);
}

Result<int64_t> ClientImpl::WatchProgress(Duration wait) {
  if (!watch_hub_) return fail(kTransportError, "no watch stream open");
  return watch_hub_->Progress(wait);
}

void ClientImpl::StartWatches() {
  watch_hub_ = std::make_shared<WatchHub>(this);
  watch_hub_->Start();
}

void ClientImpl::StopWatches() {
  if (watch_hub_) watch_hub_->Stop();
}

}  // namespace platform::etcd::detail

namespace platform::etcd {

using namespace detail;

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

}  // namespace platform::etcd
