#include "kovaqueue/queue.hpp"

#include <algorithm>
#include <chrono>
#include <future>

#include "kovaqueue/encoding.hpp"
#include "kovaqueue/records.hpp"
#include "platform/gob/gob.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "sevlog/sevlog.hpp"

namespace kovaqueue {

using platform::Duration;
using platform::Error;
using platform::Result;
using platform::Sprintf;
using platform::Status;

// ---------------------------------------------------------------------------------------------
// Task helpers

std::string RegisteredName(const cent_common::Task& task) {
  RegisterTaskTypes();
  auto name = platform::gob::Registry::Default().NameFor(task.dynamic_type());
  return name.empty() ? "*cent_common." + std::string(task.dynamic_type().name) : std::string(name);
}

int64_t SweepGraceSeconds(const cent_common::Task& task) {
  if (dynamic_cast<const cent_common::SaveImageRequest*>(&task)) return 60;
  if (dynamic_cast<const cent_common::PullTemplateRequest*>(&task)) return 30;
  return 10;
}

namespace {

int64_t system_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TaskAndID nothing() { return TaskAndID{}; }

// Starts a call that reports its result to a callback and waits for that result (the
// blocking forms of the asynchronous calls).
template <class R>
R awaitResult(const std::function<void(std::function<void(R)>)>& start) {
  auto p = std::make_shared<std::promise<R>>();
  auto f = p->get_future();
  start([p](R r) { p->set_value(std::move(r)); });
  return f.get();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Waiting calls. Each waiting Reserve or Query is an object that owns a listener id on the
// queue's event, a close-once wake-up signal (a generation number: a signal that fired for an
// older generation is stale) and a timer. While it waits it holds no thread; the signal or the
// timer posts its continuation to the work pool.

class WaitOp : public std::enable_shared_from_this<WaitOp> {
 public:
  WaitOp(std::shared_ptr<HTTPQueue> q, std::string event, TaskCallback done)
      : q_(std::move(q)), event_(std::move(event)), done_(std::move(done)) {}
  virtual ~WaitOp() = default;

  void Start() {
    auto id = cent_common::CreateRequestID();
    if (!id) {
      Finish(std::unexpected(id.error()));
      return;
    }
    id_ = *id;
    {
      std::lock_guard lk(q_->mu_);
      call_ = q_->next_call_++;
      // The queue holds the call (strongly) until it finishes: nothing else does while it
      // is parked.
      q_->cancels_[call_] = [self = shared_from_this()] { self->Cancel(); };
    }
    if (q_->stop_) {
      Finish(nothing());
      return;
    }
    // Right after the queue was made its watchers may not cover the store yet; a write that
    // they miss would leave this call waiting for its timer.
    if (!q_->watchers_ready()) q_->WaitWatchersReady(Duration(2 * Duration::Second));
    Begin();
  }

  // Ends the call from outside without keeping it alive.
  static HTTPQueue::CancelCall Canceller(const std::shared_ptr<WaitOp>& op) {
    return [w = std::weak_ptr<WaitOp>(op)] {
      if (auto s = w.lock()) s->Cancel();
    };
  }

  // Stop of the queue, or the caller's client went: end with nothing at once if parked, else
  // before the next store move or wait.
  void Cancel() {
    std::unique_lock lk(m_);
    cancelled_ = true;
    if (waiting_) {
      Unpark();
      lk.unlock();
      Post([](WaitOp& s) { s.Finish(nothing()); });
    }
  }

 protected:
  virtual void Begin() = 0;    // first step, on the caller's thread
  virtual void OnWake() = 0;   // the signal fired while parked
  virtual void OnTimer() = 0;  // the timer ran out while parked

  void Post(void (*fn)(WaitOp&)) {
    auto self = shared_from_this();
    q_->runtime_->Post([self, fn] { fn(*self); });
  }

  // Arms a fresh signal and registers it under the listener id, replacing the previous one.
  // A refused registration is ignored: the call is then woken only by its timer.
  void Arm() {
    uint64_t g;
    {
      std::lock_guard lk(m_);
      g = ++gen_;
      signalled_ = false;
    }
    std::weak_ptr<WaitOp> w = shared_from_this();
    (void)q_->dbEvents->Register(event_, id_, [w, g] {
      if (auto s = w.lock()) s->Signal(g);
    });
  }

  // Starts the timer. It is put on the timer pool only when the call parks (most calls find
  // their task at once and never need it); the deadline counts from now either way.
  void StartTimer(Duration d) { ResetTimer(std::chrono::steady_clock::now() + d.chrono()); }
  void StopTimer() { ResetTimer(std::chrono::steady_clock::time_point::max()); }

  // The wait point: continues at once when the signal or the timer already fired, else parks.
  void Park() {
    std::unique_lock lk(m_);
    auto now = std::chrono::steady_clock::now();
    if (cancelled_) {
      lk.unlock();
      Finish(nothing());
    } else if (signalled_) {
      lk.unlock();
      OnWake();
    } else if (timed_out_ || (!timer_ && now >= deadline_)) {
      lk.unlock();
      OnTimer();
    } else {
      waiting_ = true;
      ++q_->parked_;
      ++q_->parks_;
      if (!timer_ && deadline_ != std::chrono::steady_clock::time_point::max()) {
        uint64_t tg = timer_gen_;
        std::weak_ptr<WaitOp> w = shared_from_this();
        timer_ = q_->runtime_->After(Duration(deadline_ - now), [w, tg] {
          if (auto s = w.lock()) s->TimerFired(tg);
        });
      }
    }
  }

  // Whether the call was cancelled: it then ends with nothing instead of moving a task.
  bool Cancelled() {
    std::lock_guard lk(m_);
    return cancelled_;
  }

  void Finish(TaskResult r) {
    {
      std::lock_guard lk(m_);
      if (finished_) return;
      finished_ = true;
      if (waiting_) Unpark();
    }
    if (!id_.empty()) q_->dbEvents->UnRegister(event_, id_);
    Runtime::TimerId t;
    {
      std::lock_guard lk(m_);
      t = timer_;
      timer_ = 0;
    }
    if (t) q_->runtime_->Cancel(t);
    {
      std::lock_guard lk(q_->mu_);
      q_->cancels_.erase(call_);
    }
    auto done = std::move(done_);
    done(std::move(r));
  }

  std::shared_ptr<HTTPQueue> q_;
  std::string event_;
  std::string id_;

 private:
  void Signal(uint64_t g) {
    std::unique_lock lk(m_);
    if (g != gen_ || signalled_ || finished_) return;
    signalled_ = true;
    if (waiting_) {
      Unpark();
      lk.unlock();
      Post([](WaitOp& s) { s.OnWake(); });
    }
  }

  void TimerFired(uint64_t tg) {
    std::unique_lock lk(m_);
    if (tg != timer_gen_ || finished_) return;
    timed_out_ = true;
    if (waiting_) {
      Unpark();
      lk.unlock();
      Post([](WaitOp& s) { s.OnTimer(); });
    }
  }

  void ResetTimer(std::chrono::steady_clock::time_point deadline) {
    Runtime::TimerId old;
    {
      std::lock_guard lk(m_);
      ++timer_gen_;
      timed_out_ = false;
      deadline_ = deadline;
      old = timer_;
      timer_ = 0;
    }
    if (old) q_->runtime_->Cancel(old);
  }

  void Unpark() {  // under m_
    waiting_ = false;
    --q_->parked_;
  }

  TaskCallback done_;
  std::mutex m_;
  uint64_t gen_ = 0;
  uint64_t timer_gen_ = 0;
  bool signalled_ = false;
  bool timed_out_ = false;
  bool waiting_ = false;
  bool finished_ = false;
  bool cancelled_ = false;
  Runtime::TimerId timer_ = 0;  // armed when the call parks
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  uint64_t call_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Reserve: up to 10 attempts within one 10-second timer.

class ReserveOp : public WaitOp {
 public:
  ReserveOp(std::shared_ptr<HTTPQueue> q, Duration timeout, TaskCallback done)
      : WaitOp(q, q->reserveEventKey, std::move(done)), timeout_(timeout) {}

 protected:
  void Begin() override {
    if (sevlog::V(10)) sevlog::Infof("Starting reserve for %s", id_);
    StartTimer(q_->timings_.waitTime);
    Attempts();
  }
  void OnWake() override { Attempts(); }
  void OnTimer() override { Finish(nothing()); }

 private:
  // The next attempt: a move of the first hinted key, or a read of the first ready key and
  // its move. The store calls are asynchronous: an attempt goes on, and the next one starts,
  // on the store client's thread when the answer is in; no thread waits meanwhile.
  void Attempts() {
    const std::string prefix = StatePrefix(q_->name_, kStateReady);
    if (attempt_ >= q_->timings_.reserveAttempts || Cancelled()) {
      Finish(nothing());
      return;
    }
    ++attempt_;
    Arm();
    if (FromHint(prefix)) return;
    // Keys that another reserver of this process is moving right now are passed over, so
    // local reservers do not all race for the same head key.
    std::set<std::string> skip = bad_;
    {
      std::lock_guard lk(q_->mu_);
      skip.insert(q_->inflight_.begin(), q_->inflight_.end());
    }
    // With nothing passed over, the read also tells whether the key is the only one: then,
    // once it is moved, this process knows every ready key again.
    const bool ask_alone = skip.empty();
    auto self = std::static_pointer_cast<ReserveOp>(shared_from_this());
    q_->backend->FirstUnderAsync(prefix, std::move(skip), ask_alone,
                                 [self, ask_alone](Result<std::optional<KeyValue>> first, bool alone) {
                                   self->Read(std::move(first), ask_alone, alone);
                                 });
  }

  void Read(Result<std::optional<KeyValue>> first, bool ask_alone, bool alone) {
    if (!first) {
      sevlog::Errorf("%s GetFirstByPrefix error: %v", id_, first.error());
      Finish(std::unexpected(first.error()));
      return;
    }
    if (!*first) {
      if (ask_alone) {
        std::lock_guard lk(q_->mu_);
        q_->ready_hint_complete_ = true;
      }
      if (sevlog::V(10)) sevlog::Info("No task for now");
      Park();
      return;
    }
    KeyValue kv = std::move(**first);
    auto key = queueKeyfromString(kv.key);
    if (!key) {
      Finish(std::unexpected(key.error()));
      return;
    }
    auto reserved = key->WithState(kStateReserved);
    auto task = Decode(kv.value);
    if (!task || !*task) {
      // A value that does not decode would otherwise stay at the head for ever: pass over it.
      bad_.insert(kv.key);
      Attempts();
      return;
    }
    std::string new_value;
    if (timeout_.ns > 0) {
      (*task)->SetReserveExpiry(timeout_);
      auto enc = Encode(*task);
      if (!enc) {
        Attempts();
        return;
      }
      new_value = std::move(*enc);
    }
    {
      // A key that a local peer is moving, or has just moved (this read started before
      // that move), is not worth a transaction: read again, without using up an attempt
      // (a read that starts now no longer returns the key).
      std::lock_guard lk(q_->mu_);
      if (q_->movedAlready(kv) || !q_->inflight_.insert(kv.key).second) {
        if (free_rereads_-- > 0) --attempt_;
        // Off this thread: a run of rereads must not nest on the stack.
        Post([](WaitOp& s) { static_cast<ReserveOp&>(s).Attempts(); });
        return;
      }
    }
    auto self = std::static_pointer_cast<ReserveOp>(shared_from_this());
    TaskPtr t = *task;
    std::string cid = reserved.ClientID();
    q_->backend->MoveIfAsync(kv, reserved.StoreKey(), new_value,
                             [self, kv, t, cid, alone](Result<bool> moved) { self->Moved(kv, moved && *moved, t, cid, alone); });
  }

  void Moved(const KeyValue& kv, bool ok, const TaskPtr& task, const std::string& cid, bool alone) {
    {
      std::lock_guard lk(q_->mu_);
      q_->inflight_.erase(kv.key);
      if (ok) {
        q_->noteMoved(kv);
        if (alone) q_->ready_hint_complete_ = true;
      }
    }
    if (!ok) {
      Attempts();
      return;
    }
    Reserved(task, cid);
  }

  // The move of a task committed: the call ends with it.
  void Reserved(const TaskPtr& task, const std::string& cid) {
    q_->changed();
    if (sevlog::V(9)) sevlog::Infof("key %s", cid);
    if (sevlog::V(10)) sevlog::Infof("task: %v", RegisteredName(*task));
    Finish(TaskAndID{task, cid});
  }

  // Starts the move of the first hinted key, without a read; true when it started (the call
  // then goes on when the store answers, on the store client's thread). On a failed check the
  // hint is dropped and the same attempt goes on with a read.
  bool FromHint(const std::string& prefix) {
    auto hint = q_->hintHead(bad_);
    if (!hint) return false;
    KeyValue kv = std::move(*hint);
    TaskPtr task;
    std::string cid;
    std::string to;
    std::string new_value;
    bool ready = false;
    if (auto key = queueKeyfromString(kv.key)) {
      auto reserved = key->WithState(kStateReserved);
      cid = reserved.ClientID();
      to = reserved.StoreKey();
      auto t = Decode(kv.value);
      if (t && *t) {
        task = *t;
        ready = true;
        if (timeout_.ns > 0) {
          task->SetReserveExpiry(timeout_);
          auto enc = Encode(task);
          ready = bool(enc);
          if (enc) new_value = std::move(*enc);
        }
      }
    }
    auto self = std::static_pointer_cast<ReserveOp>(shared_from_this());
    if (!ready) {
      self->HintMoved(kv, false, task, cid);
      return true;
    }
    q_->backend->MoveIfFirstAsync(kv, prefix, to, new_value, [self, kv, task, cid](Result<bool> moved) {
      self->HintMoved(kv, moved && *moved, task, cid);
    });
    return true;
  }

  void HintMoved(const KeyValue& kv, bool ok, const TaskPtr& task, const std::string& cid) {
    {
      std::lock_guard lk(q_->mu_);
      q_->inflight_.erase(kv.key);
      if (ok)
        q_->noteMoved(kv);
      else
        q_->hintMiss();
    }
    if (!ok) {
      // The same attempt again, now with a read (the hint is gone).
      --attempt_;
      Attempts();
      return;
    }
    Reserved(task, cid);
  }

  Duration timeout_;
  int attempt_ = 0;
  int free_rereads_ = 64;
  std::set<std::string> bad_;
};

// ---------------------------------------------------------------------------------------------
// Query: pages of 40 ready keys scored against the asking node.

std::vector<ScoredTask> scoreTasks(const Page& page, const cent_common::QueueQuery& q) {
  std::vector<ScoredTask> out;
  for (const auto& e : page) {
    if (!e.kv.key.starts_with("queue")) continue;
    if (!e.task) {
      if (e.error) sevlog::Errorf("%v", *e.error);
      continue;
    }
    auto* req = dynamic_cast<const cent_common::StartVmRequest*>(e.task.get());
    if (!req) {
      sevlog::Errorf("A task that is not a startVMTask in query %s %s", e.task->GetRequestId(), e.kv.key);
      continue;
    }
    int64_t score = 0;
    if (req->NodeId) {
      if (*req->NodeId != q.NodeID) continue;
      score += 10;
    }
    if (req->USBDevice) {
      if (std::find(q.USBDevices.begin(), q.USBDevices.end(), *req->USBDevice) == q.USBDevices.end()) continue;
      score += 2;
    }
    if (req->GroupID) {
      if (std::find(q.Groups.begin(), q.Groups.end(), *req->GroupID) == q.Groups.end()) continue;
      score += 2;
    }
    for (const auto& p : q.Prefer)
      if (p == req->SourceVmId) score += 1;
    out.push_back(ScoredTask{score, e.kv.key, e.task, e.kv});
  }
  return out;
}

std::vector<ScoredTask> scoreTasks(const std::vector<KeyValue>& kvs, const cent_common::QueueQuery& q) {
  Page page;
  for (const auto& kv : kvs) {
    PageEntry e{kv, nullptr, std::nullopt};
    auto t = Decode(kv.value);
    if (t)
      e.task = *t;
    else
      e.error = t.error();
    page.push_back(std::move(e));
  }
  return scoreTasks(page, q);
}

class QueryOp : public WaitOp {
 public:
  QueryOp(std::shared_ptr<HTTPQueue> q, cent_common::QueueQuery query, TaskCallback done)
      : WaitOp(q, q->queryEventKey, std::move(done)), query_(std::move(query)) {}

 protected:
  void Begin() override {
    if (sevlog::V(9)) sevlog::Infof("Starting query %s", id_);
    Arm();
    ReadPage("", q_->changeSeq(), [](QueryOp& op) { op.Passes(); });
  }

  void OnWake() override {
    if (sevlog::V(9)) sevlog::Info("task is there, breaking");
    StopTimer();
    uint64_t seq = q_->changeSeq();  // at least the firing that woke this call
    Arm();
    ReadPage("", seq, [](QueryOp& op) {
      if (!op.page_) op.page_ = std::make_shared<const Page>();  // a failed re-read counts as an empty page
      op.AfterPageRead();
    });
  }

  void OnTimer() override {
    if (sevlog::V(9)) sevlog::Info("timeout passed, returning");
    Finish(nothing());
  }

 private:
  // Reads a page into page_ and goes on with `next` when it is in (on the store client's
  // thread, or at once when a shared read has already ended).
  void ReadPage(const std::string& after, uint64_t min_seq, void (*next)(QueryOp&)) {
    auto self = std::static_pointer_cast<QueryOp>(shared_from_this());
    q_->readPageAsync(after, min_seq, [self, next](Result<std::shared_ptr<const Page>> page) {
      self->page_ = std::move(page);
      next(*self);
    });
  }

  // A pass over the page just read: parks on an empty first page, else scores it.
  void Passes() {
    if (!page_) {
      Finish(std::unexpected(page_.error()));
      return;
    }
    StartTimer(q_->timings_.waitTime);
    const Page& page = **page_;
    if (sevlog::V(9)) sevlog::Infof("last key: %s", page.empty() ? std::string() : page.back().kv.key);
    if (page.empty()) {
      if (sevlog::V(9)) sevlog::Info("no task for query");
      Park();
      return;
    }
    AfterPageRead();
  }

  // Steps 4 to 6 on the page just read: the candidates are tried, or the call ends with
  // nothing, or the next page is read and a new pass starts.
  void AfterPageRead() {
    const Page& page = **page_;
    if (!page.empty()) {
      auto cands = scoreTasks(page, query_);
      if (!cands.empty()) {
        if (sevlog::V(9)) sevlog::Info("got scored tasks, breaking");
        TryCandidates(std::move(cands));
        return;
      }
    }
    if (static_cast<int64_t>(page.size()) < q_->timings_.queryPageSize) {
      TryCandidates({});
      return;
    }
    if (sevlog::V(9)) sevlog::Info("getting more tasks...");
    std::string last = page.back().kv.key;
    ReadPage(last, 0, [](QueryOp& op) { op.Passes(); });
  }

  void TryCandidates(std::vector<ScoredTask> cands) {
    std::stable_sort(cands.begin(), cands.end(),
                     [](const ScoredTask& a, const ScoredTask& b) { return a.score > b.score; });
    if (sevlog::V(9)) {
      std::string list;
      for (auto& c : cands) list += (list.empty() ? "" : " ") + Sprintf("{%d %s}", c.score, c.key);
      sevlog::Infof("Scored tasks: [%s]", list);
    }
    cands_ = std::move(cands);
    TryFrom(0);
  }

  // Moves the first candidate from index i on that it can; each move is an asynchronous store
  // call, and a lost one goes on with the next candidate when its answer is in.
  void TryFrom(size_t i) {
    for (; i < cands_.size(); ++i) {
      if (Cancelled()) break;
      const ScoredTask& c = cands_[i];
      auto key = queueKeyfromString(c.key);
      if (!key) {
        Finish(std::unexpected(key.error()));
        return;
      }
      auto reserved = key->WithState(kStateReserved);
      // The page's tasks are shared: the caller gets a copy of its own.
      auto task = Decode(c.kv.value);
      if (!task || !*task) continue;
      std::string new_value;
      if (query_.ReserveTimeout.ns > 0) {
        (*task)->SetReserveExpiry(query_.ReserveTimeout);
        auto enc = Encode(*task);
        if (!enc) continue;
        new_value = std::move(*enc);
      }
      {
        std::lock_guard lk(q_->mu_);
        if (q_->movedAlready(c.kv)) continue;               // a local peer moved it
        if (!q_->inflight_.insert(c.key).second) continue;  // a local peer is moving it
      }
      auto self = std::static_pointer_cast<QueryOp>(shared_from_this());
      TaskPtr t = *task;
      std::string cid = reserved.ClientID();
      q_->backend->MoveIfAsync(c.kv, reserved.StoreKey(), new_value, [self, i, t, cid](Result<bool> moved) {
        bool ok = moved && *moved;
        const KeyValue& kv = self->cands_[i].kv;
        {
          std::lock_guard lk(self->q_->mu_);
          self->q_->inflight_.erase(kv.key);
          if (ok) self->q_->noteMoved(kv);
        }
        if (!ok) {
          self->TryFrom(i + 1);
          return;
        }
        self->q_->changed();
        if (sevlog::V(9)) sevlog::Info("returning task");
        self->Finish(TaskAndID{t, cid});
      });
      return;
    }
    Finish(nothing());
  }

  cent_common::QueueQuery query_;
  std::vector<ScoredTask> cands_;
  Result<std::shared_ptr<const Page>> page_;
};

// ---------------------------------------------------------------------------------------------
// HTTPQueue

HTTPQueue::HTTPQueue(std::string name, std::shared_ptr<QueueEtcdBackend> b, std::shared_ptr<Runtime> runtime,
                     QueueTimings timings)
    : name_(std::move(name)),
      backend(std::move(b)),
      runtime_(std::move(runtime)),
      timings_(std::move(timings)),
      dbEvents(std::make_shared<DBEvents>()),
      reserveEventKey(name_ + "/reserve"),
      queryEventKey(name_ + "/query") {
  if (!timings_.now_unix) timings_.now_unix = system_unix;
}

std::shared_ptr<HTTPQueue> HTTPQueue::NewHTTPQueue(std::string name, std::shared_ptr<QueueEtcdBackend> backend,
                                                   std::shared_ptr<Runtime> runtime, QueueTimings timings,
                                                   bool own_watchers) {
  std::shared_ptr<HTTPQueue> q(new HTTPQueue(std::move(name), std::move(backend), std::move(runtime), std::move(timings)));
  // The events exist before any call can register on them.
  q->dbEvents->NewEvent(q->reserveEventKey);
  q->dbEvents->NewEvent(q->queryEventKey);
  if (own_watchers) {
    q->threads_.emplace_back([q = q.get()] { q->runWatcher(q->reserveEventKey, true); });
    q->threads_.emplace_back([q = q.get()] { q->runWatcher(q->queryEventKey, false); });
  }
  return q;
}

HTTPQueue::~HTTPQueue() { Stop(); }

void HTTPQueue::Stop() {
  std::vector<std::function<void()>> cancels;
  {
    std::lock_guard lk(mu_);
    if (stop_.exchange(true) && threads_.empty() && !sweeping_ && cancels_.empty()) return;
    for (auto& [id, c] : cancels_) cancels.push_back(c);
    if (sweep_rt_ && sweep_timer_) sweep_rt_->Cancel(sweep_timer_);
  }
  cv_.notify_all();
  backend->InterruptWatchers();
  for (auto& c : cancels) c();
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !sweeping_; });
  }
  // Wait for the calls in flight to end (they finish with nothing once parked).
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lk(mu_);
      if (cancels_.empty()) break;
      for (auto& [id, c] : cancels_) cancels.push_back(c);
    }
    for (auto& c : cancels) c();
    cancels.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void HTTPQueue::hintPut(const KeyValue& kv) {
  if (movedAlready(kv)) return;  // a late report of a key this process has moved since
  auto [it, added] = ready_hint_.try_emplace(kv.key, kv);
  if (!added && it->second.mod_revision < kv.mod_revision) it->second = kv;
  // Only the first keys matter: forget the last ones beyond a bound (a later move of a
  // forgotten key's successor fails its check and clears the hint).
  if (ready_hint_.size() > 64) ready_hint_.erase(std::prev(ready_hint_.end()));
}

std::optional<KeyValue> HTTPQueue::hintHead(const std::set<std::string>& skip) {
  std::lock_guard lk(mu_);
  if (!ready_hint_complete_ || ready_hint_.empty() || !inflight_.empty()) return std::nullopt;
  auto& head = ready_hint_.begin()->second;
  if (skip.count(head.key)) return std::nullopt;
  inflight_.insert(head.key);
  return head;
}

void HTTPQueue::hintMiss() {
  ready_hint_.clear();
  ready_hint_complete_ = false;
}

void HTTPQueue::NoteReadyChange(const WatchedChange& c) {
  std::lock_guard lk(mu_);
  if (c.put) {
    hintPut(KeyValue{c.key, c.value, c.mod_revision, c.lease});
  } else if (auto it = ready_hint_.find(c.key); it != ready_hint_.end() && it->second.mod_revision < c.mod_revision) {
    ready_hint_.erase(it);
  }
}

void HTTPQueue::noteMoved(const KeyValue& kv) {
  if (auto it = ready_hint_.find(kv.key); it != ready_hint_.end() && it->second.mod_revision <= kv.mod_revision)
    ready_hint_.erase(it);
  if (recently_moved_rev_.insert_or_assign(kv.key, kv.mod_revision).second) recently_moved_.push_back(kv.key);
  if (recently_moved_.size() > 256) {
    recently_moved_rev_.erase(recently_moved_.front());
    recently_moved_.pop_front();
  }
}

bool HTTPQueue::movedAlready(const KeyValue& kv) const {
  auto it = recently_moved_rev_.find(kv.key);
  return it != recently_moved_rev_.end() && it->second == kv.mod_revision;
}

int64_t HTTPQueue::nowUnix() const { return timings_.now_unix(); }

bool HTTPQueue::WaitWatchersReady(Duration timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout.chrono(), [&] { return watchers_ready_ >= 2 || stop_; }) && !stop_;
}

