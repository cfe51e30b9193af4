/*
 * Turns the times of handled replies into minimum, maximum and average durations per reply type.
 * TaskTime files a sample under the type's name and, at each full batch, passes a computation to
 * the executor or runs it in place. The computation takes the collected samples away and replaces
 * that type's published figures, which GetStats copies out. Samples, figures and executor have a
 * mutex each, and no two of them are held together.
 */
#include "controller/task_stats.hpp"

#include <array>

KOVA_DEFINE_RECORD(controller::TaskStats, "TaskStats",
                   KOVA_FIELD(Type, "type"),
                   KOVA_FIELD(AverageQueueTime, "average_queue_time"),
                   KOVA_FIELD(MinQueueTime, "min_queue_time"),
                   KOVA_FIELD(MaxQueueTime, "max_queue_time"),
                   KOVA_FIELD(AverageProcessingTime, "average_processing_time"),
                   KOVA_FIELD(MinProcessingTime, "min_processing_time"),
                   KOVA_FIELD(MaxProcessingTime, "max_processing_time"),
                   KOVA_FIELD(AverageTotalTime, "average_total_time"),
                   KOVA_FIELD(NumSamples, "num_samples"));

namespace controller {

std::string TaskTypeName(const cent_common::Task& reply) {
  static constexpr std::array<std::string_view, 11> kNames = {
      "SaveImageResponse", "TerminateVmResponse", "NodeConfigResponse",   "PKGInstallResponse",
      "SaveImageProgress", "NodeStatusUpdate",    "PullTemplateResponse", "NodeUnregister",
      "StatusUpdate",      "StartVmResponse",     "RequestProgressUpdate"};
  // A record whose name is not in the table yields "", so TaskTime collects such replies together
  // under that one key.
  std::string_view name = reply.dynamic_type().name;
  for (auto n : kNames)
    if (n == name) return std::string(n);
  return std::string();
}

void QueueCounter::SetExecutor(Executor e) {
  std::lock_guard lock(execMutex);
  exec = std::move(e);
}

void QueueCounter::TaskTime(const cent_common::Task& reply, platform::Time start, platform::Time end) {
  std::string type = TaskTypeName(reply);
  stat s{reply.GetTimestamp(), start.UnixSec(), end.UnixSec()};
  bool compute = false;
  {
    std::lock_guard lock(statsMutex);
    auto& list = stats[type];
    list.push_back(s);
    // The 50th sample gives 50 % 50 == 0 and starts a computation. If the list has not been taken
    // by then, samples 51 to 99 start none and the 100th starts another.
    compute = list.size() % kBatch == 0;
  }
  if (!compute) return;
  Executor e;
  {
    // The executor is copied so that it is called without the lock; a job run in place would
    // otherwise hold up SetExecutor.
    std::lock_guard lock(execMutex);
    e = exec;
  }
  auto job = [this, type] { calculateCummulitiveStats(type); };
  if (e)
    e(job);
  else
    job();
}

void QueueCounter::calculateCummulitiveStats(const std::string& type) {
  std::vector<stat> samples;
  {
    std::lock_guard lock(statsMutex);
    auto it = stats.find(type);
    // The swap leaves an empty list behind, so the next batch counts from zero and the arithmetic
    // below does not block TaskTime.
    if (it != stats.end()) samples.swap(it->second);
  }
  // A computation that finds no samples (a second one started before the first took the
  // list) keeps the figures of the last computation: there is nothing to average.
  if (samples.empty()) return;

  TaskStats t;
  t.Type = type;
  int64_t queueSum = 0, processingSum = 0, totalSum = 0;
  for (const auto& s : samples) {
    int64_t queue = s.workTime - s.queueTime;
    int64_t processing = s.endTime - s.workTime;
    int64_t total = s.endTime - s.queueTime;
    queueSum += queue;
    processingSum += processing;
    totalSum += total;
    if (queue < t.MinQueueTime) t.MinQueueTime = queue;
    if (queue > t.MaxQueueTime) t.MaxQueueTime = queue;
    if (processing < t.MinProcessingTime) t.MinProcessingTime = processing;
    if (processing > t.MaxProcessingTime) t.MaxProcessingTime = processing;
  }
  double n = double(samples.size());
  t.NumSamples = int64_t(samples.size());
  // For example, a sum of 149 over 50 samples is 2.98 and is stored as 2.
  t.AverageQueueTime = int64_t(double(queueSum) / n);  // truncated toward zero
  t.AverageProcessingTime = int64_t(double(processingSum) / n);
  t.AverageTotalTime = int64_t(double(totalSum) / n);

  std::lock_guard lock(cummulutiveMutex);
  cummulutive[type] = std::move(t);
}

std::map<std::string, TaskStats> QueueCounter::GetStats() const {
  std::lock_guard lock(cummulutiveMutex);
  return cummulutive;
}

QueueCounter& counter() {
  static QueueCounter* c = new QueueCounter();  // lives for the whole process
  return *c;
}

}  // namespace controller
