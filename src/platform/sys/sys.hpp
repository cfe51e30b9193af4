// The system calls that only Linux has, each behind one small function, so that a port to
// another system (the product also runs on macOS) changes this file's source and nothing else:
// pipe2, O_PATH directory handles, openat2's RESOLVE_BENEATH and inotify. Every function
// reports failure as the system calls do (-1 with errno, or -errno where noted), because its
// callers are system-call code themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace platform::sys {

// A pipe whose two ends are closed on exec, and non-blocking when asked (pipe2). 0 or -1.
int Pipe(int fds[2], bool nonblock = false);

// A handle that names a directory for the *at calls and fstat without opening it for reading
// (O_PATH | O_DIRECTORY, close-on-exec); nofollow refuses a symbolic link. The descriptor or -1.
int OpenDirectoryHandle(const char* path, bool nofollow);
int OpenDirectoryHandleAt(int dirfd, const char* name, bool nofollow);

// Flag for OpenBeneath: a handle only (O_PATH), as OpenDirectoryHandle gives.
extern const int kHandleOnly;

// Opens name below dirfd so that nothing leads out of it: "..", absolute names and symbolic
// links whose target lies outside fail (EXDEV), links that stay inside are followed
// (openat2 with RESOLVE_BENEATH; on kernels without it, a resolve-and-check fallback).
// flags as for open(2), close-on-exec always. The new descriptor or -errno.
int OpenBeneath(int dirfd, std::string_view name, int flags, unsigned mode = 0);

// Changes that a directory watch reports, per entry unless marked "self".
enum Change : uint32_t {
  kCreated = 1 << 0,
  kMovedIn = 1 << 1,
  kModified = 1 << 2,
  kClosedWritten = 1 << 3,  // closed after being opened for writing
  kRemoved = 1 << 4,
  kMovedOut = 1 << 5,
  kAttributes = 1 << 6,     // mode, owner or times
  kSelfRemoved = 1 << 7,    // the watched directory itself
  kSelfMoved = 1 << 8,
};

// Starts watching a directory (inotify): a non-blocking, close-on-exec descriptor that polls
// readable when changes arrived, or -1 with errno. `changes` says which to report. The At form
// watches the directory a handle names.
int WatchDirectory(const char* path, uint32_t changes);
int WatchDirectoryAt(int dirfd, uint32_t changes);

// Reads the changes that arrived (without waiting) and calls fn(entry name, "" for the
// directory itself; Change bits) for each.
void ReadDirectoryChanges(int fd, const std::function<void(std::string_view, uint32_t)>& fn);

}  // namespace platform::sys