struct HTTPQueue::PageFlight {
  uint64_t start_seq = 0;
  bool done = false;
  Result<std::shared_ptr<const Page>> result;
  std::vector<PageCallback> waiters;  // calls that share this read while it runs
};

std::shared_ptr<const Page> HTTPQueue::decodePage(std::vector<KeyValue> kvs) {
  auto page = std::make_shared<Page>();
  page->reserve(kvs.size());
  for (auto& kv : kvs) {
    PageEntry e{std::move(kv), nullptr, std::nullopt};
    {
      std::lock_guard lk(cache_mu_);
      auto it = decoded_.find(e.kv.key);
      if (it != decoded_.end() && it->second.first == e.kv.mod_revision) e.task = it->second.second;
    }
    if (!e.task) {
      ++page_decodes_;
      auto t = Decode(e.kv.value);
      if (t && *t) {
        e.task = *t;
        std::lock_guard lk(cache_mu_);
        if (decoded_.size() >= 8192) decoded_.clear();
        decoded_[e.kv.key] = {e.kv.mod_revision, e.task};
      } else if (!t) {
        e.error = t.error();
      }
    }
    page->push_back(std::move(e));
  }
  return page;
}

// GCC 12 warns that the vector moved out of the read's result "may be used uninitialized"
// once the callbacks are inlined; the result is checked first, so the warning is false.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
void HTTPQueue::readPageAsync(const std::string& after, uint64_t min_seq, PageCallback done) {
  auto read = [self = shared_from_this(), after](PageCallback cb) {
    ++self->page_reads_;
    self->backend->PageAsync(StatePrefix(self->name_, kStateReady), after, self->timings_.queryPageSize,
                             [self, cb = std::move(cb)](Result<std::vector<KeyValue>> kvs) {
                               if (!kvs) return cb(std::unexpected(kvs.error()));
                               cb(self->decodePage(std::move(*kvs)));
                             });
  };
  if (!after.empty()) return read(std::move(done));
  std::shared_ptr<PageFlight> flight;
  {
    std::unique_lock lk(mu_);
    if (first_page_ && first_page_->start_seq >= min_seq) {
      if (!first_page_->done) {
        first_page_->waiters.push_back(std::move(done));
        return;
      }
      auto r = first_page_->result;
      lk.unlock();
      return done(std::move(r));
    }
    flight = std::make_shared<PageFlight>();
    flight->start_seq = change_seq_;
    first_page_ = flight;
  }
  read([self = shared_from_this(), flight, done = std::move(done)](Result<std::shared_ptr<const Page>> r) {
    std::vector<PageCallback> waiters;
    {
      std::lock_guard lk(self->mu_);
      flight->done = true;
      flight->result = r;
      waiters.swap(flight->waiters);
      if (!r && self->first_page_ == flight) self->first_page_ = nullptr;  // a failure is not shared with later calls
    }
    done(r);
    for (auto& w : waiters) w(r);
  });
}

