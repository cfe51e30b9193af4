#include "kovaqueue/queue_core.hpp"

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

namespace {

// The score of a start request for a query; nothing when it is not a candidate.
std::optional<int64_t> scoreOf(const cent_common::StartVmRequest& req, const cent_common::QueueQuery& q) {
  int64_t score = 0;
  if (req.NodeId) {
    if (*req.NodeId != q.NodeID) return std::nullopt;
    score += 10;
  }
  if (req.USBDevice) {
    if (std::find(q.USBDevices.begin(), q.USBDevices.end(), *req.USBDevice) == q.USBDevices.end()) return std::nullopt;
    score += 2;
  }
  if (req.GroupID) {
    if (std::find(q.Groups.begin(), q.Groups.end(), *req.GroupID) == q.Groups.end()) return std::nullopt;
    score += 2;
  }
  for (const auto& p : q.Prefer)
    if (p == req.SourceVmId) score += 1;
  return score;
}

// Whether a ready task is a candidate for the query (without the log lines of scoreTasks).
bool candidateFor(const ReadyIndex::Entry& e, const cent_common::QueueQuery& q) {
  auto* req = dynamic_cast<const cent_common::StartVmRequest*>(e.task.get());
  return req && e.kv.key.starts_with("queue") && scoreOf(*req, q);
}

}  // namespace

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
      sevlog::Errorf("A task that is not a startVMTask in query %s %s", sevlog::Untrusted(e.task->GetRequestId()), sevlog::Untrusted(e.kv.key));
      continue;
    }
    if (auto score = scoreOf(*req, q)) out.push_back(ScoredTask{*score, e.kv.key, e.task, e.kv});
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
  QueryOp(std::shared_ptr<QueueCore> q, cent_common::QueueQuery query, TaskCallback done)
      : WaitOp(std::move(q), std::move(done)), query_(std::move(query)) {}

  bool IsReserve() const override { return false; }
  const cent_common::QueueQuery& query() const { return query_; }

 protected:
  void Begin() override {
    if (sevlog::V(9)) sevlog::Infof("Starting query %s", sevlog::Untrusted(id_));
    Rearm();
    BuildPage("", /*first_pass=*/true);
  }

  void OnWake() override {
    if (sevlog::V(9)) sevlog::Info("task is there, breaking");
    StopTimer();
    Rearm();
    BuildPage("", /*first_pass=*/false);
  }

  void OnTimer() override {
    if (sevlog::V(9)) sevlog::Info("timeout passed, returning");
    Finish(nothing());
  }

 private:
  std::shared_ptr<QueryOp> self() { return std::static_pointer_cast<QueryOp>(shared_from_this()); }

  // The page of up to 40 ready keys after `after` ("" = the first page), from the queue's
  // index of ready keys (read from the store only when the index is being loaded or lacks
  // the values of these keys). A pass (`first_pass`, or a later page) starts its timer and
  // parks on an empty page, listed in the same step so that no new key is missed; the page
  // read after a wake-up goes on with step 4 whatever it holds.
  void BuildPage(const std::string& after, bool first_pass) {
    auto page = std::make_shared<Page>();
    {
      std::unique_lock lk(q_->mu_);
      auto& ix = q_->index_;
      auto retry = [s = self(), after, first_pass](Status st) {
        if (!st) {
          // A failed read ends the query, except the re-read after a wake-up, which counts
          // as an empty page.
          if (first_pass || !after.empty()) return s->Finish(std::unexpected(st.error()));
          s->page_ = std::make_shared<const Page>();
          return s->AfterPageRead();
        }
        s->BuildPage(after, first_pass);
      };
      if (!ix.live()) return q_->whenIndexReadyLocked(retry);
      auto& entries = ix.entries();
      const size_t size = size_t(q_->timings_.queryPageSize);
      auto it = after.empty() ? entries.begin() : entries.upper_bound(after);
      std::vector<ReadyIndex::Entry*> picked;
      for (; it != entries.end() && picked.size() < size; ++it) {
        if (!it->second.has_value) return q_->readWindowLocked(it->first, size, retry);
        picked.push_back(&it->second);
      }
      if (picked.size() < size && ix.truncated()) {
        // The page reaches past the keys the index keeps: it is read from the store.
        lk.unlock();
        ++q_->page_reads_;
        q_->backend->PageAsync(StatePrefix(q_->name_, kStateReady), after, int64_t(size),
                               [s = self(), retry, after, first_pass](Result<std::vector<KeyValue>> kvs) {
                                 if (!kvs) return retry(std::unexpected(kvs.error()));
                                 auto page = std::make_shared<Page>();
                                 for (auto& kv : *kvs) {
                                   PageEntry e{std::move(kv), nullptr, std::nullopt};
                                   auto t = Decode(e.kv.value);
                                   if (t)
                                     e.task = *t;
                                   else
                                     e.error = t.error();
                                   page->push_back(std::move(e));
                                 }
                                 s->Continue(std::move(page), after, first_pass);
                               });
        return;
      }
      for (auto* e : picked) {
        ix.Decode(*e);
        page->push_back(PageEntry{e->kv, e->task, e->error});
      }
      if (page->empty() && (first_pass || !after.empty())) ListLocked(q_->parked_queries_);
    }
    Continue(std::move(page), after, first_pass);
  }

  void Continue(std::shared_ptr<Page> page, const std::string& after, bool first_pass) {
    page_ = std::shared_ptr<const Page>(std::move(page));
    if (first_pass || !after.empty())
      Passes();
    else
      AfterPageRead();
  }

  // A pass over the page just read: parks on an empty page, else scores it.
  void Passes() {
    StartTimer(q_->timings_.waitTime);
    const Page& page = **page_;
    if (sevlog::V(9)) sevlog::Infof("last key: %s", sevlog::Untrusted(page.empty() ? std::string() : page.back().kv.key));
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
    BuildPage(page.back().kv.key, /*first_pass=*/false);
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
        if (!q_->inflight_.insert(c.key).second) continue;  // a local peer is moving it
      }
      TaskPtr t = *task;
      std::string cid = reserved.ClientID();
      // The answer carries the text as stored under the reserved key.
      std::string payload = new_value.empty() ? c.kv.value : new_value;
      q_->backend->MoveIfAsync(c.kv, reserved.StoreKey(), new_value,
                               [s = self(), i, t, cid, payload = std::move(payload)](Result<bool> moved) {
        bool ok = moved && *moved;
        const KeyValue& kv = s->cands_[i].kv;
        {
          std::lock_guard lk(s->q_->mu_);
          s->q_->inflight_.erase(kv.key);
          // Moved: gone from the ready range after its last write. Lost: gone or rewritten
          // since; a newer write comes back through the watch.
          s->q_->index_.Remove(kv.key, kv.mod_revision + (ok ? 1 : 0));
        }
        if (!ok) {
          s->TryFrom(i + 1);
          return;
        }
        if (sevlog::V(9)) sevlog::Info("returning task");
        s->Finish(TaskAndID{{t, cid}, payload});
      });
      return;
    }
    Finish(nothing());
  }

  cent_common::QueueQuery query_;
  std::vector<ScoredTask> cands_;
  Result<std::shared_ptr<const Page>> page_;
};

