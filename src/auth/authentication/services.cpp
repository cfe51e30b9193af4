/*
 * Connects the authenticator chain and the permission check to the middleware, once per process,
 * translating each chain outcome into the middleware's own form.
 */
#include "auth/authentication/services.hpp"

#include <mutex>

#include "auth/authentication/authenticator/authenticator.hpp"
#include "auth/authentication/authenticators/superUser/superUser.hpp"
#include "auth/authorization/permissions/permissions.hpp"
#include "middleware/handlers.hpp"

namespace auth::authentication {

void InstallAuthServices() {
  static std::once_flag once;
  std::call_once(once, [] {
    authenticators::superUser::RegisterInChain();
    middleware::AuthServices s;
    s.authenticate = [](middleware::Request& r) {
      middleware::AuthOutcome out;
      auto o = authenticator::GetInstance().Authenticate(r);
      // Acceptance needs all three: the ok flag, a user and no error. Any other mix becomes a
      // rejection, with an empty error if none was given.
      if (o.ok && o.user && !o.err) {
        out.accepted = true;
        // Must precede the next line, which moves the user away.
        out.user_text = auth::UserText(*o.user);
        out.user = std::move(*o.user);
      } else {
        out.error = o.err ? *o.err : platform::Error("");
      }
      return out;
    };
    s.check = [](middleware::Request& r) { return authorization::permissions::Check(r); };
    middleware::SetAuthServices(std::move(s));
  });
}

}  // namespace auth::authentication