#pragma GCC diagnostic pop

void HTTPQueue::runWatcher(const std::string& eventKey, bool reserve) {
  if (reserve && sevlog::V(5)) sevlog::Info("Starting reserve watcher");
  const std::string prefix = StatePrefix(name_, kStateReady);
  bool counted = false;
  for (int i = 0; i < timings_.watcherRestarts && !stop_; ++i) {
    auto st = backend->RunWatcherForPrefix(
        prefix,
        [this, &eventKey, reserve](const std::vector<WatchedChange>& changes) {
          bool put = false;
          for (auto& c : changes) {
            put = put || c.put;
            if (reserve) NoteReadyChange(c);
          }
          if (!reserve) ++change_seq_;
          if (put) dbEvents->Fire(eventKey);
        },
        stop_,
        [this, &counted] {
          if (counted) return;
          counted = true;
          {
            std::lock_guard lk(mu_);
            ++watchers_ready_;
          }
          cv_.notify_all();
        });
    if (stop_) return;
    if (!st) sevlog::Errorf("%v", st.error());
    sevlog::Info(reserve ? "RunWatcherForPrefix returned " : "RunWatcherForPrefix query returned ");
  }
  if (stop_) return;
  sevlog::Fatal(reserve ? "Can't watch reserve requests" : "Can't watch query requests");
}

