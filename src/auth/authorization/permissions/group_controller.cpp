#include <algorithm>
#include <cctype>

#include "auth/authorization/permissions/permissions.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "sevlog/sevlog.hpp"

namespace auth::authorization::permissions {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

}  // namespace

GroupController::GroupController(std::shared_ptr<backend::Backend> b) : backend(std::move(b)) {}

GroupController::~GroupController() {
  std::shared_ptr<platform::Channel<cent_common::DBEvent>> ev;
  {
    std::lock_guard lk(mu_);
    ev = events_;
  }
  if (ev) ev->Close();
  if (listener_.joinable()) listener_.join();
}

std::shared_ptr<GroupController> NewGroupController(std::shared_ptr<backend::Backend> backend) {
  auto gc = std::make_shared<GroupController>(std::move(backend));
  (void)gc->LoadCache();
  gc->StartListener();
  return gc;
}

platform::Status GroupController::LoadCache() {
  // One load at a time, each publishing what it read: a load that read before a write cannot
  // publish after the load that read after it.
  std::lock_guard load(loadMu_);
  sevlog::Info("Setting groups cache");
  auto list = backend->List();
  if (!list) return platform::fail(list.error());
  auto m = std::make_shared<std::map<std::string, Group>>();
  for (auto& g : *list) (*m)[g.Name] = g;
  sevlog::V(2).Info("len set: ", int64_t(m->size()));
  std::lock_guard lk(mu_);
  cache = std::move(m);
  return {};
}

void GroupController::reloadAfterWrite() {
  // The cache is loaded again at once rather than dropped: without it every checked request
  // reads the store for each of its user's groups until a change event comes, and a store
  // that reports no change inside a group (the file store sees only groups made or removed)
  // sends none. When the load fails the cache is dropped, so lookups read the store.
  if (LoadCache()) return;
  std::lock_guard lk(mu_);
  cache.reset();
}

void GroupController::StartListener() {
  std::lock_guard lk(mu_);
  if (events_ || listener_.joinable()) return;
  sevlog::Info("watching for backend changes");
  events_ = backend->Watch();
  if (!events_) return;  // no change stream: only this process's own writes drop the cache
  listener_ = std::thread([this, ev = events_] {
    while (auto e = ev->Recv()) {
      std::string value;
      if (e->Value.is<std::string>()) value = e->Value.as<std::string>();
      sevlog::Info("Auth Groups change detected: ", value);
      (void)LoadCache();
      ++reloads_;
    }
  });
}

uint64_t GroupController::Reloads() const { return reloads_.load(); }

platform::Result<std::vector<Group>> GroupController::List() {
  std::shared_ptr<const std::map<std::string, Group>> c;
  {
    std::shared_lock lk(mu_);
    c = cache;
  }
  if (c) {
    sevlog::V(2).Info("Getting Auth Groups list from local cache");
    std::vector<Group> out;
    for (auto& [_, g] : *c) out.push_back(g);
    return out;
  }
  return backend->List();
}

platform::Result<std::optional<Group>> GroupController::Get(const std::string& name) {
  std::string n = lower(name);
  std::shared_ptr<const std::map<std::string, Group>> c;
  {
    std::shared_lock lk(mu_);
    c = cache;
  }
  if (c) {
    auto it = c->find(n);
    if (it != c->end()) {
      sevlog::V(2).Info("Getting Auth Group: ", n, " from local cache");
      return std::optional<Group>(it->second);
    }
  }
  return backend->Get(n);
}

platform::Result<bool> GroupController::GroupHolds(const std::string& name, const std::string& permission) {
  std::string n = lower(name);
  {
    // The cache map is immutable once published: reading it under the shared lock needs no
    // reference of our own.
    std::shared_lock lk(mu_);
    if (cache) {
      auto it = cache->find(n);
      if (it != cache->end()) {
        sevlog::V(2).Info("Getting Auth Group: ", n, " from local cache");
        return it->second.HasPermissionName(permission);
      }
    }
  }
  auto g = backend->Get(n);
  if (!g) return platform::fail(g.error());
  return *g && (*g)->HasPermissionName(permission);
}

platform::Status GroupController::Set(Group group) {
  group.Name = lower(trim(group.Name));
  if (group.Name.empty()) return platform::fail(kPermissionsError, "Can't create a group with empty name");
  auto st = backend->Set(group);
  reloadAfterWrite();
  return st;
}

platform::Status GroupController::Delete(const std::string& name) {
  if (name.empty()) return platform::fail(kPermissionsError, "Group name is empty");
  auto st = backend->Delete(lower(name));
  reloadAfterWrite();
  return st;
}

}  // namespace auth::authorization::permissions
