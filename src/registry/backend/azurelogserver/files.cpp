// The file operations of the Data Lake store and the archive of a service's log files. Names
// are checked with the ".." test and cleaned relative to the file system's root.
#include <fcntl.h>
#include <openssl/rand.h>

#include <algorithm>
#include <vector>

#include "centralLogging/beneath.hpp"
#include "centralLogging/formatable.hpp"
#include "platform/paths/paths.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "registry/backend/azurelogserver/backend.hpp"
#include "registry/backend/logarchive/tar_gz.hpp"
#include "sevlog/sevlog.hpp"

namespace registry::backend::azurelogserver {

namespace {

platform::Time ToTime(std::chrono::system_clock::time_point t) {
  // Split into whole seconds and the rest: 1,500,000,000 ns becomes 1 s and 500,000,000 ns.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return platform::Time::Unix(ns / 1000000000, ns % 1000000000);
}

fl::FileInfo Describe(const az::FileInfo& f) {
  fl::FileInfo fi;
  fi.Name = f.FName;
  fi.Size = f.FSize;
  // A fixed mode: the permissions held by the service are not carried over.
  fi.Mode = 0777;
  fi.ModTime = ToTime(f.LastModified);
  fi.IsDir = f.Dir;
  return fi;
}

// The store's reader over the client's read-ahead reader: 0 bytes at the end of the file.
class Reader : public fl::ReadSeekerCloser {
 public:
  explicit Reader(std::unique_ptr<az::BufferedReader> r) : r_(std::move(r)) {}
  platform::Status Close() override { return r_->Close(); }
  // Bytes take precedence over an error that arrives with them. A read that brings neither bytes,
  // end nor error is repeated, so that 0 always means the end of the file to the caller, except
  // when n is 0.
  platform::Result<size_t> Read(char* dst, size_t n) override {
    for (;;) {
      auto res = r_->Read(dst, n);
      if (res.n > 0 || res.eof()) return res.n;
      if (res.err) return std::unexpected(*res.err);
      // Without this a request for no bytes could loop forever.
      if (n == 0) return size_t(0);
    }
  }
  platform::Result<int64_t> Seek(int64_t offset, fl::Whence whence) override {
    // Relies on the numeric values of fl::Whence being the ones the client's reader expects.
    return r_->Seek(offset, static_cast<int>(whence));
  }

 private:
  std::unique_ptr<az::BufferedReader> r_;
};

// Writes appends; Close commits. With a temporary, Close also renames it over the name, and a
// writer dropped without Close deletes its temporary, so the earlier file stays whole.
class Writer : public fl::WriteCloser {
 public:
  // An empty tmp means that f is the named file itself, so Close only commits and nothing is
  // renamed or deleted.
  Writer(std::shared_ptr<az::AdlClient> c, std::unique_ptr<az::ADLFile> f, std::string tmp, std::string name)
      : client_(std::move(c)), file_(std::move(f)), tmp_(std::move(tmp)), name_(std::move(name)) {}
  ~Writer() override {
    // Close resets file_, so this deletes only for a writer that was never closed.
    if (file_ && !tmp_.empty()) (void)client_->Delete(tmp_);
  }
  platform::Result<size_t> Write(std::string_view data) override {
    if (!file_) return platform::fail(platform::Sprintf("write %s: file already closed", name_));
    auto r = file_->Write(data.data(), data.size());
    if (r.err) {
      // Remembered until Close: a later write or the commit may succeed, yet the content would
      // have a gap and must not replace the earlier file.
      failed_ = true;
      return std::unexpected(*r.err);
    }
    return r.n;
  }
  platform::Status Close() override {
    if (!file_) return platform::fail(platform::Sprintf("close %s: file already closed", name_));
    auto st = file_->Close();
    // Reset whatever the commit returned, so a second Close or a late Write reports "already
    // closed" and the destructor leaves the temporary to this method.
    file_.reset();
    if (!tmp_.empty()) {
      if (st && failed_) st = platform::fail(platform::Sprintf("close %s: an earlier write failed", name_));
      if (st) st = client_->Rename(tmp_, name_);
      // Reached after a failed commit, an earlier failed write or a failed rename; the caller gets
      // that first error, not the result of the delete.
      if (!st) (void)client_->Delete(tmp_);
    }
    return st;
  }