Result<std::string> HTTPQueue::Post(const cent_common::PostRequest& req) {
  return awaitResult<Result<std::string>>(
      [&](std::function<void(Result<std::string>)> done) { PostAsync(req, std::move(done)); });
}

void HTTPQueue::PostAsync(const cent_common::PostRequest& req, std::function<void(Result<std::string>)> done) {
  if (!req.Task) return done(platform::fail("no task to post"));
  auto job = createJobID();
  if (!job) return done(std::unexpected(job.error()));
  uint64_t priority = req.Task->GetPriority();
  if (priority == 0) priority = kDefaultPriority;
  req.Task->CreateTimestamp();
  auto payload = Encode(req.Task);
  if (!payload) return done(std::unexpected(payload.error()));
  QueueKey k{name_, std::string(kStateReady), priority, *job};
  backend->PutKeyValueAsync(k.StoreKey(), *payload, req.TTL,
                            [self = shared_from_this(), id = k.ClientID(), done = std::move(done)](
                                Result<KeyValue> written) {
                              if (!written) return done(std::unexpected(written.error()));
                              {
                                std::lock_guard lk(self->mu_);
                                self->hintPut(*written);
                              }
                              self->changed();
                              done(id);
                            });
}

void HTTPQueue::DoneAsync(std::string_view id, std::function<void(Status)> done) {
  auto key = queueKeyFromQueueID(name_, id);
  if (!key) {
    if (sevlog::V(9)) sevlog::Infof("key error: %v", key.error());
    return done(std::unexpected(key.error()));
  }
  auto k = key->StoreKey();
  if (sevlog::V(9)) sevlog::Infof("Deleting queue key %s", k);
  backend->DeleteAsync(k, [self = shared_from_this(), done = std::move(done)](Status st) {
    self->changed();
    done(std::move(st));
  });
}

