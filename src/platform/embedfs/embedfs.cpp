/*
 * Serves a fixed array of rows as a read-only file system. The constructor turns the rows into
 * nodes, indexes them by path and links them to their parent directories; Open looks up a cleaned
 * path and returns a new handle for the row's kind. Handles on one path share its node but keep
 * their own position. They hold bare pointers into the table, which must therefore outlive them.
 */
#include "platform/embedfs/embedfs.hpp"

#include <zlib.h>

#include <cstring>

#include "platform/paths/paths.hpp"

namespace platform::embedfs {

namespace fs = platform::fileserver;

fs::FileInfo Table::Node::Info() const {
  fs::FileInfo fi;
  fi.name = def->name;
  fi.mod_time = platform::Time::Unix(def->mod_sec, def->mod_nsec);
  switch (def->kind) {
    case Kind::kDir:
      fi.is_dir = true;
      fi.mode = 0755;
      fi.size = 0;
      break;
    case Kind::kPlain:
      fi.mode = 0444;
      fi.size = int64_t(def->data_size);
      break;
    case Kind::kCompressed:
      fi.mode = 0444;
      fi.size = def->uncompressed_size;
      break;
  }
  return fi;
}

Table::Table(const EntryDef* defs, size_t count) {
  nodes_.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    nodes_.push_back(Node{&defs[i], {}});
    // A path that occurs twice resolves to its last row, as the later index overwrites the
    // earlier.
    index_[defs[i].path] = i;
  }
  // A second pass, so that a row may come before its parent, and so that the addresses stored in
  // children are taken once nodes_ has stopped growing.
  for (auto& n : nodes_) {
    std::string_view p = n.def->path;
    if (p == "/") continue;
    // "/static/js/app.js" gives "/static/js"; "/static" gives an empty string, which stands for
    // the root. A row whose parent has no row can still be opened but appears in no listing.
    std::string parent(p.substr(0, p.rfind('/')));
    if (parent.empty()) parent = "/";
    auto it = index_.find(parent);
    if (it != index_.end()) nodes_[it->second].children.push_back(&n);
  }
}

std::vector<std::string> Table::Paths() const {
  std::vector<std::string> out;
  for (const auto& n : nodes_) out.push_back(n.def->path);
  return out;
}

namespace {

class DirFile : public fs::File {
 public:
  explicit DirFile(const Table::Node* n) : n_(n) {}
  Result<size_t> Read(char*, size_t) override {
    return fail(fs::kFileError, std::string("cannot Read from directory ") + n_->def->name);
  }
  Result<int64_t> Seek(int64_t offset, fs::Whence whence) override {
    if (offset == 0 && whence == fs::Whence::kStart) {
      pos_ = 0;
      return 0;
    }
    return fail(fs::kFileError, std::string("unsupported Seek in directory ") + n_->def->name);
  }
  // A count below 1 returns all that is left, possibly nothing, without an error; a positive count
  // pages. With 5 children and count 2 the calls give 2, 2 and 1 entries, then kEOF.
  Result<std::vector<fs::FileInfo>> Readdir(int count) override {
    std::vector<fs::FileInfo> out;
    size_t left = n_->children.size() - pos_;
    if (count > 0 && left == 0) return fail(fs::kEOF, "EOF");
    size_t k = count < 1 ? left : std::min(left, size_t(count));
    for (size_t i = 0; i < k; ++i) out.push_back(n_->children[pos_ + i]->Info());
    pos_ += k;
    return out;
  }
  Result<fs::FileInfo> Stat() override { return n_->Info(); }
  Status Close() override { return ok(); }

 private:
  const Table::Node* n_;
  size_t pos_ = 0;
};

class PlainFile : public fs::File {
 public:
  explicit PlainFile(const Table::Node* n) : n_(n) {}
  Result<size_t> Read(char* dst, size_t n) override {
    int64_t size = int64_t(n_->def->data_size);
    // Seek may have moved past the end, which reads as end of file.
    if (pos_ >= size) return size_t(0);
    size_t k = size_t(std::min<int64_t>(int64_t(n), size - pos_));
    std::memcpy(dst, n_->def->data + pos_, k);
    pos_ += int64_t(k);
    return k;
  }
  Result<int64_t> Seek(int64_t offset, fs::Whence whence) override {
    int64_t base = whence == fs::Whence::kStart ? 0 : whence == fs::Whence::kCurrent ? pos_ : int64_t(n_->def->data_size);
    int64_t np = base + offset;
    if (np < 0) return fail(fs::kFileError, "bytes.Reader.Seek: negative position");
    pos_ = np;
    return np;
  }
  Result<std::vector<fs::FileInfo>> Readdir(int) override {
    return fail(fs::kFileError, std::string("cannot Readdir from file ") + n_->def->name);
  }
  Result<fs::FileInfo> Stat() override { return n_->Info(); }
  Status Close() override { return ok(); }

