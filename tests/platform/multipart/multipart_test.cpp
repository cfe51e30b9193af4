/*
 * Drives a streaming multipart reader from in-memory sources and compares the parts it yields with
 * the bytes that went in. Most tests build a body with Part, then let ReadAll pull it through a
 * StringSource, which can hand the bytes out in small pieces so that delimiters fall across reads.
 * A reader is used in a fixed order: take a part, read its content to the end, ask for the next
 * part, and stop at a null part. Errors can surface at either step, and the tests compare their
 * exact texts. The remaining tests cover the boundary taken from a Content-Type, memory use on a
 * large part, and form collection.
 */
#include "platform/multipart/multipart.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace mp = platform::multipart;

namespace {

// A source over a string that hands out at most `step` bytes per read (0: all it can).
mp::Source StringSource(const std::string& body, size_t step, size_t* pos) {
  // The lambda keeps a reference to the body and the caller's position pointer, so both must
  // outlive the reader. Once the position reaches the end it returns 0, which stands for end of
  // input.
  return [&body, step, pos](char* dst, size_t n) -> platform::Result<size_t> {
    // The position never passes the size, so this unsigned subtraction cannot wrap.
    size_t k = std::min(n, body.size() - *pos);
    if (step) k = std::min(k, step);
    std::memcpy(dst, body.data() + *pos, k);
    *pos += k;
    return k;
  };
}

// Holds copies of a part's values, so they can be checked after the reader is gone.
struct ReadPart {
  std::string form, file, disposition, type, content;
};

// Collects the parts until NextPart gives null. An error from NextPart or from Read discards the
// parts gathered so far, so a caller sees either the full list or the error. readSize must be
// above zero, since a count of 0 is taken as the end of a part.
platform::Result<std::vector<ReadPart>> ReadAll(const std::string& body, const std::string& boundary, size_t step,
                                                size_t readSize = 7, mp::Limits limits = {}) {
  // Declared before the reader, whose source writes through its address.
  size_t pos = 0;
  mp::Reader r(StringSource(body, step, &pos), boundary, limits);
  std::vector<ReadPart> out;
  for (;;) {
    auto p = r.NextPart();
    if (!p) return std::unexpected(p.error());
    if (!*p) return out;
    ReadPart rp{(*p)->FormName(), (*p)->FileName(), (*p)->Disposition(), (*p)->header().Get("Content-Type"), ""};
    std::vector<char> buf(readSize);
    for (;;) {
      // A read may return fewer bytes than asked; only 0 ends the content.
      auto n = (*p)->Read(buf.data(), buf.size());
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      rp.content.append(buf.data(), *n);
    }
    out.push_back(rp);
  }
}

const std::string kB = "XyZzY-boundary";

// The headers must bring their own line ends; the CRLF added after them makes the blank line. The
// last CRLF belongs to the delimiter that follows, not to the content. The closing "--boundary--"
// is left to the caller, which lets a test omit it.
std::string Part(const std::string& headers, const std::string& content) {
  return "--" + kB + "\r\n" + headers + "\r\n" + content + "\r\n";
}

}  // namespace

// Contents that look like boundaries, split at every read size and every source step: the
// parts come out byte-exact.
TEST(Multipart, ContentsSurviveEverySplit) {
  // Near misses: a delimiter cut after "XyZzY", a whole one spoiled by a following "X", a lone
  // dash after a CRLF, and dashes at the very end, right before the real delimiter.
  std::string tricky = "a\r\n--" + kB.substr(0, 5) + "\r\n--" + kB + "X not a boundary\r\n-" + "\r\n\r\n--";
  std::string binary;
  // Since 7 and 256 share no factor, the first 256 steps already produce each byte value once,
  // including NUL, CR, LF and the dash.
  for (int i = 0; i < 2000; ++i) binary.push_back(static_cast<char>(i * 7));
  std::string body = "preamble to skip\r\n" +
                     Part("Content-Disposition: form-data; name=\"vm_files\"; filename=\"config.yaml\"\r\n"
                          "Content-Type: application/x-yaml\r\n",
                          tricky) +
                     Part("Content-Disposition: form-data; name=\"image_files\"; filename=\"disk.img\"\r\n", binary) +
                     Part("Content-Disposition: form-data; name=\"image_files\"; filename=\"held.img\"\r\n", "") +
                     Part("Content-Disposition: form-data; name=\"plain\"\r\n", "field value") +
                     Part("Content-Disposition: attachment; name=\"x\"; filename=\"y\"\r\n", "att") + "--" + kB +
                     "--\r\nepilogue";
  for (size_t step : {size_t(0), size_t(1), size_t(3), size_t(17), size_t(64)}) {
    // Five steps by three read sizes make fifteen passes. A read size of 4096 exceeds the 64-byte
    // buffer below, while a size of 1 takes the content byte by byte.
    for (size_t readSize : {size_t(1), size_t(5), size_t(4096)}) {
      SCOPED_TRACE("step " + std::to_string(step) + " read " + std::to_string(readSize));
      mp::Limits small;
      small.buffer_bytes = 64;  // smaller than one part: every boundary straddles refills
      auto parts = ReadAll(body, kB, step, readSize, small);
      ASSERT_TRUE(parts) << parts.error().text();
      ASSERT_EQ(parts->size(), 5u);
      EXPECT_EQ((*parts)[0].form, "vm_files");
      EXPECT_EQ((*parts)[0].file, "config.yaml");
      EXPECT_EQ((*parts)[0].type, "application/x-yaml");
      EXPECT_EQ((*parts)[0].content, tricky);
      EXPECT_EQ((*parts)[1].content, binary);
      EXPECT_EQ((*parts)[2].file, "held.img");
      // A part with no content still counts as a part; its first read returns 0.
      EXPECT_EQ((*parts)[2].content, "");
      EXPECT_EQ((*parts)[3].form, "plain");
      EXPECT_EQ((*parts)[3].file, "");
      EXPECT_EQ((*parts)[3].content, "field value");
      EXPECT_EQ((*parts)[4].disposition, "attachment");
      EXPECT_EQ((*parts)[4].form, "");  // only form-data parts have a form name
      EXPECT_EQ((*parts)[4].file, "y");
    }
  }
}

