// Downloads of stored files by their download path, with byte ranges.
#include "platform/fileserver/fileserver.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "registry/http_common/http_common.hpp"
#include "registry/http_interface/http_interface.hpp"
#include "registry/registry_logic/registry_logic.hpp"
#include "sevlog/sevlog.hpp"

namespace registry::http_interface {

namespace hc = registry::http_common;
namespace rl = registry::registry_logic;
namespace fs = platform::fileserver;

namespace {

// A stored file as the content server reads it.
class StoredFile : public fs::File {
 public:
  // Borrows the file: the handler that opened it keeps ownership, and it must outlive this
  // adapter.
  explicit StoredFile(registry::storage::ReadCloserSize& f) : f_(f) {}
  platform::Result<size_t> Read(char* dst, size_t n) override { return f_.Read(dst, n); }
  platform::Result<int64_t> Seek(int64_t offset, fs::Whence whence) override {
    // The cast carries the number over, so both Whence enums must give start, current and end the
    // same values.
    return f_.Seek(offset, static_cast<registry::storage::ReadCloserSize::Whence>(whence));
  }
  platform::Result<std::vector<fs::FileInfo>> Readdir(int) override {
    return platform::fail(fs::kFileError, "readdir: not a directory");
  }
  platform::Result<fs::FileInfo> Stat() override {
    auto size = f_.Size();
    if (!size) return std::unexpected(size.error());
    fs::FileInfo fi;
    fi.size = *size;
    // Only the size is filled in; the other fields keep their defaults.
    return fi;
  }
  platform::Status Close() override { return f_.Close(); }
  int NativeHandle() const override { return f_.NativeHandle(); }

 private:
  registry::storage::ReadCloserSize& f_;
};

}  // namespace

// Opens the file named by the path, answers HEAD itself and leaves other methods to the content
// server. Each return after a successful open closes the file first.
void HandleDownload(ResponseWriter& w, Request& r) {
  sevlog::V(4).Info("starting http download");
  std::string_view path = r.url.Path;
  constexpr std::string_view kPrefix = "/download/";
  // "/download/a/b.img" gives "a/b.img"; a path without the prefix is used as it is. The view
  // points into the request's URL, so that must stay unchanged while it is in use.
  if (path.substr(0, kPrefix.size()) == kPrefix) path.remove_prefix(kPrefix.size());
  auto file = rl::FileReader()->OpenReader(path);
  if (!file) {
    sevlog::Error(file.error().text());
    hc::OutputJsonError(w, file.error(), 404);
    return;
  }
  auto size = (*file)->Size();
  if (!size) {
    hc::OutputJsonError(w, size.error(), 400);
    (void)(*file)->Close();
    return;
  }
  w.header().Set("Content-Type", "application/octet-stream");
  // HEAD reports the full size and sends no content, whatever range was asked for.
  if (r.method == "HEAD") {
    w.header().Set("Content-Length", std::to_string(*size));
    w.WriteHeader(200);
    (void)(*file)->Close();
    return;
  }
  // No validator is sent: a request with If-Range gets the whole file.
  StoredFile content(**file);
  // The part after the last slash: "a/b.img" gives "b.img", and a path without a slash is taken
  // whole.
  std::string name(path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1));
  fs::ServeContent(w, r, name, platform::Time(), *size, content);
  sevlog::V(4).Info("download finished");
  (void)(*file)->Close();
}

}  // namespace registry::http_interface
