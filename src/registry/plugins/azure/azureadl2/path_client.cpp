/*
 * Turns request records into REST requests and their replies into results. The path operations
 * share one course: strip a leading slash, validate with Check, build the common headers and query
 * with Base, add what is particular to the operation, name the accepted statuses and hand the
 * request to the client. The update operations also pass through Update, which adds the body and
 * its headers. A record that fails validation comes back as a result carrying an error, with
 * nothing sent. Listing and reading go further and take entries or a body out of the reply.
 */
#include "registry/plugins/azure/azureadl2/path_client.hpp"

#include <nlohmann/json.hpp>

#include "platform/gofmt/gofmt.hpp"
#include "sevlog/sevlog.hpp"

namespace registry::plugins::azure::azureadl2 {

namespace {

// The header of each text field of the base record.
struct HeaderField {
  // A pointer to member lets Base walk the table and read the field from whichever record it is
  // given.
  std::string BaseADL2Request::*field;
  const char* header;
};
// A new text field that maps straight to a header needs only a row here; Base skips it while it is
// empty.
const HeaderField kHeaderFields[] = {
    {&BaseADL2Request::CacheControl, "Cache-Control"},
    {&BaseADL2Request::ContentEncoding, "Content-Encoding"},
    {&BaseADL2Request::ContentLanguage, "Content-Language"},
    {&BaseADL2Request::ContentDisposition, "Content-Disposition"},
    {&BaseADL2Request::XMsCacheControl, "x-ms-cache-control"},
    {&BaseADL2Request::XMsContentType, "x-ms-content-type"},
    {&BaseADL2Request::XMsContentEncoding, "x-ms-content-encoding"},
    {&BaseADL2Request::XMsContentLanguage, "x-ms-content-language"},
    {&BaseADL2Request::XMsContentDisposition, "x-ms-content-disposition"},
    {&BaseADL2Request::XMsRenameSource, "x-ms-rename-source"},
    {&BaseADL2Request::XMsLeaseID, "x-ms-lease-id"},
    {&BaseADL2Request::XMsSourceLeaseID, "x-ms-source-lease-id"},
    {&BaseADL2Request::XMsProperties, "x-ms-properties"},
    {&BaseADL2Request::XMsPermissions, "x-ms-permissions"},
    {&BaseADL2Request::XMsUmask, "x-ms-umask"},
    {&BaseADL2Request::IfMatch, "If-Match"},
    {&BaseADL2Request::IfNoneMatch, "If-None-Match"},
    {&BaseADL2Request::IfModifiedSince, "If-Modified-Since"},
    {&BaseADL2Request::IfUnmodifiedSince, "If-Unmodified-Since"},
    {&BaseADL2Request::XMsSourceIfMatch, "x-ms-source-if-match"},
    {&BaseADL2Request::XMsSourceIfNoneMatch, "x-ms-source-if-none-match"},
    {&BaseADL2Request::XMsSourceIfModifiedSince, "x-ms-source-if-modified-since"},
    {&BaseADL2Request::XMsSourceIfUnmodifiedSince, "x-ms-source-if-unmodified-since"},
    {&BaseADL2Request::XMsClientRequestID, "x-ms-client-request-id"},
    {&BaseADL2Request::XMsContentMD5, "x-ms-content-md5"},
    {&BaseADL2Request::XMsOwner, "x-ms-owner"},
    {&BaseADL2Request::XMsGroup, "x-ms-group"},
    {&BaseADL2Request::XMsACL, "x-ms-acl"},
    {&BaseADL2Request::XMsDate, "x-ms-date"},
};

// Removes one slash only: "/fs" becomes "fs", "//fs" becomes "/fs".
void StripSlash(std::string& s) {
  if (!s.empty() && s[0] == '/') s.erase(0, 1);
}

const char* Bool(bool b) { return b ? "true" : "false"; }

// The request of a path operation, with the base record's headers and common parameters.
RestRequest Base(const char* op, const char* method, const BaseADL2Request& r, const std::string& path,
                 bool upn, bool continuation) {
  RestRequest out;
  out.Operation = op;
  out.Method = method;
  // Only a listing with an empty path addresses the file system itself, as "/fs"; another
  // operation with an empty path gets "/fs/". Wrapping op in a std::string compares the text
  // rather than the pointers.
  out.Path = "/" + PathEscape(r.FileSystem) + (path.empty() && std::string(op) == "PathClient#List" ? "" : "/" + PathEscape(path));
  for (const auto& f : kHeaderFields)
    if (!(r.*f.field).empty()) out.Headers.Set(f.header, r.*f.field);
  // The two flags say which parameters the operation takes. A record may have UPN or Continuation
  // set for an operation that passes false, and the value is then left out.
  if (upn && r.UPN) out.Query.emplace_back("upn", Bool(*r.UPN));
  if (continuation && !r.Continuation.empty()) out.Query.emplace_back("continuation", r.Continuation);
  if (r.Timeout) out.Query.emplace_back("timeout", std::to_string(*r.Timeout));
  return out;
}

// The parameter check made before anything is sent.
std::optional<platform::Error> Check(const char* op, const BaseADL2Request& r) {
  // Bounds are in bytes and inclusive. The path operations strip the slash first, so "/abc" counts
  // as 3 and passes.
  if (r.FileSystem.size() < 3 || r.FileSystem.size() > 63)
    return platform::Error(kRestError, platform::Sprintf("azureadl2.%s: Invalid input: the file system name must be 3 to 63 bytes long: %q", op, r.FileSystem));
  if (r.Timeout && *r.Timeout < 1)
    return platform::Error(kRestError, platform::Sprintf("azureadl2.%s: Invalid input: timeout must be at least 1", op));
  return std::nullopt;
}

// Wraps an error found before sending, so callers handle it like a failed call.
CallResult Refused(platform::Error e) {
  CallResult c;
  c.error = std::move(e);
  return c;
}

// Shared by append, flush and set properties. Position and Content-Length are sent only when the
// record has them; the length is taken from the record and not computed from the body. An absent
// body is sent as empty text.
void Update(RestRequest& out, const BaseUpdateRequest& r) {
  out.Headers.Set("Content-Type", "application/octet-stream");
  if (r.Position) out.Query.emplace_back("position", std::to_string(*r.Position));
  if (r.ContentLength) out.Headers.Set("Content-Length", std::to_string(*r.ContentLength));
  if (!r.ContentMD5.empty()) out.Headers.Set("Content-MD5", r.ContentMD5);
  out.Body = r.Body ? *r.Body : std::string();
  out.Success = {200, 202};
}

// Brings a JSON value to text whether the service writes it as a string or not: true and "true"
// both give "true", 42 gives "42". A missing key, null, array or object gives nothing. An entry
// that is not an object has no keys, so its fields are simply absent.
std::optional<std::string> Text(const nlohmann::json& e, const char* k) {
  if (!e.contains(k)) return std::nullopt;
  const auto& v = e[k];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return std::string(v.get<bool>() ? "true" : "false");
  if (v.is_number()) return v.dump();
  return std::nullopt;
}

}  // namespace

std::string DumpReply(const Reply& r) {
  std::string s = "HTTP/1.1 " + r.Status + "\r\n";
  for (const auto& [k, v] : r.Headers.Fields()) s += k + ": " + v + "\r\n";
  return s + "\r\n" + r.Body;
}

CallResult CreateFileSystem(RestClient& client, std::string fileSystem, std::optional<int32_t> timeout) {
  // This record serves only to run Check on the name and timeout; the request below is built
  // directly, without Base.
  BaseADL2Request b;
  b.FileSystem = std::move(fileSystem);
  b.Timeout = timeout;
  if (auto e = Check("FileSystemClient#Create", b)) return Refused(*e);
  RestRequest r;
  r.Operation = "FileSystemClient#Create";
  r.Method = "PUT";
  r.Path = "/" + PathEscape(b.FileSystem);
  r.Query.emplace_back("resource", "filesystem");
  if (timeout) r.Query.emplace_back("timeout", std::to_string(*timeout));
  r.Body = std::string();
  r.Success = {200, 201};
  return client.Send(r);
}

CallResult PathClient::Create(CreateRequest& req) {
  StripSlash(req.FileSystem);
  StripSlash(req.PathParameter);
  if (auto e = Check("PathClient#Create", req)) return Refused(*e);
  RestRequest r = Base("PathClient#Create", "PUT", req, req.PathParameter, false, true);
  // A rename leaves ResourceType empty, so no "resource" is sent, and names its source through the
  // XMsRenameSource header that Base has already set.
  if (!req.ResourceType.empty()) r.Query.emplace_back("resource", req.ResourceType);
  if (!req.Mode.empty()) r.Query.emplace_back("mode", req.Mode);
  r.Body = std::string();
  r.Success = {200, 201};
  return client->Send(r);
}

ListResult PathClient::List(ListRequest& req) {
  StripSlash(req.FileSystem);
  ListResult out;
  if (auto e = Check("PathClient#List", req)) {
    out.error = *e;
    return out;
  }
  // The listing is asked of the file system, so the path given to Base is empty and PathParameter
  // plays no part; req.Directory narrows the listing instead.
  RestRequest r = Base("PathClient#List", "GET", req, "", true, true);
  // Placed at the front, ahead of the common parameters that Base has added.
  r.Query.emplace(r.Query.begin(), "resource", "filesystem");
  r.Query.emplace_back("recursive", Bool(req.Recursive));
  if (!req.Directory.empty()) r.Query.emplace_back("directory", req.Directory);
  if (req.MaxResults) r.Query.emplace_back("maxResults", std::to_string(*req.MaxResults));
  r.Success = {200};
  // Assigns only the CallResult part of out, leaving entries and continuation at their defaults
  // for the early return below.
  static_cast<CallResult&>(out) = client->Send(r);
  if (!out.ok()) return out;
  // A caller gets the next page by putting this value into Continuation of its next request.
  out.continuation = out.reply->Headers.Get("x-ms-continuation");
  // The false argument turns exceptions off, so a malformed body gives a discarded value instead
  // of a throw.
  auto j = nlohmann::json::parse(out.reply->Body, nullptr, false);
  if (j.is_discarded()) {
    out.error = platform::Error(kRestError, "azureadl2.PathClient#List: Failure responding to request: the body is not JSON");
    return out;
  }
  // A reply without a "paths" array is not an error and leaves entries absent, while an empty
  // array gives an empty list, so callers can tell the two apart.
  if (j.is_object() && j.contains("paths") && j["paths"].is_array()) {
    std::vector<ListEntry> entries;
    for (const auto& e : j["paths"]) {
      ListEntry le;
      le.Name = Text(e, "name");
      le.IsDirectory = Text(e, "isDirectory");
      le.LastModified = Text(e, "lastModified");
      le.ETag = Text(e, "eTag");
      le.ContentLength = Text(e, "contentLength");
      le.Owner = Text(e, "owner");
      le.Group = Text(e, "group");
      le.Permissions = Text(e, "permissions");
      entries.push_back(std::move(le));
    }
    out.entries = std::move(entries);
  }
  return out;
}

CallResult PathClient::GetProperties(GetPropertiesRequest& req) {
  StripSlash(req.FileSystem);
  StripSlash(req.PathParameter);
  if (auto e = Check("PathClient#GetProperties", req)) return Refused(*e);
  // A HEAD reply has no body, so what the caller wants is in the reply's headers; NetReader::Size
  // takes the length from there.
  RestRequest r = Base("PathClient#GetProperties", "HEAD", req, req.PathParameter, true, false);
  if (!req.Action.empty()) r.Query.emplace_back("action", req.Action);
  if (!req.CheckAccess.empty()) r.Query.emplace_back("fsAction", req.CheckAccess);
  r.Success = {200};
  return client->Send(r);
}

ReadResult PathClient::Read(ReadRequest& req) {
  StripSlash(req.FileSystem);
  StripSlash(req.PathParameter);
  ReadResult out;
  if (auto e = Check("PathClient#Read", req)) {
    out.error = *e;
    return out;
  }
  RestRequest r = Base("PathClient#Read", "GET", req, req.PathParameter, false, false);
  if (!req.RangeParameter.empty()) r.Headers.Set("Range", req.RangeParameter);
  if (req.XMsRangeGetContentMd5) r.Headers.Set("x-ms-range-get-content-md5", Bool(*req.XMsRangeGetContentMd5));
  // 206 answers a range request, 200 a read of the whole file.
  r.Success = {200, 206};
  static_cast<CallResult&>(out) = client->Send(r);
  if (!out.ok()) return out;
  std::string cl = out.reply->Headers.Get("Content-Length");
  // The stated length can differ from the size of the body received, so both are returned.
  out.contentLength = cl.empty() ? -1 : std::atoll(cl.c_str());
  out.body = std::move(out.reply->Body);
  // A moved-from string has an unspecified value; clearing it leaves the reply with a definitely
  // empty body.
  out.reply->Body.clear();
  return out;
}

CallResult PathClient::Delete(DeleteRequest& req) {
  StripSlash(req.FileSystem);
  StripSlash(req.PathParameter);
  if (auto e = Check("PathClient#Delete", req)) return Refused(*e);
  if (sevlog::V(5)) sevlog::Info("Delete ", req.PathParameter, " Recursive: ", req.Recursive);
  RestRequest r = Base("PathClient#Delete", "DELETE", req, req.PathParameter, false, true);
  // Sent for both values, so a plain delete states "false" explicitly.
  r.Query.emplace_back("recursive", Bool(req.Recursive));
  r.Body = std::string();
  r.Success = {200};
  return client->Send(r);
}

// The update operations take their path from req.Path, not from PathParameter of the base record.
CallResult PathClient::Append(AppendRequest& req) {
  StripSlash(req.FileSystem);
  StripSlash(req.Path);
  if (auto e = Check("PathClient#Append", req)) return Refused(*e);
  RestRequest r = Base("PathClient#Append", "PATCH", req, req.Path, false, false);
  r.Query.emplace(r.Query.begin(), "action", "append");
  Update(r, req);
  return client->Send(r);
}

CallResult PathClient::Flush(FlushRequest& req) {
  StripSlash(req.FileSystem);
  StripSlash(req.Path);
  if (auto e = Check("PathClient#Flush", req)) return Refused(*e);
  // The log shows 0 for an absent position, but Update then sends no position at all.
  if (sevlog::V(5)) sevlog::Info("Flush: ", req.Path, " Position: ", req.Position.value_or(0));
  RestRequest r = Base("PathClient#Flush", "PATCH", req, req.Path, false, false);
  r.Query.emplace(r.Query.begin(), "action", "flush");
  Update(r, req);
  // Absent, true and false are three cases; an absent value leaves the parameter out.
  if (req.RetainUncommittedData) r.Query.emplace_back("retainuncommitteddata", Bool(*req.RetainUncommittedData));
  return client->Send(r);
}

// The properties themselves travel in the header that Base sets from XMsProperties.
CallResult PathClient::SetProperties(SetPropertiesRequest& req) {
  StripSlash(req.FileSystem);
  StripSlash(req.Path);
  if (auto e = Check("PathClient#SetProperties", req)) return Refused(*e);
  RestRequest r = Base("PathClient#SetProperties", "PATCH", req, req.Path, false, false);
  r.Query.emplace(r.Query.begin(), "action", "setProperties");
  Update(r, req);
  return client->Send(r);
}

// Takes the path by value because it trims it. The size check stops at one character, so "///" is
// cut to "/", whose last element is the empty text.
std::string LastElement(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto i = p.rfind('/');
  return i == std::string::npos ? p : p.substr(i + 1);
}

}  // namespace registry::plugins::azure::azureadl2
