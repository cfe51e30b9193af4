/*
 * Takes log messages in and hands log lines back out. Messages pass from IncomingMessage to the
 * message server, which is built on the log writer, and TailServiceLog turns a service's file into
 * a channel of lines. The constructor works in a fixed order: directory, writer, server, then the
 * thread that runs the server. The destructor ends the followers first, then closes the server and
 * waits for its thread.
 */
#include "registry/backend/disklogserver/backend.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "centralLogging/beneath.hpp"
#include "centralLogging/follower.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "platform/paths/paths.hpp"
#include "platform/sys/sys.hpp"
#include "sevlog/sevlog.hpp"

namespace registry::backend::disklogserver {

using centralLogging::ErrnoText;

namespace {
constexpr int64_t kTailWindow = 1048576;  // a stream starts at most this many bytes before the end
}

Backend::Backend(std::string basePath, std::string logDirName, std::string filesDirName,
                 centralLogging::LogWriterOptions options, centralLogging::Clock clock) {
  filesDir = basePath + "/" + filesDirName;
  logDir = filesDir + "/" + logDirName;
  sevlog::Infoln("basePath", basePath);
  sevlog::Infoln("filesDir", filesDir);
  sevlog::Infoln("logDir", logDir);
  std::error_code ec;
  // An existing directory keeps its mode; only one made here gets the chmod below. When the check
  // itself fails, ec is set and nothing is created.
  if (!std::filesystem::exists(logDir, ec) && !ec) {
    std::filesystem::create_directories(logDir, ec);
    if (!ec) {
      // umask has no form that only reads, so the mask is set to 0 and put back at once. With a
      // mask of 022 the mode becomes 0744.
      mode_t m = ::umask(0);
      ::umask(m);
      ::chmod(logDir.c_str(), 0766 & ~m);
    }
  }
  writer = std::make_shared<centralLogging::LogWriter>(logDir, options, std::move(clock));
  server = std::make_shared<centralLogging::MessagesServer>(writer, 200);
  // The thread holds its own reference to the server, so the object stays alive for as long as
  // Start runs.
  serverTask = std::thread([s = server] {
    if (auto st = s->Start(); !st) sevlog::Errorln(st.error().text());
  });
}

Backend::~Backend() {
  followers.Close();
  server->Close();
  // Destroying a std::thread that is still joinable would end the program.
  if (serverTask.joinable()) serverTask.join();
}

std::shared_ptr<Backend> NewBackend(const std::string& basePath, const std::string& logDirName,
                                    const std::string& filesDirName, centralLogging::LogWriterOptions options) {
  return std::make_shared<Backend>(basePath, logDirName, filesDirName, options);
}

// The server's answer is dropped, so the caller gets ok whatever became of the message.
platform::Status Backend::IncomingMessage(centralLogging::FormatablePtr message) {
  (void)server->IncomingMessage(std::move(message));
  return platform::ok();
}

std::vector<std::string> Backend::GetLogServices() {
  std::vector<std::string> out;
  DIR* d = ::opendir(logDir.c_str());
  // A log directory that cannot be opened gives an empty list, not an error.
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.empty() || n[0] == '.') continue;
    bool dir = e->d_type == DT_DIR;
    // Some file systems leave d_type unset, so the entry's status is read instead. Links are not
    // followed and so do not count as directories.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (!dir) continue;
    if (n.size() >= 4 && n.compare(n.size() - 4, 4, ".log") == 0) n.resize(n.size() - 4);
    out.push_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

platform::Result<fl::LineChannel> Backend::TailServiceLog(const std::string& service) {
  std::string dir = logDir + "/" + service;
  std::string link = service + ".log";
  if (auto st = centralLogging::CheckServiceName(service, "stat %s: invalid service name", dir + "/" + link); !st)
    return std::unexpected(st.error());
  // The service directory must be a real directory inside the log directory, and its link
  // must name a file inside it.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return platform::fail(platform::Sprintf("stat %s/%s: no such file or directory", dir, link));
  int dfd = platform::sys::OpenDirectoryHandle(dir.c_str(), true);
  if (dfd < 0) return platform::fail(platform::Sprintf("stat %s/%s: %s", dir, link, ErrnoText(errno)));
  int fd = platform::sys::OpenBeneath(dfd, link, O_RDONLY);
  ::close(dfd);
  // OpenBeneath returns the negated errno, while the directory open above leaves it in errno.
  if (fd < 0) {
    if (-fd == EXDEV) return platform::fail(platform::Sprintf("stat %s/%s: leads outside the log directory", dir, link));
    return platform::fail(platform::Sprintf("stat %s/%s: %s", dir, link, ErrnoText(-fd)));
  }
  // The start is fixed by the size at the call: the last 1,048,576 bytes at most.
  ::fstat(fd, &st);
  ::close(fd);
  centralLogging::FollowOptions opts;
  // A file of 3,000,000 bytes is followed from offset 1,951,424, one of 500 bytes from 0.
  opts.startOffset = st.st_size > kTailWindow ? st.st_size - kTailWindow : 0;
  opts.mustExist = false;

  auto lines = std::make_shared<platform::Channel<fl::Line>>(0);
  // The closed channel is the stop signal: the first callback closes it, and FollowFile learns of
  // it through Closed().
  auto started = followers.Start([lines] { lines->Close(); }, [dir, link, opts, lines] {
    auto st = centralLogging::FollowFile(
        dir, link, opts,
        [&](std::string text) { return lines->Send(fl::Line{std::move(text), std::chrono::system_clock::now()}); },
        [&] { return lines->Closed(); });
    if (!st) sevlog::Errorln(st.error().text());
    lines->Close();
  });
  if (!started) return std::unexpected(started.error());
  return lines;
}

}  // namespace registry::backend::disklogserver
