// Installs the authentication services process-wide: the root-token authenticator first in
// the chain, the chain and the permission check behind the authentication and authorization
// wrappers, and the chain as the taker of the client-certificate authenticators that server
// TLS set-ups make.
#pragma once

namespace auth::authentication {

// Idempotent.
void InstallAuthServices();

}  // namespace auth::authentication