 private:
  std::shared_ptr<az::AdlClient> client_;
  std::unique_ptr<az::ADLFile> file_;
  std::string tmp_, name_;
  bool failed_ = false;
};

// Each byte gives two digits, so 10 becomes "0a" and the suffix has 16 characters.
std::string RandomHex() {
  unsigned char b[8];
  RAND_bytes(b, sizeof b);
  std::string out;
  for (unsigned char c : b) out += platform::Sprintf("%02x", int(c));
  return out;
}

}  // namespace

// Returns from the function that uses it, so it fits only functions returning a Status or Result.
// It expands to a bare if; use it as a statement of its own, not before an else.
#define KOVA_CHECK_NAME(name) \
  if (platform::paths::ContainsDotDot(name)) return platform::fail("contains too many dots")

platform::Result<fl::FileInfo> Backend::FileProperties(const std::string& name) {
  KOVA_CHECK_NAME(name);
  auto st = client->Stat(platform::paths::CleanBeneath(name));
  if (!st) return std::unexpected(st.error());
  auto fi = Describe(*st);
  // The root has no name of its own and is shown as ".".
  if (fi.Name.empty()) fi.Name = ".";
  return fi;
}

// One entry that cannot be converted fails the whole listing. TailServiceLog depends on the order
// of the result.
platform::Result<std::vector<fl::FileInfo>> Backend::ListFiles(const std::string& dirname) {
  KOVA_CHECK_NAME(dirname);
  auto entries = client->Readdir(platform::paths::CleanBeneath(dirname));
  if (!entries) return std::unexpected(entries.error());
  std::vector<fl::FileInfo> out;
  for (const auto& e : *entries) {
    auto fi = az::NewFileInfoFromPath(e);
    if (!fi) return std::unexpected(fi.error());
    out.push_back(Describe(*fi));
  }
  // Newest first; the service's times have whole seconds, so among equal times the name that
  // sorts last (a log file's later time stamp) comes first.
  std::stable_sort(out.begin(), out.end(), [](const fl::FileInfo& a, const fl::FileInfo& b) {
    if (a.ModTime != b.ModTime) return b.ModTime.Before(a.ModTime);
    return a.Name > b.Name;
  });
  return out;
}

platform::Status Backend::MkdirAll(const std::string& dirname) {
  KOVA_CHECK_NAME(dirname);
  return client->Mkdir(platform::paths::CleanBeneath(dirname));
}

platform::Result<fl::OpenedFile> Backend::OpenFile(const std::string& name) {
  KOVA_CHECK_NAME(name);
  std::string rel = platform::paths::CleanBeneath(name);
  auto st = client->Stat(rel);
  if (!st) return platform::fail(platform::Sprintf("not found: %s", name));
  if (st->Dir) return platform::fail(platform::Sprintf("%s is a directory", name));
  auto r = client->OpenFileForReading(rel);
  if (!r) return platform::fail(platform::Sprintf("Error opening file: %s, %v", name, r.error().text()));
  fl::OpenedFile out;
  out.File = std::make_unique<Reader>(std::move(*r));
  out.ModTime = ToTime(st->LastModified);
  return out;
}

// A flag set with O_TRUNC but without O_APPEND replaces the file through a temporary; all others
// write to the named file directly, where data already appended is not undone by a later failure.
platform::Result<std::unique_ptr<fl::WriteCloser>> Backend::OpenFileForWriting(const std::string& name, int flags) {
  KOVA_CHECK_NAME(name);
  std::string rel = platform::paths::CleanBeneath(name);
  if (rel.empty()) return platform::fail(platform::Sprintf("open %s: is a directory", name));
  if ((flags & O_TRUNC) && !(flags & O_APPEND)) {
    // Checked now because the rename comes only at Close, after the whole upload. A failed Stat is
    // no obstacle, since the file may simply not exist yet.
    if (auto st = client->Stat(rel); st && st->Dir) return platform::fail(platform::Sprintf("open %s: is a directory", name));
    auto slash = rel.rfind('/');
    std::string dir = slash == std::string::npos ? "" : rel.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? rel : rel.substr(slash + 1);
    // For "a/b.txt" this is "a/.b.txt.upload-" and the random digits: same directory, so Close
    // renames within it, and a leading dot that marks it as hidden.
    std::string tmp = dir + "." + base + ".upload-" + RandomHex();
    auto f = client->OpenFileForWriting(tmp, O_CREAT);
    if (!f) return std::unexpected(f.error());
    std::unique_ptr<fl::WriteCloser> w = std::make_unique<Writer>(client, std::move(*f), tmp, rel);
    return w;
  }
  auto f = client->OpenFileForWriting(rel, flags);
  if (!f) return std::unexpected(f.error());
  std::unique_ptr<fl::WriteCloser> w = std::make_unique<Writer>(client, std::move(*f), "", rel);
  return w;
}

// ---- Compress

platform::Status Backend::Compress(const std::string& service, fl::ByteWriter& destination) {
  std::string p = logDir + "/" + service;
  if (auto st = centralLogging::CheckServiceName(service, "Unable to tar files - stat %s: invalid service name", p); !st)
    return st;
  // Tested before the archive is opened, so an unknown service ends here with a plain error
  // instead of an empty archive.
  if (auto st = client->Stat(p); !st) return platform::fail(platform::Sprintf("Unable to tar files - %v", st.error().text()));
  logarchive::TarGzWriter ar(destination);
  if (auto st = ar.Open(); !st) return st;
  // From here on failures are kept in result rather than returned, so that control reaches
  // ar.Close below.
  platform::Status result = platform::ok();
  auto listing = client->ListDirRecursive(p);
  if (!listing) {
    sevlog::Error("Error listing dir ", p, ": ", listing.error().text());
    result = std::unexpected(listing.error());
  } else {
    std::vector<char> buf(1 << 20);
    while (auto fi = (*listing)->Recv()) {
      if (fi->FName.empty()) continue;
      result = ar.WriteHeader({.Name = fi->FName,
                               .Perm = 0777,
                               .Size = fi->FSize,
                               .MTime = std::chrono::system_clock::to_time_t(fi->LastModified)});
      if (!result) break;
      // Directories and empty files consist of their header alone.
      if (fi->Dir || fi->FSize == 0) continue;
      auto r = client->OpenFileForReading(fi->Path);
      if (!r) {
        result = std::unexpected(r.error());
        break;
      }
      // Exactly the size in the header: a file that grew is cut there, one that shrank fails.
      int64_t left = fi->FSize;
      // With 10 bytes in the header, a file grown to 15 is read for 10 and the loop ends; one cut
      // to 8 reaches its end with left at 2 and fails. Bytes are archived before the end is
      // examined, since one read may bring both.
      while (left > 0) {
        auto n = (*r)->Read(buf.data(), static_cast<size_t>(std::min<int64_t>(left, int64_t(buf.size()))));
        if (n.n > 0) {
          result = ar.WriteData(buf.data(), n.n);
          if (!result) break;
          left -= static_cast<int64_t>(n.n);
        }
        if (left > 0 && n.eof()) {
          result = platform::fail(platform::Sprintf("archive/tar: %s shrank while being archived", fi->Path));
          break;
        }
        // The end of the file is excluded because with left at 0 it is the normal finish.
        if (n.err && !n.eof()) {
          result = std::unexpected(*n.err);
          break;
        }
      }
      (void)(*r)->Close();
      // The inner breaks leave only the read loop; this one ends the archive after the reader has
      // been closed.
      if (!result) break;
    }
    (*listing)->Close();
  }
  // The tar end and the gzip trailer are written in every case.
  auto closed = ar.Close("archive/tar: ");
  // The first failure wins: an error from closing is reported only when everything before it
  // succeeded.
  if (result && !closed) return closed;
  return result;
}

}  // namespace registry::backend::azurelogserver