TEST(Multipart, FileNameKeptAsSentAndQuotedPairsDecoded) {
  // Without the C++ escapes the name is sent as a\"b/../c\\d and comes back as a"b/../c\d. Slashes
  // and dot-dot elements stay in it, so the result is a label from the sender and not a checked
  // path. The lower-case field name must match as well.
  std::string body = Part("content-disposition: form-data; name=\"f\"; filename=\"a\\\"b/../c\\\\d\"\r\n", "x") +
                     "--" + kB + "--\r\n";
  auto parts = ReadAll(body, kB, 0);
  ASSERT_TRUE(parts) << parts.error().text();
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_EQ((*parts)[0].file, "a\"b/../c\\d");
}

// Broken bodies: each fails with an error, never with a clean end of the parts.
TEST(Multipart, BrokenBodiesFail) {
  // Has no closing boundary. It ends in "hello" and CRLF, so cutting 4 bytes leaves "hel" as the
  // last content.
  std::string good = Part("Content-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n", "hello");
  struct Case {
    const char* name;
    std::string body;
    // Failures met while looking for a part carry the "NextPart" prefix with EOF or unexpected
    // EOF; those met while reading content are a bare "unexpected EOF".
    std::string error;
  } cases[] = {
      {"empty body", "", "multipart: NextPart: EOF"},
      {"no boundary at all", "just some text", "multipart: NextPart: EOF"},
      {"cut inside a part", good.substr(0, good.size() - 4), "unexpected EOF"},
      {"complete part, no closing boundary", good, "unexpected EOF"},
      {"cut inside the headers", "--" + kB + "\r\nContent-Disposition: form-da", "multipart: NextPart: unexpected EOF"},
      {"header line without colon", "--" + kB + "\r\nnot a header\r\n\r\nx\r\n--" + kB + "--",
       "malformed MIME header line: not a header"},
      {"headers over the limit", "--" + kB + "\r\nX-A: " + std::string(20000, 'a') + "\r\n\r\nx\r\n--" + kB + "--",
       "multipart: message too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = ReadAll(c.body, kB, 0);
    ASSERT_FALSE(parts);
    EXPECT_EQ(parts.error().text(), c.error);
  }
  // Too many header fields.
  std::string many = "--" + kB + "\r\n";
  // The hundred lines add up to 890 bytes, far below the 20000-byte header above, so this case is
  // about their number.
  for (int i = 0; i < 100; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  auto parts = ReadAll(many + "\r\nx\r\n--" + kB + "--", kB, 0);
  ASSERT_FALSE(parts);
  EXPECT_EQ(parts.error().text(), "multipart: message too large");
}

TEST(Multipart, FormDataBoundary) {
  struct Case {
    // An empty error marks a case that must succeed. The type and the parameter name match in any
    // letter case, and a quoted value loses its quotes but keeps its space. An unterminated quote
    // is reported like a wrong type, not like a missing parameter. The 71-character boundary is
    // one over the 70 that MIME allows.
    std::string ct, boundary, error;
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc", ""},
      {"Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b:c\"", "a b:c", ""},
      {"", "", "request Content-Type isn't multipart/form-data"},
      {"application/json", "", "request Content-Type isn't multipart/form-data"},
      {"multipart/mixed; boundary=abc", "", "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data", "", "no multipart boundary param in Content-Type"},
      {"multipart/form-data; boundary=\"unterminated", "", "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), "", "multipart: invalid boundary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ct);
    auto b = mp::FormDataBoundary(c.ct);
    if (c.error.empty()) {
      ASSERT_TRUE(b) << b.error().text();
      EXPECT_EQ(*b, c.boundary);
    } else {
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error().text(), c.error);
    }
  }
}

// A part of 64 MiB streams through a 256 KiB buffer: the reader never holds more.
TEST(Multipart, LargePartStreamsThroughTheBuffer) {
  const size_t size = 64u << 20;
  std::mt19937_64 rng(1);
  std::string head = Part("Content-Disposition: form-data; name=\"image_files\"; filename=\"big\"\r\n", "");
  head.resize(head.size() - 2);  // the content follows the blank line
  std::string tail = "\r\n--" + kB + "--\r\n";
  uint64_t sent = 0, produced_sum = 0;
  size_t headPos = 0, tailPos = 0;
  // Serves the head, then the generated content, then the closing boundary. A call never mixes two
  // of these, and it returns 0 once the tail is used up. The content is computed on demand, so the
  // test never holds 64 MiB itself.
  auto src = [&](char* dst, size_t n) -> platform::Result<size_t> {
    if (headPos < head.size()) {
      size_t k = std::min(n, head.size() - headPos);
      std::memcpy(dst, head.data() + headPos, k);
      headPos += k;
      return k;
    }
    if (sent < size) {
      size_t k = std::min<uint64_t>(n, size - sent);
      // The byte depends on its offset alone, so the reading side can recompute it: offset 9 gives
      // 279 % 251 = 28. The pattern repeats every 251 bytes; a lost or doubled 256 KiB block would
      // shift it by 262144 % 251 = 100 places and be noticed.
      for (size_t i = 0; i < k; ++i) dst[i] = static_cast<char>((sent + i) * 31 % 251);
      for (size_t i = 0; i < k; ++i) produced_sum += static_cast<unsigned char>(dst[i]);
      sent += k;
      return k;
    }
    size_t k = std::min(n, tail.size() - tailPos);
    std::memcpy(dst, tail.data() + tailPos, k);
    tailPos += k;
    return k;
  };
  mp::Reader r(src, kB);
  auto p = r.NextPart();
  // Fails both on an error and on a null part.
  ASSERT_TRUE(p && *p);
  uint64_t got = 0, sum = 0;
  // Mismatches set one flag, because an expectation per byte would run 67108864 times.
  bool inOrder = true;
  for (;;) {
    auto v = (*p)->ReadView();
    ASSERT_TRUE(v) << v.error().text();
    // An empty view ends the part, as a count of 0 does for Read.
    if (v->empty()) break;
    EXPECT_LE(v->size(), 256u << 10);
    for (size_t i = 0; i < v->size(); ++i) {
      unsigned char c = static_cast<unsigned char>((*v)[i]);
      if (c != (got + i) * 31 % 251) inOrder = false;
      sum += c;
    }
    got += v->size();
  }
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(got, size);
  EXPECT_EQ(sum, produced_sum);
  auto end = r.NextPart();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, nullptr);
}

