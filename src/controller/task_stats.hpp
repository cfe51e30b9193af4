// Task statistics: how long node replies wait in the controller's queue and how long their
// handling takes, per reply type. Every 50 samples of a type the figures of that type are
// computed anew from those samples. In memory only; empty at every start.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cent_common/tasks.hpp"
#include "platform/gotime/gotime.hpp"
#include "platform/reflect/reflect.hpp"

namespace controller {

// One sample: Unix seconds.
struct stat {
  int64_t queueTime = 0;  // the reply's creation (its header Timestamp)
  int64_t workTime = 0;   // a worker reserved it
  int64_t endTime = 0;    // its handling ended
};

// The figures of one reply type, in whole seconds.
struct TaskStats {
  std::string Type;
  int64_t AverageQueueTime = 0;
  int64_t MinQueueTime = 999999;
  int64_t MaxQueueTime = 0;
  int64_t AverageProcessingTime = 0;
  int64_t MinProcessingTime = 999999;
  int64_t MaxProcessingTime = 0;
  int64_t AverageTotalTime = 0;
  int64_t NumSamples = 0;
};

// The reply type's name for the statistics: the record name of the eleven node replies
// that workers handle, "" for any other record.
std::string TaskTypeName(const cent_common::Task& reply);

class QueueCounter {
 public:
  // Runs a computation on a task of its own; by default the computation runs at once on the
  // caller's task (after the sample lock is released). The controller passes its shared pool.
  using Executor = std::function<void(std::function<void()>)>;
  static constexpr size_t kBatch = 50;

  QueueCounter() = default;
  void SetExecutor(Executor exec);

  // Records one handled reply: reserved at start, handled until end.
  void TaskTime(const cent_common::Task& reply, platform::Time start, platform::Time end);
  // Computes the figures of a type from the samples collected since its last computation.
  void calculateCummulitiveStats(const std::string& type);
  // A copy of the figures of every type computed so far.
  std::map<std::string, TaskStats> GetStats() const;

 private:
  mutable std::mutex execMutex;
  Executor exec;

  std::mutex statsMutex;
  std::map<std::string, std::vector<stat>> stats;
  mutable std::mutex cummulutiveMutex;
  std::map<std::string, TaskStats> cummulutive;
};

// The process-wide collector.
QueueCounter& counter();

}  // namespace controller

KOVA_DECLARE_TYPE(controller::TaskStats);
