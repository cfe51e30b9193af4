// A gzip-compressed tar archive (pax-restricted entries, the last block not padded) written
// straight to a ByteWriter as it is made: how both log-and-file stores hand out a service's
// log files. A failure of the destination is reported as the destination's own error.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/error.hpp"
#include "registry/fileslogsloader/contract/logs_and_files.hpp"

struct archive;

namespace registry::backend::logarchive {

// What the header of one entry says; every entry is a regular file.
struct Entry {
  std::string Name;
  uint32_t Perm = 0;
  int64_t Uid = 0, Gid = 0;
  int64_t Size = 0;
  time_t MTime = 0;
};

class TarGzWriter {
 public:
  explicit TarGzWriter(fileslogsloader::ByteWriter& destination);
  ~TarGzWriter();
  TarGzWriter(const TarGzWriter&) = delete;
  TarGzWriter& operator=(const TarGzWriter&) = delete;

  // Starts the archive; a failure is "archive: " and the library's text.
  platform::Status Open();
  // An entry's header, then exactly Size bytes of data through WriteData; a failure is the
  // destination's error or "archive/tar: " and the library's text.
  platform::Status WriteHeader(const Entry& entry);
  platform::Status WriteData(const char* data, size_t n);
  // Writes the tar end and the gzip trailer (call it whether or not the entries succeeded). A
  // failure is the destination's error, else failurePrefix and the library's text.
  platform::Status Close(std::string_view failurePrefix);

 private:
  platform::Status failure(std::string_view prefix) const;

  fileslogsloader::ByteWriter* dst;
  std::optional<platform::Error> err;  // the destination's first failure
  struct archive* a;
};

}  // namespace registry::backend::logarchive
