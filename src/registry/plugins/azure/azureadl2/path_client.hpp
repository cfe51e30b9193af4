// The path client: one operation per REST request that the Data Lake back end issues on a path
// of a file system (create, list, properties, read, delete, append, flush, set properties).
// Each operation takes its request record, removes one leading "/" from the file-system name
// and the path (written back into the caller's record), maps every field of the record to its
// query parameter or header, and sends it through the REST client, which authorizes, retries
// and checks the reply's status. Operations may be called from many tasks at once; each call
// needs a record of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "registry/plugins/azure/azureadl2/rest_client.hpp"

namespace registry::plugins::azure::azureadl2 {

// The not-found error of the Data Lake back end; its text is the message, or "DoesNotExist".
KOVA_ERROR_KIND(kNotExistError, "NotExistError");
struct NotExistError {
  std::string Message;
  platform::Error error() const { return platform::Error(kNotExistError, Message.empty() ? "DoesNotExist" : Message); }
};
inline bool IsNotExistError(const std::optional<platform::Error>& e) { return e && e->is(kNotExistError); }
inline bool IsNotExistError(const platform::Error& e) { return e.is(kNotExistError); }

// The common part of every request record; an empty text or an absent value sends nothing.
struct BaseADL2Request {
  std::string FileSystem;
  std::string PathParameter;
  std::optional<bool> UPN;
  std::string Continuation;
  std::string CacheControl;
  std::string ContentEncoding;
  std::string ContentLanguage;
  std::string ContentDisposition;
  std::string XMsCacheControl;
  std::string XMsContentType;
  std::string XMsContentEncoding;
  std::string XMsContentLanguage;
  std::string XMsContentDisposition;
  std::string XMsRenameSource;
  std::string XMsLeaseID;
  std::string XMsSourceLeaseID;
  std::string XMsProperties;
  std::string XMsPermissions;
  std::string XMsUmask;
  std::string IfMatch;
  std::string IfNoneMatch;
  std::string IfModifiedSince;
  std::string IfUnmodifiedSince;
  std::string XMsSourceIfMatch;
  std::string XMsSourceIfNoneMatch;
  std::string XMsSourceIfModifiedSince;
  std::string XMsSourceIfUnmodifiedSince;
  std::string XMsClientRequestID;
  std::string XMsContentMD5;
  std::string XMsOwner;
  std::string XMsGroup;
  std::string XMsACL;
  std::optional<int32_t> Timeout;
  std::string XMsDate;
};

struct CreateRequest : BaseADL2Request {
  std::string ResourceType;  // "file" or "directory"; empty for a rename
  std::string Mode;          // "posix" or empty
};
struct ListRequest : BaseADL2Request {
  bool Recursive = false;
  std::string Directory;
  std::optional<int32_t> MaxResults;
};
struct GetPropertiesRequest : BaseADL2Request {
  std::string CheckAccess;
  std::string Action;
};
struct ReadRequest : BaseADL2Request {
  std::string RangeParameter;
  std::optional<bool> XMsRangeGetContentMd5;
};
struct DeleteRequest : BaseADL2Request {
  bool Recursive = false;
};
struct BaseUpdateRequest : BaseADL2Request {
  std::string Path;
  std::optional<int64_t> Position;
  std::optional<int64_t> ContentLength;
  std::string ContentMD5;
  std::optional<std::string> Body;
};
struct AppendRequest : BaseUpdateRequest {};
struct SetPropertiesRequest : BaseUpdateRequest {};
struct FlushRequest : BaseUpdateRequest {
  std::optional<bool> RetainUncommittedData;
};

// One entry of a listing; every field may be absent.
struct ListEntry {
  std::optional<std::string> Name;
  std::optional<std::string> IsDirectory;
  std::optional<std::string> LastModified;
  std::optional<std::string> ETag;
  std::optional<std::string> ContentLength;
  std::optional<std::string> Owner;
  std::optional<std::string> Group;
  std::optional<std::string> Permissions;
};

struct ListResult : CallResult {
  std::optional<std::vector<ListEntry>> entries;  // absent when the reply had no "paths"
  std::string continuation;                       // the reply's "x-ms-continuation"
};
struct ReadResult : CallResult {
  std::optional<std::string> body;  // the reply body; absent on failure
  int64_t contentLength = 0;        // the reply's length; -1 when it states none; 0 on failure
};

class PathClient {
 public:
  explicit PathClient(std::shared_ptr<RestClient> client) : client(std::move(client)) {}

  CallResult Create(CreateRequest& req);
  ListResult List(ListRequest& req);
  CallResult GetProperties(GetPropertiesRequest& req);
  ReadResult Read(ReadRequest& req);
  CallResult Delete(DeleteRequest& req);
  CallResult Append(AppendRequest& req);
  CallResult Flush(FlushRequest& req);
  CallResult SetProperties(SetPropertiesRequest& req);
  void SetClient(std::shared_ptr<RestClient> c) { client = std::move(c); }
  const std::shared_ptr<RestClient>& Client() const { return client; }

 private:
  std::shared_ptr<RestClient> client;
};

// The file-system creation request (sent through the file-system REST client).
CallResult CreateFileSystem(RestClient& client, std::string fileSystem, std::optional<int32_t> timeout);

// The reply written out as the DEBUG dumps show it: status line, headers, body.
std::string DumpReply(const Reply& r);

// The last element of a slash-separated path, trailing slashes ignored ("a/b/" -> "b"; a path
// without a slash is its own last element).
std::string LastElement(std::string p);

}  // namespace registry::plugins::azure::azureadl2