TEST(Multipart, ReadFormKeepsOnlyAskedContent) {
  std::string body = Part("Content-Disposition: form-data; name=\"tag\"; filename=\"tag\"\r\n", "v1") +
                     Part("Content-Disposition: form-data; name=\"image_files\"; filename=\"a.img\"\r\n",
                          std::string(100000, 'i')) +
                     Part("Content-Disposition: form-data; name=\"state_files\"; filename=\"s\"\r\n", "sss") +
                     Part("Content-Disposition: form-data; name=\"tag\"\r\n", "plain-tag") + "--" + kB + "--\r\n";
  size_t pos = 0;
  mp::Reader r(StringSource(body, 0, &pos), kB);
  mp::FormOptions o;
  // Selects by field name which file contents are held in memory.
  o.keep = [](const std::string& n) { return n == "tag"; };
  auto form = mp::ReadForm(r, o);
  ASSERT_TRUE(form) << form.error().text();
  ASSERT_EQ(form->File["tag"].size(), 1u);
  EXPECT_EQ(form->File["tag"][0].Content, "v1");
  ASSERT_EQ(form->File["image_files"].size(), 1u);
  EXPECT_EQ(form->File["image_files"][0].Filename, "a.img");
  // The size counts the bytes that streamed past, even though none were kept.
  EXPECT_EQ(form->File["image_files"][0].Size, 100000);
  EXPECT_FALSE(form->File["image_files"][0].Kept);
  EXPECT_TRUE(form->File["image_files"][0].Content.empty());
  EXPECT_EQ(form->Value["tag"], std::vector<std::string>{"plain-tag"});

  // Kept content beyond the memory limit is refused.
  std::string big = Part("Content-Disposition: form-data; name=\"tag\"; filename=\"tag\"\r\n", std::string(24577, 't')) +
                    "--" + kB + "--\r\n";
  // The first reader moved this shared position forward, so the second body has to start again
  // from 0.
  pos = 0;
  mp::Reader r2(StringSource(big, 0, &pos), kB);
  // The content is 24 KiB plus one byte. The 100000-byte image above passed because its content
  // was not kept.
  auto refused = mp::ReadForm(r2, o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "multipart: message too large");
}
