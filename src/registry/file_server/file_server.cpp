/*
 * Serves a file area over HTTP under /files/: POST stores the files of a multipart form, and GET
 * returns a file's content or a directory's listing as JSON. Both handlers turn the request path
 * into a name within the area and reach the files through the same store. An upload is copied
 * chunk by chunk into a writer whose close puts the new content in place. A download asks for the
 * entry's properties first, then either builds a listing or lends the opened file to the content
 * server through a small adapter.
 */
#include "registry/file_server/file_server.hpp"

#include <fcntl.h>

#include <ctime>

#include "platform/fileserver/fileserver.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "platform/json/json.hpp"
#include "platform/paths/paths.hpp"
#include "platform/multipart/multipart.hpp"
#include "registry/http_common/http_common.hpp"
#include "sevlog/sevlog.hpp"

namespace registry::file_server {

namespace hc = registry::http_common;
namespace fl = registry::fileslogsloader;
namespace mp = platform::multipart;
namespace pfs = platform::fileserver;

namespace {

// Gives 0 for a missing header and for one with a character other than a digit, such as "-1" or
// "12a".
int64_t DeclaredLength(const Request& r) {
  std::string v = r.header.Get("Content-Length");
  if (v.empty()) return 0;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    // Tested before the multiplication: with n at most (INT64_MAX - 9) / 10, n * 10 + 9 still
    // fits, so the signed arithmetic cannot overflow.
    if (n > (INT64_MAX - 9) / 10) return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

// A modification time in the local zone, as listings show it.
std::string LocalTimeText(platform::Time t) {
  time_t s = static_cast<time_t>(t.UnixSec());
  struct tm tm {};
  ::localtime_r(&s, &tm);
  // The moment itself stays the same and only its offset changes: with tm_gmtoff 7200, 12:00 UTC
  // is shown as 14:00. The offset is the one in force at that time, so summer and winter files may
  // differ.
  t.offset_sec = static_cast<int32_t>(tm.tm_gmtoff);
  t.utc = tm.tm_gmtoff == 0;
  return t.Format();
}

// Lends a store file to ServeContent. It only borrows the file, which has to outlive it. Stat and
// Readdir can fail outright because name, time and size are passed to ServeContent as arguments.
class AreaFile : public pfs::File {
 public:
  explicit AreaFile(fl::ReadSeekerCloser& f) : f_(f) {}
  platform::Result<size_t> Read(char* dst, size_t n) override { return f_.Read(dst, n); }
  platform::Result<int64_t> Seek(int64_t offset, pfs::Whence whence) override {
    // The cast relies on both Whence enumerations giving start, current and end the same numbers;
    // reordering one of them would make seeks land in the wrong place without an error.
    return f_.Seek(offset, static_cast<fl::Whence>(whence));
  }
  platform::Result<std::vector<pfs::FileInfo>> Readdir(int) override {
    return platform::fail(pfs::kFileError, "readdir: not a directory");
  }
  platform::Result<pfs::FileInfo> Stat() override { return platform::fail(pfs::kFileError, "stat: not supported"); }
  platform::Status Close() override { return f_.Close(); }
  int NativeHandle() const override { return f_.NativeHandle(); }

 private:
  fl::ReadSeekerCloser& f_;
};

// Whether a path or name holds a control character (a NUL would cut the name short where
// it reaches the file system, so "b\0c" would name "b").
bool HasControl(std::string_view s) {
  // Read as unsigned char because the bytes of non-ASCII UTF-8 names are negative where char is
  // signed, and would then count as below 0x20.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

// Drops the leading slash and then "files", keeping the slash that follows: "/files/logs/a.txt"
// gives "/logs/a.txt", and "/files/" gives "/".
std::string AreaName(const std::string& requestPath) {
  std::string name = requestPath.empty() ? "" : requestPath.substr(1);
  if (name.compare(0, 5, "files") == 0) name = name.substr(5);
  return name;
}

// The handlers capture this object, so it has to live as long as the router can call them.
void FileServer::RegisterRoutes(platform::router::Router& router) {
  router.PathPrefix("/files/").Methods({"POST"}).HandlerFunc([this](ResponseWriter& w, Request& r) {
    handleFileUpload(w, r);
  }).Name("upload_file");
  router.PathPrefix("/files/").Methods({"GET"}).HandlerFunc([this](ResponseWriter& w, Request& r) {
    handleFileServe(w, r);
  }).Name("download_file");
}

void FileServer::handleFileUpload(ResponseWriter& w, Request& r) {
  if (HasControl(r.url.Path)) {
    hc::OutputJsonError(w, platform::Error("invalid URL path"), 400);
    return;
  }
  const int64_t length = DeclaredLength(r);
  const int64_t free = server->GetFreeDiskSpaceInBytes();
  sevlog::Info("free space:", platform::Sprintf("%d", free));
  // The declared length covers the whole form, boundaries and part headers included, so it is a
  // little more than the files need. The check comes before the body is read.
  if (free < length) {
    sevlog::Error("insufficient space ", platform::Sprintf("%d", free), " for ", platform::Sprintf("%d", length));
    hc::OutputJsonError(w, platform::Error("not enough disk space"), 507);
    return;
  }
  const std::string dir = AreaName(r.url.Path);
  auto boundary = mp::FormDataBoundary(r.header.Get("Content-Type"));
  if (!boundary) {
    hc::OutputJsonError(w, boundary.error(), 400);
    return;
  }
  mp::Reader reader([&r](char* dst, size_t n) { return r.ReadBody(dst, n); }, *boundary);
  for (;;) {
    auto next = reader.NextPart();
    if (!next) {
      hc::OutputJsonError(w, next.error(), 500);
      return;
    }
    mp::Part* part = *next;
    // A null part is the regular end of the form, as opposed to the error handled above.
    if (!part) break;
    // Ordinary form fields have no file name and are passed over, so a form without files still
    // gets the OK answer.
    if (part->Disposition() != "form-data" || part->FormName().empty() || part->FileName().empty()) continue;
    if (HasControl(part->FileName())) {
      hc::OutputJsonError(w, platform::Error("invalid file name"), 400);
      return;
    }
    sevlog::Info("Filename: ", part->FileName());
    (void)server->MkdirAll(dir);
    std::string target = dir + "/" + part->FileName();
    sevlog::Info("Writing file to ", target);
    // Parts are stored one after the other. If a later one fails, the files already closed stay in
    // place although the request reports an error.
    auto file = server->OpenFileForWriting(target, O_CREAT | O_TRUNC);
    if (!file) {
      sevlog::Info("error while opening file");
      sevlog::Error(file.error().text());
      hc::OutputJsonError(w, file.error(), 500);
      return;
    }
    int64_t written = 0;
    platform::Status copied;
    for (;;) {
      auto chunk = part->ReadView();
      if (!chunk) {
        copied = std::unexpected(chunk.error());
        break;
      }
      // An empty chunk marks the end of the part, not a failure.
      if (chunk->empty()) break;
      auto n = (*file)->Write(*chunk);
      if (!n) {
        copied = std::unexpected(n.error());
        break;
      }
      written += static_cast<int64_t>(*n);
    }
    if (!copied) {
      // The writer is dropped unclosed: the store discards what it wrote and the earlier
      // file of that name stays whole.
      sevlog::Error(copied.error().text());
      file->reset();
      hc::OutputJsonError(w, copied.error(), 500);
      return;
    }
    sevlog::Info("bytes written: ", platform::Sprintf("%d", written));
    // The close is when the new content replaces the old one: its failure is the upload's.
    if (auto st = (*file)->Close(); !st) {
      hc::OutputJsonError(w, st.error(), 500);
      return;
    }
  }
  hc::OutputJsonOK(w);
}

// Writes the JSON by hand, for example {"dir":false,"name":"a.txt","size":12,"time":...} for a
// file; directories have no size key. An empty directory gives "[]" and a newline.
platform::Result<std::string> FileServer::makeFileListMap(const std::string& name) {
  auto entries = server->ListFiles(name);
  if (!entries) return std::unexpected(entries.error());
  std::string out = "[";
  bool first = true;
  for (const auto& e : *entries) {
    if (!first) out += ",";
    first = false;
    out += "{\"dir\":";
    out += e.IsDir ? "true" : "false";
    out += ",\"name\":";
    platform::json::AppendQuoted(out, e.Name);
    if (!e.IsDir) out += ",\"size\":" + std::to_string(e.Size);
    out += ",\"time\":";
    platform::json::AppendQuoted(out, LocalTimeText(e.ModTime));
    out += "}";
  }
  out += "]\n";
  return out;
}

void FileServer::handleFileServe(ResponseWriter& w, Request& r) {
  if (HasControl(r.url.Path)) {
    hc::OutputJsonError(w, platform::Error("invalid URL path"), 400);
    return;
  }
  const std::string name = AreaName(r.url.Path);
  sevlog::Info("Getting files for: ", name);
  auto props = server->FileProperties(name);
  if (!props) {
    hc::OutputJsonError(w, props.error(), 500);
    return;
  }
  if (props->IsDir) {
    auto list = makeFileListMap(name);
    if (!list) {
      sevlog::Error(list.error().text());
      hc::OutputJsonError(w, list.error(), 404);
      return;
    }
    w.header().Set("Content-Type", "application/json");
    (void)w.Write(*list);
    return;
  }
  w.header().Set("Content-Type", "application/octet-stream");
  auto file = server->OpenFile(name);
  if (!file) {
    hc::OutputJsonError(w, file.error(), 404);
    return;
  }
  serve(w, r, *file, name);
}

// Takes over closing the opened file and does so on both ways out, so the caller must not close it
// again.
void FileServer::serve(ResponseWriter& w, Request& r, fl::OpenedFile& file, const std::string& name) {
  if (platform::paths::ContainsDotDot(r.url.Path)) {
    hc::OutputJsonError(w, platform::Error("invalid URL path"), 400);
    (void)file.File->Close();
    return;
  }
  auto slash = name.rfind('/');
  serveFile(w, r, *file.File, slash == std::string::npos ? name : name.substr(slash + 1), file.ModTime);
  (void)file.File->Close();
}

void FileServer::serveFile(ResponseWriter& w, Request& r, fl::ReadSeekerCloser& file, const std::string& baseName,
                           platform::Time modTime) {
  const std::string& p = r.url.Path;
  static constexpr std::string_view kIndex = "/index.html";
  // Such a path is redirected to its directory instead of being served: "/files/site/index.html"
  // with "./" resolves to "/files/site/", and the query is kept.
  if (p.size() >= kIndex.size() && p.compare(p.size() - kIndex.size(), kIndex.size(), kIndex) == 0) {
    std::string location = "./";
    if (!r.url.RawQuery.empty()) location += "?" + r.url.RawQuery;
    w.header().Set("Location", location);
    w.WriteHeader(301);
    return;
  }
  // The size comes from the end of the file, as the content server would find it.
  auto end = file.Seek(0, fl::Whence::kEnd);
  // Finding the size left the position at the end, so it has to go back to the start before the
  // content is read.
  if (!end || !file.Seek(0, fl::Whence::kStart)) {
    hc::OutputJsonError(w, end ? platform::Error("seek: failed") : end.error(), 500);
    return;
  }
  AreaFile content(file);
  pfs::ServeContent(w, r, baseName, modTime, *end, content);
}

}  // namespace registry::file_server
