// Installs the authentication services process-wide: the root-token authenticator first in
// the chain, and the chain and the permission check behind the authentication and
// authorization wrappers. The client-certificate authenticators that server TLS set-ups make
// join the chain after it through appUtils::AppendClientCertAuthenticatorsToChain.
#pragma once

namespace auth::authentication {

// Idempotent.
void InstallAuthServices();

}  // namespace auth::authentication
