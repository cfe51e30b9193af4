/*
 * Keeps permission groups in a key-value store as a series of versions, one key per write, such as
 * permissionGroups/admins/ followed by a stamp. Set adds a key and hands the trimming of old ones
 * to a pool; Get sorts a group's keys and reads the last, and List derives the names from the keys
 * and calls Get for each. This relies on stamps that grow and have equal digit counts, so that
 * text order is age order.
 */
#include <algorithm>
#include <chrono>

#include "auth/authorization/permissions/backends/backends.hpp"
#include "auth/credentials.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "sevlog/sevlog.hpp"

namespace auth::authorization::permissions::backends {

namespace {
const std::string kPrefix = "permissionGroups/";

std::string joinKeys(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (size_t i = 0; i < keys.size(); ++i) out += (i ? " " : "") + keys[i];
  return out + "]";
}
}  // namespace

// Strictly increasing within the process even if the clock stands still or steps back: with last
// at 100 and a clock reading of 90, it returns 101.
int64_t NextVersionStamp() {
  static std::mutex mu;
  static int64_t last = 0;
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  std::lock_guard lk(mu);
  last = std::max(now, last + 1);
  return last;
}

// Queued prunes hold a raw this, so the pool stops before the members go away.
DBBackend::~DBBackend() { pool_.Stop(); }

platform::Result<std::vector<Group>> DBBackend::List() {
  auto keys = db->GetKeysWithPrefix(kPrefix);
  if (!keys) return platform::fail(keys.error());
  sevlog::V(6).Info("keys: ", joinKeys(*keys));
  std::sort(keys->begin(), keys->end());
  std::vector<std::string> names;
  for (auto& k : *keys) {
    // permissionGroups/admins/17 becomes permissionGroups/admins here and admins below; sorting
    // puts a group's versions side by side, so comparing with the last name drops duplicates.
    std::string n = k.substr(0, k.rfind('/'));
    if (n.rfind(kPrefix, 0) == 0) n = n.substr(kPrefix.size());
    if (names.empty() || names.back() != n) names.push_back(n);
  }
  std::vector<Group> out;
  for (auto& n : names) {
    if (!auth::IsSinglePathElement(n)) continue;
    auto g = Get(n);
    if (!g) return platform::fail(g.error());
    if (!*g) {
      sevlog::Warningf("Could not find group named '%s'. Skipping", n);
      continue;
    }
    out.push_back(std::move(**g));
  }
  return out;
}

platform::Result<std::optional<Group>> DBBackend::Get(const std::string& name) {
  if (!auth::IsSinglePathElement(name)) return std::optional<Group>();
  // The closing slash keeps admin from also matching the keys of admins.
  auto keys = db->GetKeysWithPrefix(kPrefix + name + "/");
  if (!keys) return platform::fail(keys.error());
  if (keys->empty()) return std::optional<Group>();
  std::sort(keys->begin(), keys->end());
  Group g;
  auto found = db->Get(keys->back(), g);
  if (!found) return platform::fail(found.error());
  if (!*found) return std::optional<Group>();
  return std::optional<Group>(std::move(g));
}

platform::Status DBBackend::Set(const Group& group) {
  if (!auth::IsSinglePathElement(group.Name)) return platform::fail(backend::InvalidGroupName(group.Name));
  std::string key = platform::Sprintf("%s%s/%v", kPrefix, group.Name, NextVersionStamp());
  if (auto st = db->Set(key, group); !st) return st;
  // The task may run after Set has returned, so it takes its own copy of the name.
  std::string name = group.Name;
  pool_.Submit([this, name] { prune(name); });
  return {};
}

void DBBackend::prune(const std::string& name) {
  auto keys = db->GetKeysWithPrefix(kPrefix + name + "/");
  if (!keys) {
    sevlog::Errorf("Silently ignoring error while deleting oldest group %s: %s", name, keys.error().text());
    return;
  }
  if (keys->size() <= kMaxGroupVersions) return;
  std::sort(keys->begin(), keys->end());
  // With 5 keys and a limit of 3, i takes 0 and 1, the two oldest.
  for (size_t i = 0; i + kMaxGroupVersions < keys->size(); ++i) {
    if (auto st = db->Remove((*keys)[i]); !st) {
      sevlog::Errorf("Silently ignoring error while deleting oldest group %s: %s", (*keys)[i], st.error().text());
      return;
    }
  }
}

platform::Status DBBackend::Delete(const std::string& name) {
  if (!auth::IsSinglePathElement(name)) return platform::fail(backend::InvalidGroupName(name));
  auto keys = db->GetKeysWithPrefix(kPrefix + name + "/");
  if (!keys) return platform::fail(keys.error());
  // A group without keys falls through to success, so deleting a missing group is no error.
  for (auto& k : *keys) {
    if (auto st = db->Remove(k); !st) {
      sevlog::Errorf("Error while removing key %s: %s", k, st.error().text());
      return st;
    }
  }
  return {};
}

std::shared_ptr<platform::Channel<cent_common::DBEvent>> DBBackend::Watch() { return db->Watch(kPrefix); }

}  // namespace auth::authorization::permissions::backends