TaskResult HTTPQueue::wait(const std::function<void(TaskCallback)>& start) {
  return awaitResult<TaskResult>(start);
}

HTTPQueue::CancelCall HTTPQueue::ReserveAsync(const cent_common::ReserveRequest& req, TaskCallback done) {
  auto op = std::make_shared<ReserveOp>(shared_from_this(), req.Timeout, std::move(done));
  op->Start();
  return WaitOp::Canceller(op);
}

TaskResult HTTPQueue::Reserve(const cent_common::ReserveRequest& req) {
  return wait([&](TaskCallback cb) { ReserveAsync(req, std::move(cb)); });
}

HTTPQueue::CancelCall HTTPQueue::QueryAsync(const cent_common::QueueQuery& q, TaskCallback done) {
  auto op = std::make_shared<QueryOp>(shared_from_this(), q, std::move(done));
  op->Start();
  return WaitOp::Canceller(op);
}

TaskResult HTTPQueue::Query(const cent_common::QueueQuery& q) {
  return wait([&](TaskCallback cb) { QueryAsync(q, std::move(cb)); });
}

TaskResult HTTPQueue::Get() {
  auto first = backend->FirstUnder(StatePrefix(name_, kStateReady));
  if (!first) return std::unexpected(first.error());
  if (!*first) return nothing();
  auto task = Decode((*first)->value);
  if (!task) {
    if (sevlog::V(9)) sevlog::Info("decode err!!");
    return std::unexpected(task.error());
  }
  auto key = queueKeyfromString((*first)->key);
  if (!key) return std::unexpected(key.error());
  return TaskAndID{*task, key->ClientID()};
}

