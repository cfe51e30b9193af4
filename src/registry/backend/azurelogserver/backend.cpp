/*
 * Opens the log directory on the storage account, starts the task that writes log messages, and
 * serves the list of services and live streams of their logs. A message passes from
 * IncomingMessage to the server's queue, and the task started in the constructor hands it to the
 * shared LogWriter. Streams run the other way: a follower task reads the stored file and forwards
 * its lines over a channel. The destructor has to end followers and server before the members they
 * use go away.
 */
#include "registry/backend/azurelogserver/backend.hpp"

#include <strings.h>

#include <algorithm>
#include <climits>

#include "centralLogging/beneath.hpp"
#include "centralLogging/formatable.hpp"
#include "platform/paths/paths.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "registry/plugins/azure/azureadl2/tail.hpp"
#include "sevlog/sevlog.hpp"

namespace registry::backend::azurelogserver {

namespace {
constexpr int64_t kTailWindow = 1048576;  // a stream starts at most this many bytes before the end

// Trailing slashes go first, so "logs/web/" gives "web". A lone "/" is kept by the loop and then
// yields an empty string, which GetLogServices skips.
std::string LastElement(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto i = p.rfind('/');
  return i == std::string::npos ? p : p.substr(i + 1);
}
}  // namespace

platform::Result<std::shared_ptr<Backend>> NewBackend(const std::string& fileDirName, const std::string& logDirName,
                                                      const az::AzureInitOptions& settings,
                                                      const centralLogging::LogWriterOptions& options) {
  return NewBackend(fileDirName, logDirName, settings, options, az::DefaultServiceSettings());
}

platform::Result<std::shared_ptr<Backend>> NewBackend(const std::string&, const std::string& logDirName,
                                                      const az::AzureInitOptions& settings,
                                                      const centralLogging::LogWriterOptions& options,
                                                      const az::ServiceSettings& service) {
  auto client = az::CreateNewADLClientWithOptions(settings, service);
  if (!client) return std::unexpected(client.error());
  auto st = (*client)->Stat(logDirName);
  if (!st) {
    // Only a missing log directory leads on to creating things; any other Stat error, such as a
    // refused login, is returned before anything is changed.
    if (!az::IsNotExistError(st.error())) return std::unexpected(st.error());
    if (auto c = (*client)->CreateFS(); !c) {
      // A file system that already exists is no error.
      if (c.error().text().find("StatusCode=409") == std::string::npos) return std::unexpected(c.error());
    }
    (void)(*client)->Mkdir(logDirName);
  }
  return std::make_shared<Backend>(logDirName, *client, options);
}

Backend::Backend(std::string l, std::shared_ptr<az::AdlClient> c, centralLogging::LogWriterOptions options)
    : logDir(std::move(l)), client(std::move(c)) {
  // The order matters: the server writes through the writer, and the thread runs the server, so
  // each must exist before the next. The thread holds its own reference to the server.
  writer = std::make_shared<LogWriter>(client, logDir, options);
  server = std::make_shared<centralLogging::MessagesServer>(writer, 200);
  serverTask = std::thread([s = server] {
    if (auto st = s->Start(); !st) sevlog::Errorln(st.error().text());
  });
}

Backend::~Backend() {
  // Followers stop first, while the client and the channels still exist. The server is closed next
  // so that Start can return, and the join must come before serverTask is destroyed, because
  // destroying a joinable std::thread terminates the process.
  followers.Close();
  server->Close();
  if (serverTask.joinable()) serverTask.join();
}

platform::Status Backend::IncomingMessage(centralLogging::FormatablePtr message) {
  (void)server->IncomingMessage(std::move(message));
  // Callers get ok even when the server did not take the message, so a logging failure does not
  // become theirs.
  return platform::ok();
}

std::vector<std::string> Backend::GetLogServices() {
  std::vector<std::string> out;
  auto entries = client->Readdir(logDir);
  // A listing that fails looks the same to the caller as a store without services.
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (!e.Name || !e.IsDirectory || strcasecmp(e.IsDirectory->c_str(), "true") != 0) continue;
    std::string n = LastElement(*e.Name);
    if (n.empty() || n[0] == '.') continue;
    if (n.size() >= 4 && n.compare(n.size() - 4, 4, ".log") == 0) n.resize(n.size() - 4);
    out.push_back(n);
  }
  return out;
}

platform::Result<fl::LineChannel> Backend::TailServiceLog(const std::string& service) {
  std::string dir = logDir + "/" + service;
  if (auto st = centralLogging::CheckServiceName(service, "stat %s: invalid service name", dir); !st)
    return std::unexpected(st.error());
  auto files = ListFiles(dir);
  if (!files) return std::unexpected(files.error());
  if (files->empty()) return platform::fail("No file to tail");
  // ListFiles sorts newest first, so the first entry is the file to follow.
  std::string path = dir + "/" + (*files)[0].Name;
  int64_t size = 0;
  if (auto st = client->Stat(path)) size = st->FSize;
  az::Config cfg;
  // A file of 3,000,000 bytes is read from offset 1,951,424, one of 500,000 from 0. When Stat
  // failed, size is still 0 and the stream starts at the beginning.
  cfg.Location = az::SeekInfo{size > kTailWindow ? size - kTailWindow : 0, az::SeekStart};
  cfg.ReOpen = true;
  cfg.MustExist = true;
  cfg.Poll = true;
  cfg.Follow = true;
  auto t = az::TailFile(client, path, cfg);
  if (!t) return std::unexpected(t.error());

  auto lines = std::make_shared<platform::Channel<fl::Line>>(0);
  std::shared_ptr<az::Tail> tail(std::move(*t));
  // Forwards the followed lines; the follow ends when the reader closes its channel or the
  // store closes (which closes the channel).
  auto started = followers.Start([lines] { lines->Close(); }, [tail, lines] {
    while (!lines->Closed()) {
      // The wait is bounded so that a reader who closed the channel is noticed within about 200
      // ms, even when the log is silent.
      auto l = tail->Lines->RecvFor(std::chrono::milliseconds(200));
      if (!l) {
        // An empty result is either a timeout, which just loops, or the end of the tail, which
        // ends the forwarding.
        if (tail->Lines->Closed()) break;
        continue;
      }
      if (!lines->Send(fl::Line{std::move(l->Text), l->Time})) break;
    }
    (void)tail->Stop();
    lines->Close();
  });
  if (!started) return std::unexpected(started.error());  // the tail ends with its last owner
  return lines;
}

// The service is not asked for a quota; the largest value keeps a comparison against a minimum
// from failing.
int64_t Backend::GetFreeDiskSpaceInBytes() { return INT64_MAX; }

void Install() {
  fl::SetAzureBackendFactory([](const fl::AzureStoreSettings& s, const centralLogging::LogWriterOptions& o)
                                 -> platform::Result<std::shared_ptr<fl::LogsAndFilesBackend>> {
    az::AzureInitOptions init;
    init.Account = s.Account;
    init.Key = s.Key;
    init.AuthType = s.AuthType;
    init.FileSystemName = s.FileSystem;
    auto b = NewBackend(s.Container, s.LogDir, init, o);
    if (!b) return std::unexpected(b.error());
    return std::shared_ptr<fl::LogsAndFilesBackend>(*b);
  });
}

}  // namespace registry::backend::azurelogserver
