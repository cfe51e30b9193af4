// Build-time generator of embedded file tables.
//
//   embedgen table OUT NAMESPACE ACCESSOR ENTRY...
//     ENTRY is "D|/path|unixsec|nsec" for a directory or "F|/path|unixsec|nsec|source" for a
//     file, in table order, or "@LIST", a file holding such entries one per line (a web
//     application build writes one for its output directory). Writes OUT.cpp: the rows of the table, the accessor function, and
//     an assembler block that places each content blob into the program with .incbin (files
//     that gzip makes smaller are stored as gzip members in OUT.blobs/). No content becomes a
//     C array literal.
//   embedgen placeholder OUT SIZE
//     Writes a deterministic stand-in for the agent installer package of SIZE bytes.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    std::cerr << "embedgen: cannot read " << p << "\n";
    std::exit(1);
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out) {
    std::cerr << "embedgen: cannot write " << p << "\n";
    std::exit(1);
  }
}

void PutLE32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 0xFF);
}

// A complete gzip member: deflate, no flags, modification time 0, extra flags 0, OS 255.
std::string Gzip(const std::string& data) {
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  std::vector<char> buf(1 << 16);
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf.data());
    z.avail_out = uInt(buf.size());
    rc = deflate(&z, Z_FINISH);
    out.append(buf.data(), buf.size() - z.avail_out);
  } while (rc != Z_STREAM_END);
  deflateEnd(&z);
  PutLE32(out, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size()))));
  PutLE32(out, uint32_t(data.size()));
  return out;
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

std::string CQuote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

int Placeholder(const std::string& out, size_t size) {
  // Text lines with a pseudo-random part: gzip shrinks it, but not to nothing, so stored
  // size, uncompressed size and ranges all differ.
  std::string data;
  data.reserve(size + 128);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  size_t line = 0;
  static const char* hex = "0123456789abcdef";
  while (data.size() < size) {
    data += "kova agent placeholder package, line " + std::to_string(line++) + ": ";
    for (int i = 0; i < 24; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      data += hex[x & 15];
    }
    data += '\n';
  }
  data.resize(size);
  WriteFile(out, data);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "placeholder") return Placeholder(argv[2], std::stoull(argv[3]));
  if (argc < 5 || std::string(argv[1]) != "table") {
    std::cerr << "usage: embedgen table OUT NAMESPACE ACCESSOR ENTRY... | embedgen placeholder OUT SIZE\n";
    return 2;
  }
  std::string out = argv[2];
  std::string ns = argv[3];
  std::string accessor = argv[4];
  std::string sym = "kova_embed_";
  for (char c : ns + "_" + accessor) sym += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  std::filesystem::create_directories(out + ".blobs");

  std::ostringstream asm_block, rows, decls;
  asm_block << "__asm__(\n  \".pushsection .rodata\\n\"\n";
  std::vector<std::string> entries;
  for (int i = 5; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.empty() || arg[0] != '@') {
      entries.push_back(arg);
      continue;
    }
    std::istringstream list(ReadFile(arg.substr(1)));
    for (std::string line; std::getline(list, line);)
      if (!line.empty()) entries.push_back(line);
  }
  int blob = 0;
  for (const std::string& entry : entries) {
    auto f = Split(entry, '|');
    if (f.size() < 4) {
      std::cerr << "embedgen: bad entry " << entry << "\n";
      return 2;
    }
    const std::string& path = f[1];
    std::string name = path == "/" ? "/" : path.substr(path.rfind('/') + 1);
    if (f[0] == "D") {
      rows << "  {" << CQuote(path) << ", " << CQuote(name) << ", platform::embedfs::Kind::kDir, " << f[2]
           << "LL, " << f[3] << ", nullptr, 0, 0},\n";
      continue;
    }
    if (f.size() < 5) {
      std::cerr << "embedgen: file entry without source " << entry << "\n";
      return 2;
    }
    std::string src = std::filesystem::absolute(f[4]).string();
    std::string content = ReadFile(src);
    std::string gz = Gzip(content);
    bool compressed = gz.size() < content.size();
    std::string blob_path = src;
    uint64_t stored = content.size();
    if (compressed) {
      blob_path = std::filesystem::absolute(out + ".blobs/" + std::to_string(blob) + ".gz").string();
      WriteFile(blob_path, gz);
      stored = gz.size();
    }
    std::string s = sym + "_" + std::to_string(blob);
    // The checksum in the comment changes this file whenever a blob changes, so compiler
    // caches (which do not see .incbin inputs) never reuse a stale object.
    uint32_t sum = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(content.data()), uInt(content.size())));
    asm_block << "  \".balign 16\\n.hidden " << s << "\\n.globl " << s << "\\n" << s << ":\\n.incbin "
              << "\\\"" << blob_path << "\\\"\\n\"  // crc32 " << sum << "\n";
    decls << "extern \"C\" const unsigned char " << s << "[];\n";
    rows << "  {" << CQuote(path) << ", " << CQuote(name) << ", platform::embedfs::Kind::"
         << (compressed ? "kCompressed" : "kPlain") << ", " << f[2] << "LL, " << f[3] << ", " << s << ", "
         << stored << "ULL, " << content.size() << "LL},\n";
    ++blob;
  }
  asm_block << "  \".popsection\\n\");\n";

  std::ostringstream cpp;
  cpp << "// Generated by embedgen; do not edit.\n#include \"platform/embedfs/embedfs.hpp\"\n\n"
      << asm_block.str() << "\n" << decls.str() << "\nnamespace " << ns << " {\nnamespace {\n"
      << "const platform::embedfs::EntryDef kRows[] = {\n" << rows.str() << "};\n}  // namespace\n\n"
      << "const platform::embedfs::Table& " << accessor << "() {\n"
      << "  static const platform::embedfs::Table table(kRows, sizeof kRows / sizeof kRows[0]);\n"
      << "  return table;\n}\n\n}  // namespace " << ns << "\n";
  std::string text = cpp.str();
  // Leave an unchanged file alone so the build does not recompile it.
  std::ifstream old(out + ".cpp", std::ios::binary);
  std::ostringstream oss;
  if (old) oss << old.rdbuf();
  if (!old || oss.str() != text) WriteFile(out + ".cpp", text);
  return 0;
}