 private:
  const Table::Node* n_;
  int64_t pos_ = 0;
};

class CompressedFile : public fs::File {
 public:
  explicit CompressedFile(const Table::Node* n) : n_(n) {}
  ~CompressedFile() override { End(); }
  Result<size_t> Read(char* dst, size_t n) override {
    if (pos_ >= n_->def->uncompressed_size || n == 0) return size_t(0);
    // Inflating cannot run backwards, so a position behind the decompressor means starting over:
    // after reading to 50000, a seek to 10000 inflates the first 10000 bytes again.
    if (!open_ || pos_ < dpos_) {
      if (auto s = Restart(); !s) return fail(s.error());
    }
    char scratch[16384];
    // Catches up by inflating into scratch and discarding: from 0 to 40000 takes 16384, 16384 and
    // 7232 bytes. A stream that ends early yields 0, which must leave the loop or it would never
    // finish.
    while (dpos_ < pos_) {
      size_t want = size_t(std::min<int64_t>(sizeof scratch, pos_ - dpos_));
      auto got = Inflate(scratch, want);
      if (!got) return fail(got.error());
      if (*got == 0) return size_t(0);
      dpos_ += int64_t(*got);
    }
    auto got = Inflate(dst, n);
    if (!got) return fail(got.error());
    dpos_ += int64_t(*got);
    pos_ = dpos_;
    return *got;
  }
  Result<int64_t> Seek(int64_t offset, fs::Whence whence) override {
    int64_t base = whence == fs::Whence::kStart ? 0 : whence == fs::Whence::kCurrent ? pos_ : n_->def->uncompressed_size;
    pos_ = base + offset;
    return pos_;
  }
  Result<std::vector<fs::FileInfo>> Readdir(int) override {
    return fail(fs::kFileError, std::string("cannot Readdir from file ") + n_->def->name);
  }
  Result<fs::FileInfo> Stat() override { return n_->Info(); }
  std::string_view GzipMember() const override {
    return {reinterpret_cast<const char*>(n_->def->data), size_t(n_->def->data_size)};
  }
  Status Close() override {
    End();
    return ok();
  }

 private:
  // open_ keeps z_ from being released twice, since Close, Restart and the destructor all come
  // here. pos_ survives, so a Read after Close restarts and catches up.
  void End() {
    if (open_) inflateEnd(&z_);
    open_ = false;
  }
  Status Restart() {
    End();
    std::memset(&z_, 0, sizeof z_);
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer.
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK)
      return fail(fs::kFileError, "unexpected error reading own gzip compressed bytes: inflate init");
    z_.next_in = const_cast<Bytef*>(n_->def->data);
    z_.avail_in = uInt(n_->def->data_size);
    open_ = true;
    dpos_ = 0;
    return ok();
  }
  // Fills dst unless the stream ends first, and returns the bytes produced. z_ keeps its input
  // position between calls, so each call continues where the last stopped; the caller advances
  // dpos_.
  Result<size_t> Inflate(char* dst, size_t n) {
    z_.next_out = reinterpret_cast<Bytef*>(dst);
    z_.avail_out = uInt(n);
    while (z_.avail_out > 0) {
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK) {
        return fail(fs::kFileError, std::string("unexpected error reading own gzip compressed bytes: ") +
                                        (z_.msg ? z_.msg : "inflate failed"));
      }
    }
    return n - z_.avail_out;
  }

  const Table::Node* n_;
  z_stream z_{};
  bool open_ = false;
  int64_t pos_ = 0;   // the position readers asked for
  int64_t dpos_ = 0;  // how far the decompressor has produced
};

}  // namespace

Result<std::unique_ptr<fs::File>> Table::Open(std::string_view name) const {
  std::string p = paths::Clean("/" + std::string(name));
  auto it = index_.find(p);
  if (it == index_.end()) return fail(fs::kNotExist, "open " + p + ": file does not exist");
  const Node* n = &nodes_[it->second];
  switch (n->def->kind) {
    case Kind::kDir: return std::unique_ptr<fs::File>(new DirFile(n));
    case Kind::kPlain: return std::unique_ptr<fs::File>(new PlainFile(n));
    case Kind::kCompressed: return std::unique_ptr<fs::File>(new CompressedFile(n));
  }
  // Reached only when kind holds a value outside the enumerators.
  return fail(fs::kNotExist, "open " + p + ": file does not exist");
}

}  // namespace platform::embedfs
