// The worker loops and the dispatch of node replies by record type.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "controller/controller.hpp"
#include "controller/task_stats.hpp"
#include "kovaqueue/queue.hpp"
#include "sevlog/sevlog.hpp"

namespace controller {

using cent_common::Task;

namespace {

// One row of the dispatch table: every reply type the controller handles has one, with its
// handler, for example
//   [](Controller& c, const Task& t) { return c.processStartVMResponse(As<cent_common::StartVmResponse>(t)); }
// (a handler without failure result calls it and returns platform::ok()). A type without a row
// is logged as unknown and removed from the queue.
struct TaskRoute {
  std::string_view type;  // record name
  // The detail line(s) written before the handler runs.
  void (*detail)(const Task& task);
  // Whether a failure of the handler leaves the reply reserved for a later retry; for the
  // other types the reply is marked done whatever the handler returns.
  bool reportsFailure;
  Status (*handler)(Controller& c, const Task& task);
};

template <class R>
const R& As(const Task& t) {
  return static_cast<const R&>(t);
}

void Detail8(const Task& t, std::string_view head) {
  if (sevlog::V(8)) sevlog::Info(head, t.GetRequestId());
}

const TaskRoute kRoutes[] = {
    {"StatusUpdate", [](const Task& t) { Detail8(t, "StatusUpdate: "); }, false,
     [](Controller& c, const Task& t) {
       c.processStatusUpdate(As<cent_common::StatusUpdate>(t));
       return platform::ok();
     }},
    {"StartVmResponse", [](const Task& t) { Detail8(t, "StartVmResponse: "); }, true,
     [](Controller& c, const Task& t) { return c.processStartVMResponse(As<cent_common::StartVmResponse>(t)); }},
    {"TerminateVmResponse", [](const Task& t) { Detail8(t, "TerminateVmResponse: "); }, true,
     [](Controller& c, const Task& t) {
       return c.processTerminateVMResponse(As<cent_common::TerminateVmResponse>(t));
     }},
    {"NodeStatusUpdate", [](const Task& t) { Detail8(t, "NodeStatusUpdate: "); }, false,
     [](Controller& c, const Task& t) {
       c.processNodeStatus(As<cent_common::NodeStatusUpdate>(t));
       return platform::ok();
     }},
    {"PullTemplateResponse",
     [](const Task& t) {
       const auto& r = As<cent_common::PullTemplateResponse>(t);
       if (sevlog::V(2)) sevlog::Info("Pull template request ", r.RequestId, "returned with status", r.RequestStatus);
     },
     false,
     [](Controller& c, const Task& t) {
       c.processDistributeTaskUpdate(As<cent_common::PullTemplateResponse>(t));
       return platform::ok();
     }},
    {"NodeUnregister", [](const Task& t) { Detail8(t, "NodeUnregister: "); }, true,
     [](Controller& c, const Task& t) { return c.processUnregisterNode(As<cent_common::NodeUnregister>(t)); }},
    {"RequestProgressUpdate", [](const Task& t) { Detail8(t, "RequstProgressUpdate: "); }, true,
     [](Controller& c, const Task& t) {
       return c.processProgressUpdate(As<cent_common::RequestProgressUpdate>(t));
     }},
    {"NodeConfigResponse", [](const Task& t) { Detail8(t, "NodeConfigResponse: "); }, true,
     [](Controller& c, const Task& t) { return c.processNodeConfigRespose(As<cent_common::NodeConfigResponse>(t)); }},
    {"PKGInstallResponse", [](const Task& t) { Detail8(t, "PKGInstallResponse: "); }, true,
     [](Controller& c, const Task& t) { return c.processNodeUpgradeResponse(As<cent_common::PKGInstallResponse>(t)); }},
    {"SaveImageResponse",
     [](const Task& t) {
       sevlog::Info("SaveImageResponse: ", t.GetRequestId());
       Detail8(t, "SaveImageResponse: ");
     },
     true,
     [](Controller& c, const Task& t) { return c.processSaveImageResponse(As<cent_common::SaveImageResponse>(t)); }},
    {"SaveImageProgress", [](const Task& t) { Detail8(t, "SaveImageProgress: "); }, true,
     [](Controller& c, const Task& t) { return c.processSaveImageProgress(As<cent_common::SaveImageProgress>(t)); }},
};

const TaskRoute* FindRoute(std::string_view type) {
  for (const auto& r : kRoutes)
    if (r.type == type) return &r;
  return nullptr;
}

}  // namespace

thread_local Controller::ReplyInHand* Controller::replyInHand_ = nullptr;

void Controller::markReplyDoneIn(cent_common::InstanceTxn& txn) {
  if (replyInHand_ && !replyInHand_->doneKey.empty()) txn.Delete(replyInHand_->doneKey);
}

void Controller::markReplyDoneIn(cent_common::RecordUpdate& update) {
  if (replyInHand_ && !replyInHand_->doneKey.empty()) update.Deletes.push_back(replyInHand_->doneKey);
}

void Controller::replyCommitted(const Result<bool>& wrote) {
  if (replyInHand_ && !replyInHand_->doneKey.empty() && wrote && *wrote) replyInHand_->done = true;
}

Status Controller::dispatch(const Task& task) {
  std::string_view type = task.dynamic_type().name;
  const TaskRoute* route = FindRoute(type);
  TaskHandler override;
  {
    std::lock_guard lock(mu_);
    if (auto it = overrides_.find(type); it != overrides_.end()) override = it->second;
  }
  if (route && (override || route->handler)) {
    route->detail(task);
    Status s = override ? override(task) : route->handler(*this, task);
    if (!route->reportsFailure) return platform::ok();
    return s;
  }
  if (override) return override(task);  // a test's handler of a type outside the table
  // The last row: no handler. Logged and marked done, so it is never offered again.
  sevlog::Infof("Unkown task: %v", TaskText(task));
  return platform::ok();
}

void Controller::workerLoop(int) {
  pthread_setname_np(pthread_self(), "worker");
  auto queue = queueManager ? queueManager->GetQueue("controller") : nullptr;
  if (!queue) {
    sevlog::Error("Worker cannot get the queue \"controller\"");
    return;
  }
  // A queue that cannot reserve without waiting is only reserved from under the lock.
  auto* now = dynamic_cast<kovaqueue::ReservesNow*>(queue.get());
  // The record this worker moves (or has moved) while it handles the one before, and when
  // that move began (its reservation runs from then).
  std::future<Result<cent_common::QueuedTask>> ahead;
  platform::Time aheadAt;
  while (true) {
    bool stopping;
    {
      std::lock_guard lock(mu_);
      stopping = stop_;
    }
    if (stopping) {
      giveBack(*queue, ahead);
      return;
    }
    // A record that can be taken at once is taken without the reserve lock, so that workers
    // with work to do never queue behind one that waits. A move lost to another controller
    // goes on with the next ready record inside the queue. Only a worker that finds nothing
    // takes the lock and waits: at most one worker waits in the queue at any time. After a
    // failed reserve the workers go through the lock (and its pause) until one succeeds.
    Result<cent_common::QueuedTask> r = cent_common::QueuedTask{};
    platform::Time reservedAt = platform::Time::Now();
    if (ahead.valid()) {
      r = ahead.get();
      reservedAt = aheadAt;
      if (r && r->task) ++repliesTakenAhead_;
      if (!r) {
        sevlog::Error(r.error());
        reserveFailing_ = true;
      } else if (r->task && platform::Time::Now().Sub(aheadAt).ns > ReserveTimeout.ns / 2) {
        // The record before took most of this one's reservation: it goes back to its place
        // in the queue rather than being handled close to (or past) the end of it, when the
        // sweep may hand it to another worker.
        if (auto back = queue->Release(r->id); !back) sevlog::Error(back.error());
        continue;
      }
    } else if (now && !reserveFailing_) {
      r = now->ReserveNow(cent_common::ReserveRequest{ReserveTimeout});
      if (!r) {
        sevlog::Error(r.error());
        reserveFailing_ = true;
      }
    }
    if (!r || !r->task) {
      // One worker waits in the queue, holding the lock; the others do not queue behind it
      // (they would then reserve one after the other, each move under the lock, while
      // replies pile up): they sleep until its wait ends, and then look again without the
      // lock, since a wait that ends often means replies are coming in.
      uint64_t seen;
      {
        std::lock_guard w(mu_);
        seen = waitsEnded_;
      }
      std::unique_lock lock(controllerQueueReserveLock, std::try_to_lock);
      if (!lock.owns_lock()) {
        std::unique_lock w(mu_);
        cv_.wait(w, [&] { return stop_ || waitsEnded_ != seen; });
        if (stop_) return;
        continue;
      }
      {
        std::lock_guard stopping(mu_);
        if (stop_) return;
      }
      // After failed reserves (the store is failing) the next one waits, longer after each
      // failure in a row, whichever worker made it; the pause is taken under the reserve
      // lock, so the workers together make at most one attempt per pause.
      if (reserveBackoff_.ns != 0) {
        std::unique_lock pause(mu_);
        cv_.wait_for(pause, reserveBackoff_.chrono(), [&] { return stop_; });
        if (stop_) return;
      }
      reservedAt = platform::Time::Now();
      r = queue->Reserve(cent_common::ReserveRequest{ReserveTimeout});
      if (!r)
        reserveBackoff_ = reserveBackoff_.ns == 0 ? ReserveBackoffMin
                                                  : Duration(std::min(reserveBackoff_.ns * 2, ReserveBackoffMax.ns));
      else
        reserveBackoff_ = Duration{};
      reserveFailing_ = !r;
      // The wait's end wakes the workers that slept meanwhile, whatever it brought; after
      // the lock is released, so that a worker that found it held always sees an end after.
      lock.unlock();
      {
        std::lock_guard w(mu_);
        ++waitsEnded_;
      }
      cv_.notify_all();
    }
    if (!r) {
      sevlog::Error(r.error());
      continue;
    }
    if (!r->task) {
      if (sevlog::V(5)) sevlog::Info("No task");
      continue;
    }
    ++handling_;
    // Reserve-ahead: while more records are ready than workers are free to take them, this
    // worker moves its next record during this one's handling, so that the move's round trip
    // overlaps the handler's commit instead of following it. The next record is the queue's
    // next in order at the time of the move (as a free worker would take it), and it is
    // handled by this worker only, after this one.
    if (ReserveAhead && now && !reserveFailing_ &&
        now->ReadyUntaken() > size_t(std::max<int64_t>(0, numWorkers - handling_.load()))) {
      auto p = std::make_shared<std::promise<Result<cent_common::QueuedTask>>>();
      ahead = p->get_future();
      aheadAt = platform::Time::Now();
      now->ReserveNowAsync(cent_common::ReserveRequest{ReserveTimeout},
                           [p](Result<cent_common::QueuedTask> next) { p->set_value(std::move(next)); });
    }
    handle(*queue, *r, reservedAt);
    --handling_;
  }
}

void Controller::handle(cent_common::KovaQueue& queue, const cent_common::QueuedTask& r, platform::Time reservedAt) {
  platform::Time start = platform::Time::Now();
  if (sevlog::V(5)) sevlog::Info("Task: ", TaskText(*r.task));
  ReplyInHand hand;
  if (auto key = queue.DoneKey(r.id)) hand.doneKey = std::move(*key);
  replyInHand_ = &hand;
  Status handled = dispatch(*r.task);
  replyInHand_ = nullptr;
  platform::Time end = platform::Time::Now();
  // Past its reservation (counted from its move) the record may be handed to another worker meanwhile.
  if (end.Sub(reservedAt).ns > ReserveTimeout.ns)
    sevlog::Warningf("Handling %s took %v, longer than its reservation of %v", r.id, end.Sub(reservedAt), ReserveTimeout);
  Go([task = r.task, start, end] { counter().TaskTime(*task, start, end); });
  if (!handled) return;  // left reserved: the sweep returns it for another try
  // A reply whose handler committed it done is not marked again.
  if (!hand.done) finish(queue, r.id, reservedAt.Add(ReserveTimeout));
}

void Controller::giveBack(cent_common::KovaQueue& queue, std::future<Result<cent_common::QueuedTask>>& ahead) {
  if (!ahead.valid()) return;
  auto r = ahead.get();
  // Released, the record keeps its key, so it comes back in its place for the next taker.
  if (r && r->task)
    if (auto back = queue.Release(r->id); !back) sevlog::Error(back.error());
}

void Controller::finish(cent_common::KovaQueue& queue, const std::string& id, platform::Time until) {
  // Done deletes the reserved record, which is safe to repeat. One that fails (the store is
  // changing its leader, the connection broke) is tried again while the reservation lasts:
  // left reserved, the record would come back with the sweep a minute or more later and be
  // handled a second time, behind newer records of the same sender (an old node report
  // would then overwrite newer ones).
  for (int tries = 1;; ++tries) {
    auto done = queue.Done(id);
    if (done) return;
    if (platform::Time::Now().Sub(until).ns >= 0) {
      sevlog::Errorf("Done of %s failed %d times, left for the sweep: %v", id, tries, done.error());
      return;
    }
    std::unique_lock pause(mu_);
    if (cv_.wait_for(pause, kDoneRetryPause.chrono(), [&] { return stop_; })) return;
  }
}

}  // namespace controller
