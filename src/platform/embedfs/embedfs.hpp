// Read-only file tables compiled into the program. A table maps cleaned absolute paths to
// directories, plain files and gzip-compressed files; compressed files are inflated as they
// are read, seeks only record the position. The bytes live in the program image (emitted as
// .incbin blobs by the embedgen tool at build time); tables are built by generated code from
// EntryDef arrays.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fileserver/fs.hpp"

namespace platform::embedfs {

enum class Kind : uint8_t { kDir = 0, kPlain = 1, kCompressed = 2 };

// One row of a generated table. Directories list their children by the rows that follow
// with that parent, in row order.
struct EntryDef {
  const char* path;  // "/", "/static/js/app.js"
  const char* name;  // "/" for the root, else the last element
  Kind kind;
  int64_t mod_sec;   // Unix seconds and nanoseconds of the fixed modification time
  int32_t mod_nsec;
  const unsigned char* data;  // content or gzip member
  uint64_t data_size;
  int64_t uncompressed_size;  // for compressed files
};

class Table : public fileserver::FileSystem {
 public:
  Table(const EntryDef* defs, size_t count);
  // Opens the cleaned, absolute form of name; unknown paths fail as not existing.
  Result<std::unique_ptr<fileserver::File>> Open(std::string_view name) const override;
  // Every path of the table in row order.
  std::vector<std::string> Paths() const;

  struct Node {
    const EntryDef* def;
    std::vector<const Node*> children;
    fileserver::FileInfo Info() const;
  };

 private:
  std::vector<Node> nodes_;
  std::map<std::string, size_t, std::less<>> index_;
};

}  // namespace platform::embedfs
