// The system-call layer on a scratch directory: pipes closed on exec, directory handles that
// refuse links when asked, names opened below a root that cannot lead out of it, and a
// directory watch that reports what changed under which name.
#include "platform/sys/sys.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace sys = platform::sys;

namespace {

class Sys : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kova-sys-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "root" / "sub");
    std::ofstream(dir_ / "root" / "sub" / "in.txt") << "inside";
    std::ofstream(dir_ / "outside.txt") << "outside";
    fs::create_symlink("sub/in.txt", dir_ / "root" / "link-in");
    fs::create_symlink(dir_ / "outside.txt", dir_ / "root" / "link-out");
    fs::create_directory_symlink(dir_ / "root" / "sub", dir_ / "dirlink");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(Sys, PipeEndsCloseOnExec) {
  for (bool nonblock : {false, true}) {
    int fds[2];
    ASSERT_EQ(sys::Pipe(fds, nonblock), 0);
    for (int fd : fds) {
      EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
      EXPECT_EQ(bool(::fcntl(fd, F_GETFL) & O_NONBLOCK), nonblock);
      ::close(fd);
    }
  }
}

TEST_F(Sys, DirectoryHandles) {
  int h = sys::OpenDirectoryHandle((dir_ / "root").c_str(), true);
  ASSERT_GE(h, 0);
  EXPECT_TRUE(::fcntl(h, F_GETFD) & FD_CLOEXEC);
  char c;
  EXPECT_LT(::read(h, &c, 1), 0);  // a handle, not open for reading
  int sub = sys::OpenDirectoryHandleAt(h, "sub", true);
  EXPECT_GE(sub, 0);
  ::close(sub);
  ::close(h);
  // A link in place of the directory: followed only when allowed.
  EXPECT_LT(sys::OpenDirectoryHandle((dir_ / "dirlink").c_str(), true), 0);
  int followed = sys::OpenDirectoryHandle((dir_ / "dirlink").c_str(), false);
  EXPECT_GE(followed, 0);
  ::close(followed);
  EXPECT_LT(sys::OpenDirectoryHandle((dir_ / "outside.txt").c_str(), false), 0);  // not a directory
}

TEST_F(Sys, OpenBeneathStaysBelowTheRoot) {
  int root = sys::OpenDirectoryHandle((dir_ / "root").c_str(), true);
  ASSERT_GE(root, 0);
  struct Case {
    std::string name;
    int flags;
    int want_errno;  // 0: opens
    std::string content;
  };
  const std::vector<Case> cases = {
      {"sub/in.txt", O_RDONLY, 0, "inside"},
      {"link-in", O_RDONLY, 0, "inside"},
      {"sub/../sub/in.txt", O_RDONLY, 0, "inside"},
      {"", sys::kHandleOnly, 0, ""},  // the root itself
      {"../outside.txt", O_RDONLY, EXDEV, ""},
      {"sub/../../outside.txt", O_RDONLY, EXDEV, ""},
      {(dir_ / "outside.txt").string(), O_RDONLY, EXDEV, ""},
      {"link-out", O_RDONLY, EXDEV, ""},
      {"missing", O_RDONLY, ENOENT, ""},
  };
  for (const auto& c : cases) {
    int fd = sys::OpenBeneath(root, c.name, c.flags);
    if (c.want_errno) {
      EXPECT_EQ(fd, -c.want_errno) << c.name;
      if (fd >= 0) ::close(fd);
      continue;
    }
    ASSERT_GE(fd, 0) << c.name << ": " << -fd;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << c.name;
    if (!c.content.empty()) {
      char buf[64];
      ssize_t n = ::read(fd, buf, sizeof buf);
      EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), c.content) << c.name;
    }
    ::close(fd);
  }
  // Creating below the root works; creating through ".." does not.
  int made = sys::OpenBeneath(root, "sub/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600);
  EXPECT_GE(made, 0);
  if (made >= 0) ::close(made);
  EXPECT_EQ(sys::OpenBeneath(root, "../made-outside.txt", O_WRONLY | O_CREAT, 0600), -EXDEV);
  EXPECT_FALSE(fs::exists(dir_ / "made-outside.txt"));
  ::close(root);
}

TEST_F(Sys, WatchReportsChangesByName) {
  fs::path w = dir_ / "root" / "sub";
  int h = sys::OpenDirectoryHandle(w.c_str(), false);
  ASSERT_GE(h, 0);
  for (bool at : {false, true}) {
    int fd = at ? sys::WatchDirectoryAt(h, sys::kCreated | sys::kRemoved | sys::kMovedIn | sys::kMovedOut)
                : sys::WatchDirectory(w.c_str(), sys::kCreated | sys::kRemoved | sys::kMovedIn | sys::kMovedOut);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    std::ofstream(w / "a") << "x";
    fs::rename(w / "a", w / "b");
    fs::remove(w / "b");
    std::vector<std::pair<std::string, uint32_t>> got;
    // The kernel queues the events before the calls above return: one read sees them all.
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    sys::ReadDirectoryChanges(fd, [&](std::string_view name, uint32_t c) { got.emplace_back(name, c); });
    const std::vector<std::pair<std::string, uint32_t>> want = {
        {"a", sys::kCreated}, {"a", sys::kMovedOut}, {"b", sys::kMovedIn}, {"b", sys::kRemoved}};
    EXPECT_EQ(got, want) << (at ? "at" : "path");
    // Nothing more, and a read with nothing queued returns at once.
    got.clear();
    sys::ReadDirectoryChanges(fd, [&](std::string_view name, uint32_t c) { got.emplace_back(name, c); });
    EXPECT_TRUE(got.empty());
    ::close(fd);
  }
  ::close(h);
  EXPECT_LT(sys::WatchDirectory((dir_ / "missing").c_str(), sys::kCreated), 0);
}

}  // namespace
