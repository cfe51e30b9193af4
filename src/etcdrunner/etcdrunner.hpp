// The store server of standalone mode. The controller cannot link etcd in, so it runs
// Debian's etcd binary as a supervised child process with the configured settings mapped one
// to one onto etcd's flags, and returns once the member serves clients (bounded wait).
//
// The child dies with the controller (parent-death signal, delivered when the supervising
// thread ends, and that thread lives as long as the child), runs in a process group of its
// own and ignores the hang-up signal, which the controller keeps for re-reading its ini file.
// Its output is copied to the controller's standard error.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.hpp"
#include "platform/gotime/gotime.hpp"

namespace etcdrunner {

// One parsed URL, kept with the text it was parsed from.
struct URL {
  std::string Scheme;
  std::string Host;  // host[:port]
  std::string Path;
  std::string Text;  // the text as given
  std::string String() const { return Text; }
};

// Parses a URL as Go's url.Parse does for the texts the options carry; the error reads
// `parse "TEXT": reason`.
platform::Result<URL> ParseURL(std::string_view text);

// A list of URLs.
struct URLs {
  std::vector<URL> list;
  // Splits the text at every comma (an empty piece is an empty URL) and parses every piece;
  // the first that does not parse ends Set with its error and leaves the list unchanged.
  platform::Status Set(std::string_view text);
  // The URLs joined by commas.
  std::string String() const;
};

// The settings of the embedded member: those of the server's own configuration that the
// controller sets, then the four URL lists.
struct ETCDServerConfig {
  std::string Name;
  std::string Dir;
  std::string InitialCluster;
  std::string InitialClusterToken;
  std::string ClusterState;
  std::string AutoCompactionMode;
  std::string AutoCompactionRetention;
  URLs LPUrls;  // peer listen URLs
  URLs LCUrls;  // client listen URLs
  URLs APUrls;  // advertised peer URLs
  URLs ACUrls;  // advertised client URLs

  // Path of the etcd binary.
  std::string EtcdBinary = "/usr/bin/etcd";
  // How long EmbeddedETCD waits for the member to serve clients.
  platform::Duration ReadyTimeout{60 * platform::Duration::Second};
};

// The etcd command line for the configuration (binary first).
std::vector<std::string> Args(const ETCDServerConfig& cfg);

// Starts the member and waits until it serves clients (a linearizable read answers), then
// prints "ev:  {}" on standard output. An early exit of the child (for example a port in
// use), a failed start of the binary or a member not ready within ReadyTimeout is a failed
// start: the child is stopped and the error returned.
platform::Status EmbeddedETCD(const ETCDServerConfig& cfg);

// The process id of the running child (0 when none).
pid_t ChildPid();

// Stops the child (SIGTERM, then SIGKILL after 10 seconds) and joins its supervisor (the
// controller's orderly stop, and tests).
void StopEmbeddedETCD();

// Called, on the supervising thread, when a member that EmbeddedETCD reported ready exits
// without StopEmbeddedETCD having asked it to; the text says how it ended ("etcd server
// exited (exit status 1): <its last output line>"). The store is part of the controller, so
// the controller ends itself there.
void SetUnexpectedExitHandler(std::function<void(const std::string&)> fn);

}  // namespace etcdrunner
