#include "kovaqueue/backend.hpp"

#include "sevlog/sevlog.hpp"

namespace kovaqueue {

namespace {

// Runs one optimistic move, reading the key afresh after every conflict, as a transaction
// function that the store runs again until it commits or fails.
platform::Result<bool> move_loop(QueueEtcdBackend& b, const std::string& key, const std::string& new_key,
                                 const char* missing,
                                 const std::vector<std::string>& also_delete) {
  for (;;) {
    auto cur = b.GetKey(key);
    if (!cur) return std::unexpected(cur.error());
    if (!*cur || (*cur)->value.empty()) return platform::fail(missing);
    auto moved = b.MoveIf(**cur, new_key, "", also_delete);
    if (!moved) return std::unexpected(moved.error());
    if (*moved) return true;
  }
}

}  // namespace

platform::Status QueueEtcdBackend::MoveAndDelete(const std::string& key, const std::string& new_key,
                                                 const std::vector<std::string>& also_delete) {
  auto cur = GetKey(key);
  if (!cur) {
    sevlog::Errorf("Transactino failed %v", cur.error());
    return std::unexpected(cur.error());
  }
  if (!*cur) {
    sevlog::Errorf("No such key %s", sevlog::Untrusted(key));
    return {};
  }
  auto moved = move_loop(*this, key, new_key, "value not found", also_delete);
  if (!moved) return std::unexpected(moved.error());
  return {};
}

}  // namespace kovaqueue