HTTPQueue::CancelCall QueueCore::QueryAsync(const cent_common::QueueQuery& q, TaskCallback done) {
  auto op = std::make_shared<QueryOp>(shared_from_this(), q, std::move(done));
  op->Start();
  return WaitOp::Canceller(op);
}


// A new or rewritten ready key wakes, oldest first, as many waiting queries for which its
// task is a candidate as there are such keys free; a waiting query for which no new task is
// a candidate is woken too, to answer as a woken query does (nothing, or its next wait) --
// it reads nothing from the store for that. A key whose value the index does not hold counts
// as a candidate for every query.
void QueueCore::wakeQueriesLocked(const std::vector<std::string>& fresh, std::vector<std::shared_ptr<WaitOp>>& out) {
  if (parked_queries_.empty() || fresh.empty()) return;
  struct Fresh {
    const ReadyIndex::Entry* e;
    bool free;
  };
  std::vector<Fresh> tasks;
  size_t budget = 0;
  for (auto& k : fresh) {
    auto* e = index_.Find(k);
    if (!e) continue;
    index_.Decode(*e);
    bool free = !inflight_.count(k);
    budget += free ? 1 : 0;
    tasks.push_back({e, free});
  }
  for (auto it = parked_queries_.begin(); it != parked_queries_.end();) {
    auto* op = static_cast<QueryOp*>(it->get());
    bool suits = false;
    for (auto& f : tasks) {
      if (!f.e->has_value) {
        suits = true;
        break;
      }
      if (candidateFor(*f.e, op->query())) {
        suits = true;
        break;
      }
    }
    if (suits) {
      if (budget == 0) {
        ++it;
        continue;
      }
      --budget;
    }
    auto op_ptr = *it;
    ++it;
    op_ptr->UnlistLocked();
    out.push_back(std::move(op_ptr));
  }
}

}  // namespace kovaqueue
