#include "kovaqueue/queue.hpp"

#include <algorithm>

#include "kovaqueue/encoding.hpp"
#include "kovaqueue/queue_wait.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "sevlog/sevlog.hpp"

namespace kovaqueue {

using platform::Duration;
using platform::Error;
using platform::Result;
using platform::Sprintf;
using platform::Status;
using detail::nothing;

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

HTTPQueue::CancelCall HTTPQueue::QueryAsync(const cent_common::QueueQuery& q, TaskCallback done) {
  auto op = std::make_shared<QueryOp>(shared_from_this(), q, std::move(done));
  op->Start();
  return WaitOp::Canceller(op);
}

TaskResult HTTPQueue::Query(const cent_common::QueueQuery& q) {
  return wait([&](TaskCallback cb) { QueryAsync(q, std::move(cb)); });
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

}  // namespace kovaqueue
