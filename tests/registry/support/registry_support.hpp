// Helpers of the registry's storage tests: a temporary base path that is removed at the end,
// raw file helpers that bypass the store, and a stream over a text.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "registry/plugins/storage/storage.hpp"

namespace registrytest {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kova-registry-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    if (p) path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, std::string_view content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Every name in a directory tree (relative paths), links included and not followed.
inline std::vector<std::string> Tree(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(fs::relative(it->path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A stream over a text, handed out in pieces of at most `chunk` bytes.
class StringReader : public registry::storage::Reader {
 public:
  explicit StringReader(std::string data, size_t chunk = 1 << 20) : data_(std::move(data)), chunk_(chunk) {}
  platform::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

// A stream that fails after handing out `good` bytes.
class BrokenReader : public registry::storage::Reader {
 public:
  explicit BrokenReader(size_t good) : good_(good) {}
  platform::Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ >= good_) return platform::fail("unexpected EOF");
    size_t k = std::min(n, good_ - pos_);
    std::fill_n(buf, k, 'x');
    pos_ += k;
    return k;
  }

 private:
  size_t good_;
  size_t pos_ = 0;
};

}  // namespace registrytest
