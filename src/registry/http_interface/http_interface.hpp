// The registry's HTTP API over templates: status, the two list forms, a template's record,
// a version's configuration and download paths, deletion, revert, disk space, the API version,
// the index page, the pre-upload check, the upload of a version as one multipart stream, and
// the downloads of stored files with byte ranges.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/router/router.hpp"

namespace registry::http_interface {

using platform::httpserver::Request;
using platform::httpserver::ResponseWriter;

// The version text of the status route; set once before any router serves.
extern std::string Version;

struct StatusResponse {
  std::string Status;
  std::string Version;
};

// What a node needs to download a version: download URLs of its files.
struct VersionResponse {
  int64_t Number = 0;
  std::string Tag;
  std::string ConfigFile;
  std::string NvRamFile;
  std::map<std::string, std::string> Images;
  std::map<std::string, std::string> StateFiles;
};

struct DiskInfoResponse {
  int64_t Total = 0;
  int64_t Free = 0;
};

struct ApiVersionResponse {
  std::string Version;
};

// Adds the template API's 13 routes in their order; route names are permission names.
void RegisterRoutes(platform::router::Router& router);

void HandleDownload(ResponseWriter& w, Request& r);
void HandleStatus(ResponseWriter& w, Request& r);
void HandleHeadPushVm(ResponseWriter& w, Request& r);
void HandleGetRegistryVM(ResponseWriter& w, Request& r);
void HandleVMInfo(ResponseWriter& w, Request& r);
void HandlePushMulti(ResponseWriter& w, Request& r);
void HandleDelete(ResponseWriter& w, Request& r);
void HandlePullVm(ResponseWriter& w, Request& r);
void HandleRevert(ResponseWriter& w, Request& r);
void HandleDiskInfo(ResponseWriter& w, Request& r);
void HandleGetApiVersion(ResponseWriter& w, Request& r);
void HandleIndex(ResponseWriter& w, Request& r);
void HandleGetRegistryVM_V2(ResponseWriter& w, Request& r);
void HandleGetVmInfo(ResponseWriter& w, Request& r);

// The first non-empty value among the named query parameters (first value of each), or "".
std::string getQueryParamOrNill(const Request& r, std::initializer_list<std::string_view> names);

}  // namespace registry::http_interface

KOVA_DECLARE_TYPE(registry::http_interface::StatusResponse);
KOVA_DECLARE_TYPE(registry::http_interface::VersionResponse);
KOVA_DECLARE_TYPE(registry::http_interface::DiskInfoResponse);
KOVA_DECLARE_TYPE(registry::http_interface::ApiVersionResponse);
