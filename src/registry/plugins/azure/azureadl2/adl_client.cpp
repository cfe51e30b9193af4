/*
 * Gives the storage plugin file operations on one Azure storage file system: create, list, stat,
 * open, rename, delete and set properties. Options are checked first and turned into an
 * authorizer, which signs the requests of two REST clients, one for the file system and one for
 * paths. The operations fill a request, send it through the path client and turn the reply into a
 * Result, with 404 treated separately where a missing file matters. Recursive listing runs on its
 * own thread and delivers through a channel, while ReadSeekerAt keeps an offset and a size under
 * separate locks.
 */
#include "registry/plugins/azure/azureadl2/adl_client.hpp"

#include <fcntl.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "platform/gofmt/gofmt.hpp"
#include "platform/strconv/strconv.hpp"
#include "sevlog/sevlog.hpp"

namespace registry::plugins::azure::azureadl2 {

namespace {

// Any non-empty value turns the dumps on, "0" included. The variable is read at each call.
bool Debug() {
  const char* d = std::getenv("DEBUG");
  return d && *d;
}

bool EqualFold(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Removes a single slash, since paths are named relative to the file system: "/a/b" becomes "a/b",
// and "//a" becomes "/a".
std::string StripSlash(std::string s) {
  if (!s.empty() && s[0] == '/') s.erase(0, 1);
  return s;
}

// Lengths in answers are read as Go's strconv.ParseInt(s, 10, 64) reads them.
platform::Result<int64_t> ParseLength(const std::string& s) { return platform::strconv::ParseInt(s, 10, 64); }

}  // namespace

// ---- building

platform::Result<std::shared_ptr<AdlClient>> CreateNewADLClientWithOptions(const AzureInitOptions& o) {
  return CreateNewADLClientWithOptions(o, DefaultServiceSettings());
}

// Checks account and file system before anything else, copies the tuning options, then picks the
// authorizer by AuthType. An empty or unknown type is an error, so there is no default way to sign
// in.
platform::Result<std::shared_ptr<AdlClient>> CreateNewADLClientWithOptions(const AzureInitOptions& o,
                                                                           const ServiceSettings& settings) {
  if (o.Account.empty()) return platform::fail("missing account");
  if (o.FileSystemName.empty()) return platform::fail("missing FileSystemName");
  ADLClientOptions c;
  c.Timeout = o.Timeout;
  c.ParallelDownloads = o.ParallelDownloads;
  c.DownloadBufferSize = o.DownloadBufferSize;
  c.DownloadBufferChunckSize = o.DownloadBufferChunckSize;
  c.UploadWokrers = o.UploadWokrers;
  c.UploadBufferSize = o.UploadBufferSize;
  c.UploadChunkSize = o.UploadChunkSize;
  c.UploadFlushThreshold = o.UploadFlushThreshold;
  c.UploadUseDiskBuffer = o.UploadUseDiskBuffer;
  c.UploadTmpDir = o.UploadTmpDir;
  if (o.AuthType == "file") {
    const char* loc = std::getenv("AZURE_AUTH_LOCATION");
    // Checked here so that a missing setting is reported by its name and not as a file that cannot
    // be read.
    if (!loc || !*loc) return platform::fail("could not find AZURE_AUTH_LOCATION env variable");
    sevlog::Info("Using ", loc, " for Azure auth");
    return CreateADLClientFromFile(o.Account, o.FileSystemName, c, settings);
  }
  if (o.AuthType == "sharedKey") {
    if (o.Key.empty()) return platform::fail("missing Key");
    sevlog::Info("Using Key supplied for Azure auth");
    // The shared key signs each request locally, so this way needs no token source.
    SharedKeyAuthorizer a{o.Account, o.Key};
    return CreateADLClient(a.WithAuthorization(), o.Account, o.FileSystemName, c, settings);
  }
  return platform::fail(platform::Sprintf("mnkown auth type %s", o.AuthType));
}

platform::Result<std::shared_ptr<AdlClient>> CreateADLClientFromFile(const std::string& account,
                                                                     const std::string& name, ADLClientOptions options,
                                                                     const ServiceSettings& settings) {
  const char* loc = std::getenv("AZURE_AUTH_LOCATION");
  // A missing variable becomes an empty path, because a string cannot be built from a null
  // pointer; the outcome is then ReadAuthFile's to report.
  auto file = ReadAuthFile(loc ? loc : "");
  if (!file) return std::unexpected(file.error());
  // Tokens are asked for the storage audience: the service refuses any other.
  auto source = std::make_shared<TokenSource>(*file, kStorageResource, settings);
  // The hook owns the token source through a shared pointer. Copies of the hook in both REST
  // clients therefore use the same source, which lives as long as either of them does.
  Authorizer hook = [source](PreparedRequest r) -> platform::Result<PreparedRequest> {
    // The token is requested anew for each request, so a long-lived client is not tied to the
    // token it began with. If none can be had, the request fails before it is sent.
    auto t = source->Token();
    if (!t) return std::unexpected(t.error());
    // A date set earlier is kept, and only a missing one is filled in.
    if (!r.Headers.Has("x-ms-date")) r.Headers.Set("x-ms-date", HTTPDate(std::chrono::system_clock::now()));
    r.Headers.Set("Authorization", "Bearer " + *t);
    return r;
  };
  return CreateADLClient(hook, account, name, options, settings);
}

// Builds two REST clients with the same account and authorizer: one for operations on the file
// system itself, the other wrapped in the path client that the remaining operations use.
std::shared_ptr<AdlClient> CreateADLClient(Authorizer authorizer, const std::string& account, const std::string& name,
                                           ADLClientOptions options, const ServiceSettings& settings) {
  auto fclient = std::make_shared<RestClient>(account, authorizer, settings);
  auto pclient = std::make_shared<PathClient>(std::make_shared<RestClient>(account, authorizer, settings));
  return std::make_shared<AdlClient>(name, fclient, pclient, options);
}

// ---- operations

platform::Status AdlClient::CreateFS() {
  auto r = CreateFileSystem(*fclient, StripSlash(FSName), options.Timeout);
  if (!r.ok()) return std::unexpected(*r.error);
  return platform::ok();
}

// A directory is made with the same create request as a file; ResourceType is what tells them
// apart.
platform::Status AdlClient::Mkdir(const std::string& dir) {
  if (sevlog::V(2)) sevlog::Info("Mkdir ", dir);
  CreateRequest req;
  req.FileSystem = FSName;
  req.PathParameter = StripSlash(dir);
  req.ResourceType = "directory";
  req.Mode = "posix";
  req.Timeout = options.Timeout;
  auto r = PathClient_->Create(req);
  if (!r.ok()) {
    if (Debug() && r.reply) {
      std::printf("%s\n", DumpReply(*r.reply).c_str());
      std::fflush(stdout);
    }
    return std::unexpected(*r.error);
  }
  return platform::ok();
}

// Collects one level of a directory. The result has three states: an error, entries that are
// present though perhaps empty, and entries that are absent because no page carried a list.
// Callers treat the last state differently.
AdlClient::Listing AdlClient::listPaths(const std::string& dir) {
  Listing out;
  std::string continuation;
  // Every page, following the continuation token to the end.
  for (;;) {
    ListRequest req;
    req.FileSystem = FSName;
    req.Directory = dir;
    req.Recursive = false;
    req.Continuation = continuation;
    req.Timeout = options.Timeout;
    auto r = PathClient_->List(req);
    if (!r.ok()) {
      out.error = r.error;
      // Drops the pages already collected, so a failure on a later page cannot pass for a complete
      // but shorter directory.
      out.entries.reset();
      return out;
    }
    if (r.entries) {
      // Creates the vector at the first page that has a list, even an empty one, which keeps
      // "empty" distinct from "absent".
      if (!out.entries) out.entries.emplace();
      for (auto& e : *r.entries) out.entries->push_back(std::move(e));
    }
    // An empty token marks the last page. Otherwise the token goes into the next request, so three
    // pages take three requests.
    if (r.continuation.empty()) return out;
    continuation = r.continuation;
  }
}

// Absent entries are an error here, whereas ListDir returns an empty list for them.
platform::Result<std::vector<ListEntry>> AdlClient::Readdir(const std::string& dir) {
  if (sevlog::V(2)) sevlog::Info("Readdir ", dir);
  auto l = listPaths(dir);
  if (l.error) return std::unexpected(*l.error);
  if (!l.entries) return platform::fail("failed to list paths");
  return *l.entries;
}

// Returns bare names without their directory, leaving out those that begin with a dot.
platform::Result<std::vector<std::string>> AdlClient::ListDir(const std::string& dir, bool onlyDirs) {
  if (sevlog::V(2)) sevlog::Info("ListDir ", dir);
  auto l = listPaths(dir);
  if (l.error) return std::unexpected(*l.error);
  std::vector<std::string> out;
  if (!l.entries) return out;
  for (const auto& e : *l.entries) {
    // An entry without the directory flag counts as a file, so onlyDirs leaves it out; the flag is
    // compared without regard to case.
    if (onlyDirs && !(e.IsDirectory && EqualFold(*e.IsDirectory, "true"))) continue;
    if (!e.Name) continue;
    std::string n = LastElement(*e.Name);
    if (!n.empty() && n[0] == '.') continue;
    out.push_back(n);
  }
  return out;
}

RecursiveListing::~RecursiveListing() {
  // The order matters: closing first releases a walker waiting to send, so the join can finish.
  // Joining first could wait forever on a channel that nobody reads any more.
  ch->Close();
  if (walk.joinable()) walk.join();
}

// Lists the first level before starting the thread, so a bad directory is reported to the caller
// directly. Errors deeper down are only logged and end the channel early.
platform::Result<std::shared_ptr<RecursiveListing>> AdlClient::ListDirRecursive(const std::string& dir) {
  if (sevlog::V(2)) sevlog::Info("ListDirRecursive ", dir);
  auto l = listPaths(dir);
  if (l.error) {
    sevlog::Error("Error listing dir recursive ", dir, ": ", l.error->text());
    return std::unexpected(*l.error);
  }
  if (!l.entries) return platform::fail("failed to list paths");
  auto listing = std::make_shared<RecursiveListing>();
  auto ch = listing->ch;
  // The thread holds the channel, not the listing; holding the listing would keep it alive and
  // delay the destructor that stops the walk. It also uses this directly, so the client must
  // outlive the listing.
  listing->walk = std::thread([this, entries = std::move(*l.entries), ch]() mutable {
    walk(std::move(entries), ch);
    // Tells the consumer that no more entries will come; without it a reader would wait on after
    // the last one.
    ch->Close();
  });
  return listing;
}

// Sends the entries in pre-order, listing each directory as it is reached; ends early when the
// consumer has closed the channel.
void AdlClient::walk(std::vector<ListEntry> entries, const std::shared_ptr<platform::Channel<FileInfo>>& ch) {
  for (const auto& e : entries) {
    auto fi = NewFileInfoFromPath(e);
    // An entry whose length or date cannot be read is sent as a default FileInfo, so one bad entry
    // does not stop the walk.
    FileInfo info = fi ? *fi : FileInfo{};
    if (!ch->Send(info)) return;
    if (info.Dir) {
      if (sevlog::V(2)) sevlog::Info("ListDirRecursive ", info.Path);
      auto sub = listPaths(info.Path);
      if (sub.error || !sub.entries) {
        sevlog::Error("Error while listing! ", sub.error ? sub.error->text() : std::string("failed to list paths"));
        // Closing here also stops the outer levels of the recursion, which test the channel after
        // each subdirectory; the consumer sees the listing end.
        ch->Close();
        return;
      }
      walk(std::move(*sub.entries), ch);
      if (ch->Closed()) return;
    }
  }
}

// A field missing from the entry keeps its default, but a length or date that is present and
// malformed fails the whole conversion.
platform::Result<FileInfo> NewFileInfoFromPath(const ListEntry& e) {
  FileInfo fi;
  if (e.Name) {
    fi.Path = *e.Name;
    fi.FName = LastElement(*e.Name);
  }
  if (e.ContentLength) {
    auto n = ParseLength(*e.ContentLength);
    if (!n) return std::unexpected(n.error());
    fi.FSize = *n;
  }
  if (e.IsDirectory) fi.Dir = EqualFold(*e.IsDirectory, "true");
  if (e.LastModified) {
    auto t = ParseHTTPDate(*e.LastModified);
    if (!t) return std::unexpected(t.error());
    fi.LastModified = *t;
  }
  return fi;
}

platform::Result<FileInfo> AdlClient::Stat(const std::string& path) {
  if (sevlog::V(2)) sevlog::Info("Stat ", path);
  GetPropertiesRequest req;
  req.FileSystem = FSName;
  req.PathParameter = path;
  req.Timeout = options.Timeout;
  auto r = PathClient_->GetProperties(req);
  // Tested before the general error, so callers can tell a missing path from a request that
  // failed.
  if (r.status() == 404) return std::unexpected(NotExistError{}.error());
  if (!r.ok()) {
    if (sevlog::V(5) && r.reply) {
      std::printf("%s\n", DumpReply(*r.reply).c_str());
      std::fflush(stdout);
    }
    return std::unexpected(*r.error);
  }
  auto n = ParseLength(r.reply->Headers.Get("Content-Length"));
  if (!n) return std::unexpected(n.error());
  auto t = ParseHTTPDate(r.reply->Headers.Get("Last-Modified"));
  if (!t) return std::unexpected(t.error());
  FileInfo fi;
  fi.FName = LastElement(path);
  fi.FSize = *n;
  fi.LastModified = *t;
  // Whatever is not marked "file" counts as a directory, and so does a reply without this header.
  fi.Dir = r.reply->Headers.Get("X-Ms-Resource-Type") != "file";
  return fi;
}

platform::Result<std::unique_ptr<BufferedReader>> AdlClient::OpenFileForReading(const std::string& path) {
  if (sevlog::V(2)) sevlog::Info("OpenForReading ", path);
  auto net = NewNetReader(PathClient_, FSName, path, options.ParallelDownloads);
  // Kept because net is moved into the buffered reader on the next line; the reader then owns the
  // object, so raw may be used only while the reader lives.
  NetReader* raw = net.get();
  auto reader = NewBufferedReader(std::move(net), options.DownloadBufferSize, options.DownloadBufferChunckSize);
  // Asking for the size now makes the open itself fail when it cannot be had, instead of leaving
  // that to the first read.
  if (auto s = raw->Size(); !s) return std::unexpected(s.error());
  return reader;
}

platform::Result<std::unique_ptr<ReadSeekerAt>> AdlClient::OpenReaderSeekerAt(const std::string& path) {
  if (auto st = Stat(path); !st) return std::unexpected(st.error());
  auto r = std::make_unique<ReadSeekerAt>(PathClient_, FSName, path);
  // Loads the size once up front, so a Seek from the end has one to work with before the first
  // Read.
  if (auto st = r->getsize(); !st) return std::unexpected(st.error());
  return r;
}

// Makes the file exist before returning: a path answered with 404 is created whatever the flags
// say, and an existing one is kept, appended to or replaced according to them.
platform::Result<std::unique_ptr<ADLFile>> AdlClient::OpenFileForWriting(const std::string& path, int flags) {
  if (sevlog::V(2)) sevlog::Info("OpenFileForWriting ", path);
  GetPropertiesRequest req;
  req.FileSystem = FSName;
  req.PathParameter = path;
  req.Timeout = options.Timeout;
  auto r = PathClient_->GetProperties(req);
  int64_t size = 0;
  if (r.status() == 404) {
    CreateRequest c;
    c.FileSystem = FSName;
    c.PathParameter = path;
    c.ResourceType = "file";
    auto cr = PathClient_->Create(c);
    if (!cr.ok()) {
      sevlog::Errorln("Error creating file ", cr.error->text());
      return std::unexpected(*cr.error);
    }
    if (Debug() && cr.reply) {
      std::printf("%s %s\n", cr.reply->Status.c_str(), path.c_str());
      std::fflush(stdout);
    }
  } else {
    if (!r.ok()) return std::unexpected(*r.error);
    auto n = ParseLength(r.reply->Headers.Get("Content-Length"));
    if (!n) return std::unexpected(n.error());
    if ((flags & O_TRUNC) && (flags & O_APPEND)) return platform::fail("Cannot truncate and append");
    // Truncation is a delete followed by a second pass through this function, which then finds 404
    // and creates an empty file. O_TRUNC is not passed on, so the second pass cannot delete again.
    if (flags & O_TRUNC) {
      if (auto st = Delete(path); !st) return std::unexpected(st.error());
      return OpenFileForWriting(path, O_CREAT);
    }
    size = *n;
  }
  auto f = std::make_unique<ADLFile>();
  f->client = PathClient_;
  f->Filesystem = FSName;
  f->Path = path;
  f->FlushPosition = size;
  f->FlushThreshold = 4096;
  // With a file of 100 bytes, O_APPEND starts writing at 100 and other flags start at 0, while
  // FlushPosition is 100 in both cases.
  f->Position = (flags & O_APPEND) ? size : 0;
  return f;
}

// Makes an empty file; the multi writer's hooks use it to put off creation.
platform::Status AdlClient::create(const std::string& path) {
  if (sevlog::V(3)) sevlog::Info("Creating file ", path, " because it didn't already exist");
  CreateRequest c;
  c.FileSystem = FSName;
  c.PathParameter = path;
  c.ResourceType = "file";
  c.Timeout = options.Timeout;
  auto r = PathClient_->Create(c);
  if (!r.ok()) {
    sevlog::Errorln("Error creating file ", r.error->text());
    return std::unexpected(*r.error);
  }
  if (Debug() && r.reply) {
    std::printf("%s %s\n", r.reply->Status.c_str(), path.c_str());
    std::fflush(stdout);
  }
  return platform::ok();
}

// Changes nothing in the store itself. It looks at the path, works out the start position and
// passes any create or delete on to the writer as a hook.
platform::Result<std::unique_ptr<WriteCloser>> AdlClient::OpenMultiWriter(const std::string& path, int flags,
                                                                          std::optional<WriterOptions> wo) {
  if (sevlog::V(2)) sevlog::Info("OpenFileForWriting ", path);
  WriterOptions o;
  if (wo) {
    // Options from the caller replace the client's upload settings as a whole; the two are not
    // merged field by field.
    o = *wo;
  } else {
    o.TargetWorkers = static_cast<int32_t>(options.UploadWokrers);
    o.FlushThreshold = options.UploadFlushThreshold;
    o.BufferSize = static_cast<int>(options.UploadBufferSize);
    o.ChunkSize = options.UploadChunkSize;
    o.UseDiskBuffer = options.UploadUseDiskBuffer;
    o.TmpDir = options.UploadTmpDir;
  }
  GetPropertiesRequest req;
  req.FileSystem = FSName;
  req.PathParameter = path;
  req.Timeout = options.Timeout;
  auto r = PathClient_->GetProperties(req);
  beforeFirstWriteFunc hook;
  int64_t start = 0;
  if (r.status() == 404 && (flags & O_CREAT)) {
    // The hook captures this, so the client must outlive the writer. The path is copied, since the
    // caller's string may be gone when the hook runs.
    hook = [this, path] { return create(path); };
  } else {
    // A missing file without O_CREAT ends here as an error.
    if (!r.ok()) return std::unexpected(*r.error);
    auto n = ParseLength(r.reply->Headers.Get("Content-Length"));
    if (!n) return std::unexpected(n.error());
    if ((flags & O_TRUNC) && (flags & O_APPEND)) return platform::fail("cannot truncate and append");
    if (flags & O_TRUNC) {
      // A failed delete stops the hook before the create, and the writer receives that error.
      hook = [this, path]() -> platform::Status {
        if (auto st = Delete(path); !st) return st;
        return create(path);
      };
    }
    // An existing file of 100 bytes gives 100 with O_APPEND and 0 otherwise. With no flag but
    // O_CREAT there is no hook, so the old file is left in place.
    start = (flags & O_APPEND) ? *n : 0;
  }
  return NewWriter(PathClient_, FSName, path, start, o, hook);
}

// A rename is a create request at the new path that names the old one as its source, so the data
// is not copied through this client.
platform::Status AdlClient::Rename(const std::string& oldPath, const std::string& newPath) {
  CreateRequest c;
  c.FileSystem = FSName;
  c.PathParameter = newPath;
  // The source includes the file system: "a/b" in "fs" becomes "/fs/a/b" before escaping. The old
  // path is therefore given without a leading slash, which would otherwise be doubled.
  c.XMsRenameSource = QueryEscape("/" + FSName + "/" + oldPath);
  c.Timeout = options.Timeout;
  auto r = PathClient_->Create(c);
  if (Debug() && r.reply) {
    std::printf("%s\n", DumpReply(*r.reply).c_str());
    std::fflush(stdout);
  }
  if (!r.ok()) {
    sevlog::Errorln("Error renaming file ", oldPath, " to ", newPath, " : ", r.error->text());
    return std::unexpected(*r.error);
  }
  return platform::ok();
}

// With force, a path that is already gone counts as removed, so repeating the call succeeds;
// without it the 404 becomes a not-found error naming the path. Other failures are reported in
// both cases.
platform::Status AdlClient::remove(const std::string& path, bool recursive, bool force) {
  if (sevlog::V(3)) sevlog::Info("Delete ", path, " recursive: ", recursive, " force: ", force);
  DeleteRequest req;
  req.FileSystem = FSName;
  req.PathParameter = path;
  req.Recursive = recursive;
  req.Timeout = options.Timeout;
  auto r = PathClient_->Delete(req);
  if (r.status() == 404) {
    if (force) return platform::ok();
    return std::unexpected(NotExistError{platform::Sprintf("file %s was not found", path)}.error());
  }
  if (sevlog::V(2) && r.reply) sevlog::Info("Delete response status: ", r.reply->StatusCode);
  if (!r.ok()) return std::unexpected(*r.error);
  return platform::ok();
}

// Joins the pairs as key=value with commas, in key order, each value in Base64. An empty map gives
// an empty string.
std::string mapToPropertiesString(const std::map<std::string, std::string>& m) {
  std::string out;
  for (const auto& [k, v] : m) {
    // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
    // terminating zero that needs one more. For "abc" that is 4 * 1 + 1 = 5 bytes, cut back to the
    // 4 characters of "YWJj" by the resize.
    std::string b64(4 * ((v.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), reinterpret_cast<const unsigned char*>(v.data()),
                            static_cast<int>(v.size()));
    b64.resize(static_cast<size_t>(n));
    out += k + "=" + b64 + ",";
  }
  // Removes the comma left after the last pair; the test is needed because pop_back on an empty
  // string is undefined.
  if (!out.empty()) out.pop_back();
  return out;
}

platform::Status AdlClient::SetProperties(const std::string& path, const std::map<std::string, std::string>& props) {
  SetPropertiesRequest req;
  req.FileSystem = FSName;
  req.Path = path;
  req.XMsProperties = mapToPropertiesString(props);
  auto r = PathClient_->SetProperties(req);
  if (!r.ok()) {
    std::printf("It's a set properties error  %s\n", r.error->text().c_str());
    std::fflush(stdout);
    return std::unexpected(*r.error);
  }
  return platform::ok();
}

// ---- ReadSeekerAt

ReadSeekerAt::ReadSeekerAt(std::shared_ptr<PathClient> c, std::string fs, std::string fp)
    : client(std::move(c)), fsname(std::move(fs)), filePath(std::move(fp)) {}

// Asks the service for the current length and stores it; on a failure the size already held is
// left as it was. The lock is taken only after the request, so others are not held up by the
// network.
platform::Status ReadSeekerAt::getsize() {
  GetPropertiesRequest req;
  req.FileSystem = fsname;
  req.PathParameter = filePath;
  auto r = client->GetProperties(req);
  if (r.status() == 404) return std::unexpected(NotExistError{}.error());
  if (!r.ok()) return std::unexpected(*r.error);
  auto n = ParseLength(r.reply->Headers.Get("Content-Length"));
  if (!n) return std::unexpected(n.error());
  std::lock_guard lk(sizetLock);
  size = *n;
  return platform::ok();
}

int64_t ReadSeekerAt::Offset() {
  std::lock_guard lk(offsetLock);
  return offset;
}

// Reads from the shared offset and moves it by what arrived. The size is fetched again on each
// call, so a file that has grown can be read on past its former end.
IOResult ReadSeekerAt::Read(char* p, size_t n) {
  if (auto st = getsize(); !st) return {0, st.error()};
  int64_t off = Offset(), sz;
  {
    std::lock_guard lk(sizetLock);
    sz = size;
  }
  // End of data is tested before the zero-length case, so an empty read at the end still reports
  // EOF.
  if (off >= sz) return {0, EOFError()};
  if (n == 0) return {0, std::nullopt};
  ReadRequest req;
  req.FileSystem = fsname;
  req.PathParameter = filePath;
  // Both ends of a range are inclusive. With size 100, reading 4 bytes at 10 asks for
  // "bytes=10-13", and at 98 for the open range "bytes=98-", since 98 + 4 passes the end.
  req.RangeParameter = off + static_cast<int64_t>(n) > sz ? platform::Sprintf("bytes=%d-", off)
                                                          : platform::Sprintf("bytes=%d-%d", off, off + int64_t(n) - 1);
  auto r = client->Read(req);
  if (r.status() == 404) return {0, NotExistError{}.error()};
  if (!r.ok()) return {0, r.error};
  // Never copies more than the caller's buffer holds, even if the body is longer than requested; a
  // missing body counts as zero bytes.
  size_t got = std::min(n, r.body ? r.body->size() : size_t(0));
  if (got) std::memcpy(p, r.body->data(), got);
  int64_t now;
  {
    std::lock_guard lk(offsetLock);
    offset += static_cast<int64_t>(got);
    now = offset;
  }
  // End of data only at the file's size, not where a range ends.
  if (now >= sz) return {got, EOFError()};
  return {got, std::nullopt};
}

// Works by moving the offset that Read and Seek share, so afterwards it stands behind the bytes
// read and not where it was before.
IOResult ReadSeekerAt::ReadAt(char* p, size_t n, int64_t off) {
  {
    std::lock_guard lk(offsetLock);
    offset = off;
  }
  return Read(p, n);
}

platform::Result<int64_t> ReadSeekerAt::Seek(int64_t off, int whence) {
  switch (whence) {
    case SeekStart: {
      std::lock_guard lk(offsetLock);
      offset = off;
      return offset;
    }
    case SeekCurrent: {
      std::lock_guard lk(offsetLock);
      offset += off;
      return offset;
    }
    case SeekEnd: {
      // Seeking to the very end is how a caller learns the length, so the size is refreshed for
      // it; other distances use the size already held.
      if (off == 0) {
        if (auto st = getsize(); !st) return std::unexpected(st.error());
      }
      int64_t sz;
      {
        std::lock_guard lk(sizetLock);
        sz = size;
      }
      std::lock_guard lk(offsetLock);
      // The distance is added, so it is negative for a place inside the file: size 100 and -10
      // give 90.
      offset = sz + off;
      return offset;
    }
    default:
      // An unknown whence moves nothing and returns the present offset.
      return Offset();
  }
}

}  // namespace registry::plugins::azure::azureadl2
