// Starts Debian's etcd (/usr/bin/etcd) for a test: free loopback ports (bound to port 0 and
// released), a fresh data directory, a bounded wait until the member answers, and a check
// that the member answering is the child this fixture started (its unique name). Stopped by
// process id; the child also dies with the test process (parent-death signal).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/etcd/client.hpp"

namespace testsupport {

// A free TCP port on 127.0.0.1 (bound to port 0, then released).
int FreePort();
// A loopback port that refuses connections: bound without listening and held for the life
// of the process, so that no other test's server can take it.
int ClosedPort();
// A fresh directory under the system temporary directory.
std::string MakeTempDir(const std::string& tag);
// Removes a directory tree (best effort).
void RemoveTree(const std::string& dir);

struct EtcdTls {
  std::string ca_file, cert_file, key_file;
  bool client_cert_auth = false;
};

struct EtcdOptions {
  std::vector<std::string> extra_args;     // further etcd flags
  std::shared_ptr<EtcdTls> tls;            // serve clients over TLS
};

class EtcdServer {
 public:
  // Starts one member; on failure returns null and sets *error. The child gets the
  // parent-death signal of the calling thread: start it on a thread that outlives it.
  static std::unique_ptr<EtcdServer> Start(const EtcdOptions& opt = {}, std::string* error = nullptr);
  ~EtcdServer();

  const std::string& endpoint() const { return endpoint_; }  // "127.0.0.1:port"
  std::string client_url() const;
  const std::string& name() const { return name_; }
  const std::string& data_dir() const { return data_dir_; }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

  // SIGTERM, then SIGKILL after 5 s; waits for the child.
  void Stop();
  void Pause();   // SIGSTOP
  void Resume();  // SIGCONT
  // Starts the same member again (same ports and data) and waits until it answers.
  bool Restart(std::string* error = nullptr);
  // A client of this member.
  platform::Result<std::shared_ptr<platform::etcd::Client>> NewClient(
      const std::string& user = {}, const std::string& password = {}) const;

  // Members of a cluster share these through Cluster.
  std::vector<std::string> args_;
  std::string log_file_;

 private:
  friend class EtcdCluster;
  EtcdServer() = default;
  bool Launch(std::string* error);
  bool WaitReady(std::string* error, int timeout_ms);

  std::string name_, data_dir_, root_dir_, endpoint_, scheme_ = "http";
  int client_port_ = 0, peer_port_ = 0;
  pid_t pid_ = -1;
  EtcdOptions opt_;
};

// A cluster of `n` members on loopback.
class EtcdCluster {
 public:
  static std::unique_ptr<EtcdCluster> Start(int n, std::string* error = nullptr);
  std::vector<std::unique_ptr<EtcdServer>> members;
  std::vector<std::string> endpoints() const;
};

}  // namespace testsupport
