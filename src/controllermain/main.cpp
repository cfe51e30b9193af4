// Entry point of the controller: the first parse of the command line (only the options
// registered at initialisation are known then), the options, then the start-up sequence.
#include "controllermain/lifecycle.hpp"
#include "controllermain/options.hpp"
#include "controllermain/startup.hpp"
#include "controllermain/version.hpp"
#include "platform/rlimit/rlimit.hpp"
#include "registry/backend/azurelogserver/backend.hpp"
#include "registry/backend/disk/disk.hpp"
#include "platform/flag/flag.hpp"

int main(int argc, char** argv) {
  controllermain::InstallStopSignals();
  (void)platform::RaiseOpenFileLimit();  // before anything opens descriptors, as Go programs do
  // The registry's storage options exist whether or not the registry runs here.
  registry::disk::RegisterFlags();
  // The store loader of this program builds the Data Lake store for the kind "azure".
  registry::backend::azurelogserver::Install();
  platform::flag::Parse(argc, argv);
  controllermain::DoInit(argc, argv);
  return controllermain::Main(controllermain::kVersion);
}
