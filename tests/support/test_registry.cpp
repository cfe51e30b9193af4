/*
 * Starts the registry program as a child process over a fresh directory and talks to it over HTTP:
 * pushes go to its public address, everything else to its control address. Both ports come from
 * the first line the child prints. The write end of the child's input pipe is kept open for as
 * long as the child should live, and closing it is the signal to end.
 */
#include "support/test_registry.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "peers/go_peer.hpp"
#include "platform/httpclient/httpclient.hpp"

namespace testsupport {

namespace {

platform::httpclient::Client& controlClient() {
  // One client for the whole process, shared by all registries and used for pushes as well as
  // control calls.
  static platform::httpclient::Client c({}, std::chrono::seconds(30));
  return c;
}

}  // namespace

TestRegistry::TestRegistry(Options opts) {
  std::string bin = peers::BuildGoPeer("registry");
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/kova-registry-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    // The child must drop its copy of the write end, or its own input would never reach end of
    // file when the parent closes in[1].
    close(in[1]);
    close(out[0]);
    execl(bin.c_str(), bin.c_str(), "-dir", dir_.c_str(), "-heartbeat", opts.heartbeat.c_str(), "-version",
          opts.version.c_str(), "-api-version", opts.apiVersion.c_str(), (char*)nullptr);
    // Reached only when execl fails. _exit leaves without running the parent's exit handlers or
    // flushing its copied buffers; the parent then reads end of file and throws.
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  stdin_ = in[1];
  // The first line of its output: "PORT CONTROLPORT".
  std::string line;
  pollfd p{out[0], POLLIN, 0};
  // A pipe may deliver the line in pieces, so reading goes on until the newline. The 20 seconds
  // apply to each wait, not to the whole start.
  while (line.find('\n') == std::string::npos && poll(&p, 1, 20000) > 0) {
    char buf[128];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, n);
  }
  close(out[0]);
  unsigned port = 0, cport = 0;
  if (sscanf(line.c_str(), "%u %u", &port, &cport) != 2) {
    // The destructor does not run for an object whose constructor throws, so the child and the
    // directory are cleaned up here.
    stop();
    throw std::runtime_error("the test registry did not start: " + line);
  }
  address_ = "http://127.0.0.1:" + std::to_string(port);
  control_ = "http://127.0.0.1:" + std::to_string(cport);
}

TestRegistry::~TestRegistry() { stop(); }

// Closing the input has to come before waitpid, which blocks until the child has ended. Each
// member is reset once handled, so a second call does nothing.
void TestRegistry::stop() {
  if (stdin_ >= 0) close(stdin_);  // the registry ends when its input closes
  stdin_ = -1;
  if (pid_ > 0) {
    int st;
    if (waitpid(pid_, &st, 0) < 0) kill(pid_, SIGKILL);
    pid_ = -1;
  }
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
  dir_.clear();
}

// Leaves the directory and the input pipe for stop(), which skips the wait because pid_ is already
// -1.
void TestRegistry::Kill() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

// Throws both when no answer comes and when the status is other than 200, so callers can use the
// returned body directly.
std::string TestRegistry::control(const std::string& method, const std::string& path, const std::string& body) {
  platform::httpclient::Request r;
  r.Method = method;
  r.URL = control_ + path;
  r.Body = body;
  auto resp = controlClient().Do(r);
  if (!resp) throw std::runtime_error("test registry control " + path + ": " + resp.error().text());
  if (resp->StatusCode != 200) throw std::runtime_error("test registry control " + path + ": " + resp->Body);
  return resp->Body;
}

void TestRegistry::AddFault(const std::string& faultJSON) { control("POST", "/faults", faultJSON); }
void TestRegistry::ClearFaults() { control("DELETE", "/faults"); }
void TestRegistry::ClearEvents() { control("DELETE", "/events"); }
void TestRegistry::ClearRequests() { control("DELETE", "/requests"); }
void TestRegistry::Refuse() { control("POST", "/refuse"); }
void TestRegistry::Accept() { control("POST", "/accept"); }

// Each event is parsed and written out again by dump(), so the text is compact and has its object
// keys sorted.
std::vector<std::string> TestRegistry::Events() {
  std::vector<std::string> out;
  auto j = nlohmann::json::parse(control("GET", "/events"));
  if (j.is_array())
    for (const auto& e : j) out.push_back(e.dump());
  return out;
}

std::vector<TestRegistry::RequestSeen> TestRegistry::Requests() {
  std::vector<RequestSeen> out;
  auto j = nlohmann::json::parse(control("GET", "/requests"));
  if (j.is_array())
    for (const auto& e : j) {
      RequestSeen r{e["method"], e["uri"], {}};
      for (const auto& a : e["authorization"]) r.authorization.push_back(a);
      out.push_back(std::move(r));
    }
  return out;
}

// Returns status 0 with the error text when no answer came, instead of throwing as control() does,
// so a test can check for a failed push.
std::pair<int, std::string> TestRegistry::Push(const std::string& templateId, const std::string& tag,
                                               const std::vector<Part>& parts) {
  const std::string boundary = "kovaTestBoundary7MA4YWxkTrZu0gW";
  std::string body;
  for (const auto& p : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.form + "\"; filename=\"" + p.file +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + p.content + "\r\n";
  }
  // The last boundary carries two more dashes, which mark the end of the form.
  body += "--" + boundary + "--\r\n";
  auto esc = [](const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string o;
    // Unsigned, so that bytes from 0x80 up give valid indexes into hex. "a/b" becomes "a%2Fb".
    for (unsigned char c : s) {
      if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') o += char(c);
      else (o += '%', o += hex[c >> 4], o += hex[c & 15]);
    }
    return o;
  };
  auto resp = controlClient().Post(address_ + "/registry/vm?id=" + esc(templateId) + "&tag=" + esc(tag),
                                   "multipart/form-data; boundary=" + boundary, body);
  if (!resp) return {0, resp.error().text()};
  return {resp->StatusCode, resp->Body};
}

std::pair<int, std::string> TestRegistry::PushSimple(const std::string& templateId, const std::string& name,
                                                     const std::string& tag,
                                                     const std::map<std::string, std::string>& images) {
  std::vector<Part> parts{{"vm_files", "config.yaml", "name: " + name + "\ndescription: test template\n"},
                          {"vm_files", "nvram", "nvram of " + name}};
  // A map holds each file name once and yields them in sorted order, which is the order the image
  // parts are sent in.
  for (const auto& [file, content] : images) parts.push_back({"image_files", file, content});
  return Push(templateId, tag, parts);
}

}  // namespace testsupport
