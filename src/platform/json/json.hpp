// JSON over the record field tables, byte-compatible with Go's encoding/json.
//
// Writing follows Go's encoder: fields in declared order under their JSON keys (the field name
// when none is declared), fields of embedded records promoted (Go's dominance rules for equal
// keys), omit-empty as Go tests it, maps sorted by key, "<" ">" "&" U+2028 U+2029 escaped as
// \u003c and so on, invalid UTF-8 replaced by \ufffd, float32 in its shortest float32 form and
// float64 as Go formats it ('f' or 'e' by magnitude), Time as RFC 3339 with nanoseconds,
// Duration as an integer count of nanoseconds, Bytes as standard base64, interface values as
// the object of their dynamic record (a record without public fields as {}), nil as null.
//
// Nil and empty lists and maps: Go tells a nil slice (null) from an empty one ([]), our
// std::vector and std::map cannot. An empty list or map is written as null, which is what Go
// writes for the records that reach us through the record encoding or are built by appending;
// a field whose Go counterpart is always made non-nil carries reflect::NonNil (written [] or
// {}), and top-level values take Options::non_nil. Any arrays and objects are never nil.
//
// Reading follows Go's decoder: the whole input must be valid JSON first (syntax errors as Go
// words them); keys match exactly or else case-insensitively (ASCII); unknown keys are
// skipped; null leaves plain values as they are and makes optionals, interfaces, lists, maps
// and Any empty; numbers into Any become doubles; a value of the wrong kind is skipped and
// reported as Go does ("json: cannot unmarshal string into Go struct field Instance.progress
// of type float32"), after the rest has been decoded. An interface value that already holds a
// record is decoded into that record; a nil one cannot be filled (Go cannot either).
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/error.hpp"
#include "platform/reflect/reflect.hpp"

namespace platform::json {

KOVA_ERROR_KIND(kSyntaxError, "SyntaxError");
KOVA_ERROR_KIND(kUnmarshalTypeError, "UnmarshalTypeError");
KOVA_ERROR_KIND(kUnsupportedValueError, "UnsupportedValueError");
KOVA_ERROR_KIND(kMarshalerError, "MarshalerError");

struct Options {
  // Write an empty top-level list or map as [] or {} instead of null.
  bool non_nil = false;
};

// Appends the JSON text of the value to out. On error out may hold a partial text.
Status AppendJSON(std::string& out, reflect::CRef value, const Options& opts = {});
Result<std::string> Marshal(reflect::CRef value, const Options& opts = {});

// Decodes data into the value.
Status Unmarshal(std::string_view data, reflect::Ref value);

// Decodes the first JSON value of data into the value and ignores what follows it, as Go's
// json.Decoder.Decode reads a request body: empty input is "EOF", a value cut short
// "unexpected EOF".
Status DecodeFirst(std::string_view data, reflect::Ref value);
// A request body read as Go's json.NewDecoder(body).Decode reads it (DecodeFirst): the one
// reader of the HTTP APIs' bodies.
inline Status DecodeBody(std::string_view body, reflect::Ref target) { return DecodeFirst(body, target); }

// Checks that data is one valid JSON value (Go's json.Valid).
bool Valid(std::string_view data);

// s as a JSON string literal, with Go's HTML-safe escaping.
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);

}  // namespace platform::json
