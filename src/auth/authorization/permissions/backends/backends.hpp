// Group stores: versioned records in the key-value store (controller) or versioned JSON files
// (built-in registry). Each write adds a version named by the current Unix time in
// nanoseconds; the newest version is current; old versions beyond 20 are pruned.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/authorization/permissions/backend/backend.hpp"
#include "platform/httpserver/pool.hpp"

namespace auth::authorization::permissions::backends {

using backend::Group;

inline constexpr size_t kMaxGroupVersions = 20;

// Unique, increasing version stamps (Unix nanoseconds) for one process.
int64_t NextVersionStamp();

// "permissionGroups/<name>/<unix nanoseconds>", values in the record encoding.
class DBBackend : public backend::Backend {
 public:
  explicit DBBackend(std::shared_ptr<cent_common::DAO> db) : db(std::move(db)) {}
  ~DBBackend() override;
  platform::Status Delete(const std::string& name) override;
  platform::Result<std::optional<Group>> Get(const std::string& name) override;
  platform::Result<std::vector<Group>> List() override;
  platform::Status Set(const Group& group) override;
  std::shared_ptr<platform::Channel<cent_common::DBEvent>> Watch() override;
  // Waits until the pruning started by earlier writes has run (tests).
  void WaitPruned() { pool_.Drain(); }

 private:
  void prune(const std::string& name);
  std::shared_ptr<cent_common::DAO> db;
  // One pruning task at a time, in write order.
  platform::httpserver::ElasticPool pool_{1, std::chrono::seconds(5)};
};

// <base>/<name>/<unix nanoseconds> holding {"name":...,"permissions":[...]}; directories 0700,
// files 0600.
class FileBackend : public backend::Backend {
 public:
  explicit FileBackend(std::string basePath) : basePath(std::move(basePath)) {}
  ~FileBackend() override;
  platform::Status Delete(const std::string& name) override;
  platform::Result<std::optional<Group>> Get(const std::string& name) override;
  platform::Result<std::vector<Group>> List() override;
  platform::Status Set(const Group& group) override;
  // Changes of the base directory itself (groups created or removed), from inotify.
  std::shared_ptr<platform::Channel<cent_common::DBEvent>> Watch() override;
  void WaitPruned() { pool_.Drain(); }

 private:
  void prune(const std::string& dir);
  std::string basePath;
  platform::httpserver::ElasticPool pool_{1, std::chrono::seconds(5)};
  std::mutex watchMu_;
  std::vector<std::thread> watchers_;
  std::vector<std::shared_ptr<platform::Channel<cent_common::DBEvent>>> channels_;
  std::atomic<bool> stop_{false};
};

}  // namespace auth::authorization::permissions::backends
