/*
 * Asks registered authenticators in turn who a request comes from, stopping at the first
 * acceptance. Register fills a fixed array of slots and then publishes the new length; Names and
 * Authenticate read that length once and walk the slots below it without locking, which works
 * because slots below the length are not rewritten or removed.
 */
#include "auth/authentication/authenticator/authenticator.hpp"

#include <algorithm>

#include "cent_common/errors.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "sevlog/sevlog.hpp"
#include "utils/utils.hpp"

namespace auth::authentication::authenticator {

Manager& Manager::GetInstance() {
  static Manager* m = new Manager();  // lives until the process ends
  return *m;
}

void Manager::Register(std::shared_ptr<Authenticator> a) {
  if (!a) return;
  std::lock_guard lk(mu_);
  size_t n = count_.load(std::memory_order_relaxed);
  if (n == kCapacity) {
    sevlog::Error("authenticator list is full; not registering ", a->GetName());
    return;
  }
  slots_[n].store(a.get(), std::memory_order_relaxed);
  owned_.push_back(std::move(a));
  // The release store pairs with the readers' acquire loads: whoever sees n + 1 also sees slot n
  // filled. Storing the count first could expose a null pointer.
  count_.store(n + 1, std::memory_order_release);
}

std::vector<std::string> Manager::Names() const {
  std::vector<std::string> out;
  size_t n = count_.load(std::memory_order_acquire);
  for (size_t i = 0; i < n; ++i) out.push_back(slots_[i].load(std::memory_order_relaxed)->GetName());
  return out;
}

Outcome Manager::Authenticate(const platform::httpserver::Request& req, const std::vector<std::string>& skip) const {
  const size_t n = count_.load(std::memory_order_acquire);  // the snapshot
  if (n == 0)
    return Outcome::Refuse(platform::Error(cent_common::kConfigurationError, "No authentication methods configured"));
  // Refusals are kept as they come and joined into text only when nobody accepts.
  std::vector<std::pair<Authenticator*, platform::Error>> refusals;
  for (size_t i = 0; i < n; ++i) {
    Authenticator* a = slots_[i].load(std::memory_order_relaxed);
    // If skip covers the whole chain, the result is a refusal with no entries, not the
    // configuration error.
    if (!skip.empty() && std::find(skip.begin(), skip.end(), a->GetName()) != skip.end()) continue;
    Outcome o = a->Authenticate(req);
    if (o.ok && !o.err && o.user) return Outcome::Accept(std::move(*o.user));
    if (o.err) refusals.emplace_back(a, std::move(*o.err));
  }
  std::vector<platform::Error> errs;
  for (auto& [a, e] : refusals) errs.emplace_back(platform::Sprintf("%s: %s", a->GetName(), e.text()));
  return Outcome::Refuse(utils::NewMultiError(errs).ToError());
}

}  // namespace auth::authentication::authenticator