Result<std::pair<std::string, std::string>> HTTPQueue::GetString() {
  auto first = backend->FirstUnder(StatePrefix(name_, kStateReady));
  if (!first) return std::unexpected(first.error());
  if (!*first) return std::pair<std::string, std::string>{};
  auto key = queueKeyfromString((*first)->key);
  if (!key) return std::unexpected(key.error());
  return std::pair<std::string, std::string>{(*first)->value, key->ClientID()};
}

Status HTTPQueue::Done(std::string_view id) {
  return awaitResult<Status>([&](std::function<void(Status)> done) { DoneAsync(id, std::move(done)); });
}

Status HTTPQueue::Release(std::string_view id) {
  auto key = queueKeyFromQueueID(name_, id);
  if (!key) {
    sevlog::Errorf("Error getting %s %v", id, key.error());
    return std::unexpected(key.error());
  }
  auto from = key->StoreKey();
  auto to = key->WithState(kStateReady).StoreKey();
  if (from == to) return {};
  auto st = backend->MoveAndDelete(from, to);
  changed();
  if (!st) {
    sevlog::Errorf("Could not release %s", id);
    return st;
  }
  return {};
}

Status HTTPQueue::AddTimeout(const cent_common::TimoutExtensionRequst& req) {
  if (sevlog::V(1)) sevlog::Infof("Adding %v timeout to %s %s", req.Timeout, name_, req.ID);
  auto key = queueKeyFromQueueID(name_, req.ID);
  if (!key) {
    if (sevlog::V(9)) sevlog::Infof("key error: %v", key.error());
    return std::unexpected(key.error());
  }
  auto k = key->StoreKey();
  auto cur = backend->GetKey(k);
  if (!cur) return std::unexpected(cur.error());
  auto missing = [&]() -> Status {
    sevlog::Errorf("Could not add timeout for %s %s key not found", name_, req.ID);
    return {};
  };
  if (!*cur) return missing();
  auto task = Decode((*cur)->value);
  if (!task) return std::unexpected(task.error());
  if (!*task) return platform::fail("no task stored under " + k);
  if (sevlog::V(1)) sevlog::Infof("%s %s Current expiry: %d", name_, req.ID, (*task)->GetReserveExpiry());
  (*task)->SetReserveExpiry(req.Timeout);
  auto enc = Encode(*task);
  if (!enc) return std::unexpected(enc.error());
  // Written only if nobody completed, released or swept the task since it was read: a plain
  // write would bring a finished task back.
  auto written = backend->PutIf(k, *enc, (*cur)->mod_revision);
  if (!written) return std::unexpected(written.error());
  changed();
  if (!*written) return missing();
  if (sevlog::V(1))
    sevlog::Infof("Timeout added succesfully %s %s New expiry: %d", name_, req.ID, (*task)->GetReserveExpiry());
  return {};
}

