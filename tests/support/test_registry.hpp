// The Go test registry (tests/peers/registry) as a child process: started on free loopback
// ports over a fresh directory, stopped and its directory removed at the end. Faults are
// switched through its control listener.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class TestRegistry {
 public:
  struct Options {
    std::string heartbeat = "5s";     // upload heartbeat interval (Go duration text)
    std::string version = "test-registry";
    std::string apiVersion = "v2";    // the text of GET /registry/apiVersion
  };
  // A file of a pushed version: part name ("vm_files", "image_files", "state_files"), file
  // name, content.
  struct Part {
    std::string form, file, content;
  };
  struct RequestSeen {
    std::string method, uri;
    std::vector<std::string> authorization;
  };

  TestRegistry() : TestRegistry(Options{}) {}
  explicit TestRegistry(Options opts);  // throws when the registry does not start
  ~TestRegistry();
  TestRegistry(const TestRegistry&) = delete;
  TestRegistry& operator=(const TestRegistry&) = delete;

  // "http://127.0.0.1:PORT"
  const std::string& Address() const { return address_; }
  const std::string& Dir() const { return dir_; }

  // A fault as the registry's control listener takes it (JSON, see tests/peers/registry).
  void AddFault(const std::string& faultJSON);
  void ClearFaults();
  std::vector<std::string> Events();  // each event's JSON text as received
  void ClearEvents();
  std::vector<RequestSeen> Requests();
  void ClearRequests();
  void Refuse();  // connections refused (and open ones closed) until Accept
  void Accept();
  void Kill();    // ends the process at once

  // Pushes one version through the registry's upload route; returns the HTTP status and body.
  std::pair<int, std::string> Push(const std::string& templateId, const std::string& tag,
                                   const std::vector<Part>& parts);
  // A version with a configuration naming the template, an NVRAM file and the given images.
  std::pair<int, std::string> PushSimple(const std::string& templateId, const std::string& name,
                                         const std::string& tag,
                                         const std::map<std::string, std::string>& images = {});

 private:
  void stop();
  std::string control(const std::string& method, const std::string& path, const std::string& body = "");

  std::string dir_, address_, control_;
  pid_t pid_ = -1;
  int stdin_ = -1;
};

}  // namespace testsupport
