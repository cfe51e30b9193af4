// The store's own history of the instance records: a watch over "instances/" from the revision
// after the one current when it is made, so that every state an instance passed through is
// seen in order, however briefly it lasted (polling the current record misses fast changes).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cent_common/records.hpp"
#include "controller/instance_keys.hpp"
#include "platform/etcd/client.hpp"
#include "platform/gob/gob.hpp"

namespace controllertest {

class StoreHistory {
 public:
  // One change of a key: its record, or a removal (`removed`, empty record).
  struct Change {
    int64_t revision = 0;
    bool removed = false;
    cent_common::Instance record;
  };

  explicit StoreHistory(platform::etcd::Client& client) {
    platform::etcd::RangeRequest probe;
    probe.key = "instances/";
    probe.keys_only = true;
    probe.count_only = true;
    auto now = client.Range(probe, platform::etcd::CallOptions::WithTimeout(platform::Duration(
                                       10 * platform::Duration::Second)));
    if (!now) throw std::runtime_error("store history: " + now.error().text());
    platform::etcd::WatchOptions o;
    o.range_end = platform::etcd::PrefixRangeEnd("instances/");
    o.start_revision = now->header.revision + 1;
    // Runs on the client's watch thread: only records what came.
    o.on_response = [this](platform::etcd::WatchResponse& r) {
      std::lock_guard lk(mu_);
      for (auto& e : r.events) {
        Raw raw{e.kv.mod_revision, e.type == platform::etcd::Event::Type::kDelete, e.kv.value};
        changes_[e.kv.key].push_back(std::move(raw));
      }
    };
    watch_ = client.Watch("instances/", o);
  }
  ~StoreHistory() {
    if (watch_) watch_->Cancel();
  }

  std::vector<Change> Changes(const std::string& instanceID) {
    std::vector<Raw> raw;
    {
      std::lock_guard lk(mu_);
      raw = changes_[controller::InstanceKey(instanceID)];
    }
    std::vector<Change> out;
    for (auto& r : raw) {
      Change c{r.revision, r.removed, {}};
      if (!r.removed) (void)platform::gob::Decode(r.value, c.record);
      out.push_back(std::move(c));
    }
    return out;
  }

  // The states in order, a repeat of the same state written once, "gone" for a removal.
  std::vector<std::string> States(const std::string& instanceID) {
    std::vector<std::string> out;
    for (auto& c : Changes(instanceID)) {
      std::string s = c.removed ? "gone" : c.record.State;
      if (out.empty() || out.back() != s) out.push_back(s);
    }
    return out;
  }

  // Whether `want` appears in States in this order (other states may lie between).
  bool Passed(const std::string& instanceID, const std::vector<std::string>& want) {
    size_t i = 0;
    for (auto& s : States(instanceID))
      if (i < want.size() && s == want[i]) ++i;
    return i == want.size();
  }

  // The first record written in `state`, if any.
  std::optional<cent_common::Instance> First(const std::string& instanceID, const std::string& state) {
    for (auto& c : Changes(instanceID))
      if (!c.removed && c.record.State == state) return c.record;
    return std::nullopt;
  }

  // "Scheduling > Pulling > ..." for messages.
  std::string Text(const std::string& instanceID) {
    std::string t;
    for (auto& s : States(instanceID)) t += (t.empty() ? "" : " > ") + s;
    return t;
  }

 private:
  struct Raw {
    int64_t revision;
    bool removed;
    std::string value;
  };
  std::mutex mu_;
  std::map<std::string, std::vector<Raw>> changes_;
  std::shared_ptr<platform::etcd::Watcher> watch_;
};

}  // namespace controllertest