Status HTTPQueue::Purge() {
  auto st = backend->DeleteFromPrefix(QueuePrefix(name_));
  changed();
  return st;
}

Result<std::map<std::string, TaskPtr>> HTTPQueue::GetAll() {
  auto all = backend->Page(QueuePrefix(name_), "", 0);
  if (!all) return std::unexpected(all.error());
  std::map<std::string, TaskPtr> out;
  for (auto& kv : *all) {
    auto t = Decode(kv.value);
    out[kv.key] = t ? *t : nullptr;
  }
  return out;
}

Status HTTPQueue::Clean() {
  int64_t now = nowUnix();
  auto all = GetAll();
  if (!all) return std::unexpected(all.error());
  for (auto& [key, task] : *all) {
    if (!task) continue;
    int64_t ts = task->GetTimestamp();
    if (ts > 0 && now - ts > 86400) {
      auto st = backend->Delete(key);
      changed();
      if (!st) return st;
    }
  }
  return {};
}

Result<std::map<std::string, HTTPQueue::Inspected>> HTTPQueue::Inspect() {
  // Every queue's tasks: the whole "queue/" range, not only this queue's.
  auto all = backend->Page("queue/", "", 0);
  if (!all) return std::unexpected(all.error());
  std::map<std::string, Inspected> out;
  for (auto& kv : *all) {
    auto t = Decode(kv.value);
    if (t && *t)
      out[kv.key] = Inspected{*t, {}};
    else
      out[kv.key] = Inspected{nullptr, kv.value};
  }
  return out;
}

