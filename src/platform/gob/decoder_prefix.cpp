// The gob decoder: reuse of the type definitions that open a fresh stream (see Prefix).
#include <cstring>

#include "platform/gob/decoder_state.hpp"

namespace platform::gob {

std::vector<std::shared_ptr<const Prefix>>& Decoder::State::prefixes() {
  thread_local std::vector<std::shared_ptr<const Prefix>> kept;
  return kept;
}

bool Decoder::State::reuse_prefix(const r::TypeInfo& root, bool in_interface, int64_t& id) {
  for (const auto& k : prefixes()) {
    size_t n = k->bytes.size();
    // The definitions must lie within what is left, and the message they end in too (a cut
    // stream is parsed afresh, to fail as it would).
    if (k->root != &root || k->in_interface != in_interface || n > size - pos ||
        (in_interface && (k->crossed ? k->end_off > size - pos : n > end - pos)) ||
        std::memcmp(k->bytes.data(), data + pos, n) != 0)
      continue;
    wt = k->wt;
    wf = k->wf;
    plans = k->plans;
    engines = k->engines;
    prefix = k;
    if (!in_interface) {
      pos = end = pos + n;
    } else {
      id = k->id;
      if (k->crossed) end = pos + k->end_off;
      pos += n;
    }
    return true;
  }
  return false;
}

void Decoder::State::keep_prefix(const r::TypeInfo& root, bool in_interface, int64_t id, size_t start,
                                 size_t stop, bool crossed) {
  size_t n = stop - start;
  if (n > kMaxPrefixBytes) return;
  auto k = std::make_shared<Prefix>();
  k->root = &root;
  k->in_interface = in_interface;
  k->id = id;
  k->crossed = crossed;
  k->end_off = end - start;
  k->bytes.assign(reinterpret_cast<const char*>(data + start), n);
  const char* from = reinterpret_cast<const char*>(data + start);
  auto rebase = [&](std::string_view& v) {
    if (v.empty()) return true;
    if (v.data() < from || v.data() + v.size() > from + n) return false;
    v = std::string_view(k->bytes.data() + (v.data() - from), v.size());
    return true;
  };
  k->wt = wt;
  k->wf = wf;
  for (auto& w : k->wt)
    if (!rebase(w.name)) return;
  for (auto& f : k->wf)
    if (!rebase(f.name)) return;
  k->plans = plans;
  k->engines = engines;
  auto& kept = prefixes();
  if (kept.size() >= kPrefixesKept) kept.erase(kept.begin());
  kept.push_back(std::move(k));
}

}  // namespace platform::gob
