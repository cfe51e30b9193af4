/*
 * Keeps each session as a JSON file in a directory per user below the base path. NewFileBackend
 * prepares that base path, and StoreSession creates a user's directory when it is first needed.
 * User names and ids become parts of paths, so the methods that receive them check them before
 * touching the disk. CleanExpiredSessions walks the whole tree, reads files through fileToSession
 * and removes expired ones through DeleteSession. No lock or cache is kept here: the files are the
 * only state.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "auth/authentication/authenticators/sessions/backends/backends.hpp"
#include "auth/credentials.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "platform/json/json.hpp"
#include "sevlog/sevlog.hpp"

namespace auth::authentication::authenticators::sessions::backends {

namespace fs = std::filesystem;

namespace {

platform::Error refusedName() { return platform::Error("session store: user name or session id is not a single path element"); }

// Each failure is logged here and returned as nothing, so GetSession reports no session and the
// cleanup can move on to the next file.
std::optional<Session> fileToSession(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    sevlog::Errorf("fileToSession: failed to read session file: %s", "open " + path + ": " + std::strerror(errno));
    return std::nullopt;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  Session s;
  if (auto st = platform::json::Unmarshal(ss.str(), s); !st) {
    sevlog::Errorf("fileToSession: failed to convert json file: %s", st.error().text());
    return std::nullopt;
  }
  return s;
}

}  // namespace

platform::Result<std::shared_ptr<fileBackend>> NewFileBackend(const std::string& basePath) {
  struct stat st;
  if (::stat(basePath.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      std::error_code ec;
      // New directories get the mode that the umask leaves, so the chmod afterwards narrows the
      // base path to its owner.
      fs::create_directories(basePath, ec);
      (void)::chmod(basePath.c_str(), 0700);
    } else {
      return platform::fail(platform::Sprintf("NewFileBackend: could not create base path %s. error: %s", basePath,
                                              std::string(std::strerror(errno))));
    }
  }
  auto b = std::shared_ptr<fileBackend>(new fileBackend());
  b->basePath_ = basePath;
  return b;
}

std::optional<Session> fileBackend::GetSession(const AuthPayload& payload) {
  sevlog::V(4).Infof("File: Getting session %s", payload.SessionId);
  // A name containing a slash would point to another directory level. Such a lookup is answered as
  // if the session did not exist.
  if (!auth::IsSinglePathElement(payload.UserName) || !auth::IsSinglePathElement(payload.SessionId)) return std::nullopt;
  std::string path = basePath_ + "/" + payload.UserName + "/" + payload.SessionId;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // ENOTDIR arises when a parent in the path is a plain file; it means absence just as ENOENT
    // does.
    if (errno == ENOENT || errno == ENOTDIR) sevlog::Errorf("GetSession: user path %s does not exist", path);
    else sevlog::Errorf("GetSession: failed to get user path: %s", std::string(std::strerror(errno)));
    return std::nullopt;
  }
  return fileToSession(path);
}

platform::Status fileBackend::StoreSession(const Session& session) {
  sevlog::V(4).Infof("File: Storing session %s", session.Id);
  // Storing reports a refused name as an error, unlike reading and deleting, because the caller
  // must learn that nothing was saved.
  if (!auth::IsSinglePathElement(session.User.Name) || !auth::IsSinglePathElement(session.Id))
    return platform::fail(refusedName());
  std::string dir = basePath_ + "/" + session.User.Name;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      std::error_code ec;
      fs::create_directories(dir, ec);
      (void)::chmod(dir.c_str(), 0700);
    } else {
      // The text is taken before logging, since the log call may change errno.
      std::string err = std::strerror(errno);
      sevlog::Errorf("StoreSession: could not create user dir. Error: %s", err);
      return platform::fail(err);
    }
  }
  // Encoding comes before the write, so a session that cannot be encoded leaves an existing file
  // untouched.
  auto text = platform::json::Marshal(session);
  if (!text) return platform::fail(text.error());
  return WriteFileAtomic(dir + "/" + session.Id, *text);
}

// Deleting is lenient: a refused name, a missing file or a failed stat still returns success, and
// only a failing unlink is reported.
platform::Status fileBackend::DeleteSession(const Session& session) {
  sevlog::V(4).Infof("File: Deletings session %s", session.Id);
  if (!auth::IsSinglePathElement(session.User.Name) || !auth::IsSinglePathElement(session.Id)) return {};
  std::string path = basePath_ + "/" + session.User.Name + "/" + session.Id;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) sevlog::Errorf("DeleteSession: user path %s does not exist", path);
    else sevlog::Errorf("DeleteSession: failed to get user path: %s", std::string(std::strerror(errno)));
    return {};
  }
  if (::unlink(path.c_str()) != 0) return platform::fail("remove " + path + ": " + std::strerror(errno));
  return {};
}

platform::Status fileBackend::DeleteUserSessions(const std::string& userName) {
  sevlog::V(4).Infof("File: Deleting session for user %s", userName);
  if (!auth::IsSinglePathElement(userName)) return {};
  std::error_code ec;
  // Removes the user's directory along with its files; a user who has no directory is no error.
  fs::remove_all(basePath_ + "/" + userName, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return platform::fail(ec.message());
  return {};
}

// Names are gathered and sorted before any file is handled, so nothing is deleted during a
// directory walk and the order is fixed. A directory that cannot be listed ends the run with an
// error, whereas a session file that cannot be read is only skipped.
platform::Status fileBackend::CleanExpiredSessions() {
  sevlog::V(2).Info("File: Cleaning expired sessions");
  std::error_code ec;
  if (!fs::exists(basePath_, ec)) return platform::fail(platform::Sprintf("base session path %s does not exist", basePath_));
  std::vector<std::string> users;
  // increment(ec) reports a read error through ec, where ++ would throw; the loop then stops and
  // the check below returns the error.
  for (auto it = fs::directory_iterator(basePath_, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    users.push_back(it->path().filename().string());
  if (ec) return platform::fail(ec.message());
  std::sort(users.begin(), users.end());
  for (auto& u : users) {
    std::string dir = basePath_ + "/" + u;
    std::vector<std::string> files;
    // Each user directory gets its own error code, so the result of the outer walk is not mixed
    // with it.
    std::error_code lec;
    for (auto it = fs::directory_iterator(dir, lec); !lec && it != fs::directory_iterator(); it.increment(lec))
      files.push_back(it->path().filename().string());
    if (lec) {
      sevlog::Errorf("CleanExpiredSessions: Failed reading %s. error: %s", dir, lec.message());
      return platform::fail(lec.message());
    }
    std::sort(files.begin(), files.end());
    for (auto& f : files) {
      // Names ending in ".tmp" are passed over unread, such as "abc.tmp"; the length test means
      // that a file called just ".tmp" is still examined.
      if (f.size() > 4 && f.ends_with(".tmp")) continue;
      auto s = fileToSession(dir + "/" + f);
      if (!s) continue;
      if (!s->IsExpired()) continue;
      // Remove the file that was read, whatever names its content carries.
      s->User.Name = u;
      s->Id = f;
      (void)DeleteSession(*s);
    }
  }
  return {};
}

}  // namespace auth::authentication::authenticators::sessions::backends