Status HTTPQueue::CheckReservedAndKick() {
  auto all = backend->Page(StatePrefix(name_, kStateReserved), "", 0);
  if (!all) return std::unexpected(all.error());
  if (sevlog::V(6)) sevlog::Infof("Checking %d tasks", all->size());
  for (auto& kv : *all) {
    if (sevlog::V(10)) sevlog::Infof("Checking task %s", kv.key);
    auto task = Decode(kv.value);
    if (!task || !*task) continue;
    int64_t expiry = (*task)->GetReserveExpiry();
    int64_t now = nowUnix();
    if (!(expiry > 0 && expiry < now)) continue;
    int64_t since = now - expiry;
    sevlog::Errorf("Releasing %s Expiry time: %d %d seconds after expiration %s", kv.key, expiry, since,
                   RegisteredName(**task));
    auto key = queueKeyfromString(kv.key);
    if (!key) {
      sevlog::Errorf("%v", key.error());
      continue;
    }
    if (since > SweepGraceSeconds(**task)) {
      // Released only if the reservation is still the one read above: an extension or a
      // completion in between wins over the sweep.
      auto moved = backend->MoveIf(kv, key->WithState(kStateReady).StoreKey(), "");
      changed();
      if (!moved) sevlog::Errorf("Could not release %s", key->ClientID());
    }
  }
  return {};
}

void HTTPQueue::OnReadyChanges(bool any_put) {
  ++change_seq_;
  if (!any_put) return;
  dbEvents->Fire(reserveEventKey);
  dbEvents->Fire(queryEventKey);
}

void HTTPQueue::MarkWatchReady() {
  {
    std::lock_guard lk(mu_);
    watchers_ready_ = 2;
  }
  cv_.notify_all();
}

void HTTPQueue::RunAdminTasks(std::shared_ptr<Runtime> on) {
  std::lock_guard lk(mu_);
  if (stop_ || sweep_rt_) return;
  sweep_rt_ = on ? std::move(on) : runtime_;
  scheduleSweepLocked();
}

void HTTPQueue::scheduleSweepLocked() {
  if (sevlog::V(6)) sevlog::Infof("Checking stuck reserved tasks for queue %s", name_);
  std::weak_ptr<HTTPQueue> w = weak_from_this();
  sweep_timer_ = sweep_rt_->After(timings_.tickTime, [w] {
    if (auto q = w.lock()) q->sweepOnce();
  });
}

void HTTPQueue::sweepOnce() {
  {
    std::lock_guard lk(mu_);
    if (stop_) return;
    sweeping_ = true;
  }
  // A queue whose lock another controller holds is skipped this time, without a log line.
  if (auto lock = backend->ReserveLock(SweepLockPrefix(name_))) {
    auto st = CheckReservedAndKick();
    if (!st) sevlog::Errorf("%v", st.error());
    (void)backend->ReserveUnLock(std::move(*lock));
  }
  {
    std::lock_guard lk(mu_);
    sweeping_ = false;
    if (!stop_) scheduleSweepLocked();
  }
  cv_.notify_all();
}

}  // namespace kovaqueue
