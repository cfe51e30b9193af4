#include "auth/authentication/authenticator/authenticator.hpp"

#include <algorithm>

#include "cent_common/errors.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "utils/utils.hpp"

namespace auth::authentication::authenticator {

Manager& Manager::GetInstance() {
  static Manager* m = new Manager();  // lives until the process ends
  return *m;
}

void Manager::Register(std::shared_ptr<Authenticator> a) {
  std::lock_guard lk(mu_);
  list_.push_back(std::move(a));
}

std::vector<std::string> Manager::Names() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (auto& a : list_) out.push_back(a->GetName());
  return out;
}

Outcome Manager::Authenticate(const platform::httpserver::Request& req, const std::vector<std::string>& skip) const {
  std::vector<std::shared_ptr<Authenticator>> snapshot;
  {
    std::lock_guard lk(mu_);
    snapshot = list_;
  }
  if (snapshot.empty())
    return Outcome::Refuse(platform::Error(cent_common::kConfigurationError, "No authentication methods configured"));
  std::vector<platform::Error> errs;
  for (auto& a : snapshot) {
    std::string name = a->GetName();
    if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
    Outcome o = a->Authenticate(req);
    if (o.ok && !o.err && o.user) return Outcome::Accept(std::move(*o.user));
    if (o.err) errs.emplace_back(platform::Sprintf("%s: %s", name, o.err->text()));
  }
  return Outcome::Refuse(utils::NewMultiError(errs).ToError());
}

}  // namespace auth::authentication::authenticator
