// Streaming reader of multipart/form-data bodies (RFC 7578 over RFC 2046): parts are read in
// order straight from the body, one buffer deep. Part content is handed out from the reader's
// own buffer (ReadView) or copied once into the caller's (Read); the boundary search never
// rescans bytes it has already passed. Part headers are bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.hpp"
#include "platform/httpserver/header.hpp"

namespace platform::multipart {

KOVA_ERROR_KIND(kNotMultipart, "ErrNotMultipart");
KOVA_ERROR_KIND(kMissingBoundary, "ErrMissingBoundary");
KOVA_ERROR_KIND(kMessageTooLarge, "ErrMessageTooLarge");
KOVA_ERROR_KIND(kUnexpectedEOF, "ErrUnexpectedEOF");
KOVA_ERROR_KIND(kMalformed, "MultipartError");

// Where body bytes come from: reads up to n bytes, 0 at the end of the body.
using Source = std::function<Result<size_t>(char* dst, size_t n)>;

// The boundary of a "multipart/form-data" Content-Type, with the texts of Go's request reader:
// "request Content-Type isn't multipart/form-data" (kNotMultipart) and
// "no multipart boundary param in Content-Type" (kMissingBoundary).
Result<std::string> FormDataBoundary(std::string_view contentType);

// A media type and its parameters (Go's mime.ParseMediaType: type and keys lower-cased,
// values as tokens or quoted strings).
Result<std::pair<std::string, std::map<std::string, std::string>>> ParseMediaType(std::string_view v);
// The reverse (Go's mime.FormatMediaType): the type and parameter names lower-cased, the
// parameters in name order, each value written as a token when it is one, else as a quoted
// string with '"' and '\\' escaped, or, when it holds bytes outside printable ASCII, in the
// extended form name*=utf-8''percent-encoded (RFC 2231, as RFC 6266 uses it for file names).
// "" when the type or a parameter name is not a token.
std::string FormatMediaType(std::string_view type, const std::map<std::string, std::string>& params);

struct Limits {
  // Bytes of one part's header block.
  size_t max_header_bytes = 16 << 10;
  // Fields in one part's header block.
  size_t max_header_fields = 64;
  // The reader's buffer; the boundary must fit in it many times over.
  size_t buffer_bytes = 256 << 10;
};

class Reader;

// One part. Valid until the next NextPart of its reader.
class Part {
 public:
  const httpserver::Header& header() const { return header_; }
  // The "name" parameter when the disposition is "form-data", else "".
  const std::string& FormName() const { return form_name_; }
  // The "filename" parameter as sent ("" when none).
  const std::string& FileName() const { return file_name_; }
  // The disposition type, lower-cased ("form-data", "attachment", ...; "" when none).
  const std::string& Disposition() const { return disposition_; }

  // Copies up to n content bytes; 0 at the end of the part.
  Result<size_t> Read(char* dst, size_t n);
  // Up to max content bytes from the reader's buffer, valid until the next call; empty at
  // the end of the part.
  Result<std::string_view> ReadView(size_t max = SIZE_MAX);

 private:
  friend class Reader;
  Reader* r_ = nullptr;
  httpserver::Header header_;
  std::string form_name_, file_name_, disposition_;
};

class Reader {
 public:
  Reader(Source src, std::string boundary, Limits limits = {});
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Skips what is left of the current part and returns the next one, or null after the
  // closing boundary. A body that ends before the closing boundary is an error.
  Result<Part*> NextPart();
  // Body bytes taken from the source so far.
  uint64_t Consumed() const { return consumed_; }

 private:
  friend class Part;
  enum class Boundary { kYes, kNo, kNeedMore };
  Result<std::string_view> Chunk(size_t max);
  Boundary IsBoundaryAt(size_t p, bool* final) const;
  Result<bool> Fill();
  Status ReadHeaders(Part& part);

  Source src_;
  std::string delim_;  // "\r\n--" + boundary
  Limits limits_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0, start_ = 0, end_ = 0, scanned_ = 0;
  bool eof_ = false;
  bool part_done_ = false;  // the current part's content has ended at start_
  bool finished_ = false;   // the closing boundary was read
  bool final_ = false;      // the boundary at start_ is the closing one
  bool started_ = false;
  uint64_t consumed_ = 0;
  Part part_;
};

// A form read whole, keeping only what the caller asks for in memory.
struct FileHeader {
  std::string Filename;
  httpserver::Header Header;
  int64_t Size = 0;
  bool Kept = false;     // content held in Content
  std::string Content;
};
struct Form {
  std::map<std::string, std::vector<std::string>> Value;    // parts without a file name
  std::map<std::string, std::vector<FileHeader>> File;      // parts with a file name
};

struct FormOptions {
  // File parts whose content is kept, by form name; the content of the others is read
  // through and dropped.
  std::function<bool(const std::string& formName)> keep;
  // Bytes of kept file content, and of values, headers and names, held at most; beyond
  // them the form is refused with "multipart: message too large".
  size_t max_memory = 24576;
  size_t max_value_bytes = 10 << 20;
  // Parts at most (Go's default).
  size_t max_parts = 1000;
};

Result<Form> ReadForm(Reader& reader, const FormOptions& options);

}  // namespace platform::multipart
