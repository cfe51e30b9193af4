// The registry's file area: uploads of multipart files into a directory, directory listings
// (newest first) and downloads with conditional requests and byte ranges, all under /files/.
#pragma once

#include <memory>
#include <string>

#include "platform/router/router.hpp"
#include "registry/fileslogsloader/contract/logs_and_files.hpp"

namespace registry::file_server {

using Backend = registry::fileslogsloader::FileServerBackend;
using platform::httpserver::Request;
using platform::httpserver::ResponseWriter;

class FileServer {
 public:
  explicit FileServer(std::shared_ptr<Backend> backend) : server(std::move(backend)) {}
  // POST and GET under the prefix "/files/" ("upload_file", "download_file").
  void RegisterRoutes(platform::router::Router& router);

  void handleFileUpload(ResponseWriter& w, Request& r);
  void handleFileServe(ResponseWriter& w, Request& r);

  // The listing of a directory: one JSON object per entry, in the store's order.
  platform::Result<std::string> makeFileListMap(const std::string& name);
  void serve(ResponseWriter& w, Request& r, registry::fileslogsloader::OpenedFile& file, const std::string& name);
  void serveFile(ResponseWriter& w, Request& r, registry::fileslogsloader::ReadSeekerCloser& file,
                 const std::string& baseName, platform::Time modTime);

 private:
  std::shared_ptr<Backend> server;
};

// The name in the file area of a request path: the leading slash and then a leading "files"
// dropped ("/files/a/b" gives "/a/b").
std::string AreaName(const std::string& requestPath);

}  // namespace registry::file_server
