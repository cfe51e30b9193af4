// Static file serving with the behaviour of Go's http.FileServer: a directory serves its
// index.html (or a listing), ".../index.html" and directory paths without a slash redirect,
// Last-Modified with If-Modified-Since / If-Unmodified-Since / If-Range, byte ranges (single,
// suffix, multiple as multipart/byteranges, 416 when none overlaps), HEAD, and the content
// type from the extension or, failing that, from the first bytes.
#pragma once

#include <memory>
#include <string>

#include "platform/fileserver/fs.hpp"
#include "platform/httpserver/response_writer.hpp"

namespace platform::fileserver {

// A handler serving the request path from the file system (the path as the request has it:
// strip a mount prefix with StripPrefix first).
httpserver::Handler FileServer(std::shared_ptr<const FileSystem> fs);
// Same for a file system that outlives the handler (the embedded tables).
httpserver::Handler FileServer(const FileSystem& fs);

// Serves one cleaned path from the file system, as FileServer does.
void ServeFS(httpserver::ResponseWriter& w, httpserver::Request& r, const FileSystem& fs);

// Serves an open file's content with conditional requests and ranges (Go's ServeContent).
void ServeContent(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& name,
                  platform::Time modtime, int64_t size, File& content);

// Go's http.StripPrefix: removes the prefix from the path (and the raw path) before calling
// h; a path without the prefix is answered 404.
httpserver::Handler StripPrefix(std::string prefix, httpserver::Handler h);

// The content type of a file name's extension ("" when unknown).
std::string TypeByExtension(std::string_view name);

}  // namespace platform::fileserver
