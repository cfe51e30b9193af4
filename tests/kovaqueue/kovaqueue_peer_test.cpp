// Round trips with Go's encoding/gob: the Go peer (tests/peers/gob) decodes what we encode
// and compares it with its own copy of the table; we decode what it encodes; and every case
// without a map is written byte for byte as Go writes it. (The
// golden payloads in the repository are the peer's `gen` output; Go writes map entries in
// random order, so they are checked by decoding, in kovaqueue_test, not byte for byte.)
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kovaqueue/cases.hpp"
#include "kovaqueue/encoding.hpp"
#include "peers/go_peer.hpp"

namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/kova-gob-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string Read(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string Shell(const std::string& cmd, int& rc) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  rc = pclose(p);
  return out;
}

TEST(GoPeer, DecodesWhatWeEncode) {
  std::string peer = peers::BuildGoPeer("gob");
  TempDir dir;
  auto all = cases::All();
  for (const auto& c : all) {
    auto text = cases::Encode(c);
    ASSERT_TRUE(text) << c.name << ": " << text.error().text();
    std::ofstream(dir.path / (c.name + ".b64")) << *text << "\n";
  }
  int rc = 0;
  std::string out = Shell("'" + peer + "' check '" + dir.path.string() + "' 2>&1", rc);
  EXPECT_EQ(rc, 0) << out;
  for (const auto& c : all) EXPECT_NE(out.find("ok " + c.name + "\n"), std::string::npos) << c.name << "\n" << out;
}

TEST(GoPeer, WeDecodeWhatGoEncodes) {
  std::string peer = peers::BuildGoPeer("gob");
  TempDir dir;
  int rc = 0;
  std::string out = Shell("'" + peer + "' gen '" + dir.path.string() + "' 2>&1", rc);
  ASSERT_EQ(rc, 0) << out;
  for (const auto& c : cases::All()) {
    std::string text = Read(dir.path / (c.name + ".b64"));
    EXPECT_EQ(cases::DecodeAndCompare(c, text), "") << c.name;
  }
}

// Go numbers the types of a process in the order it first meets them, so each case is
// written by a fresh peer process, as a fresh stream's writer numbers them. Go's names of
// slice and map types carry its package, which ours leave out (see WithoutPeerPackage).
TEST(GoPeer, WritesTheBytesGoWrites) {
  std::string peer = peers::BuildGoPeer("gob");
  TempDir dir;
  auto all = cases::All();
  size_t compared = 0;
  for (const auto& c : all) {
    if (cases::ReachesMap(c)) continue;
    int rc = 0;
    std::string out = Shell("'" + peer + "' gen '" + dir.path.string() + "' '" + c.name + "' 2>&1", rc);
    ASSERT_EQ(rc, 0) << c.name << ": " << out;
    auto ours = cases::Encode(c);
    ASSERT_TRUE(ours) << c.name << ": " << ours.error().text();
    auto go = kovaqueue::Base64Decode(Read(dir.path / (c.name + ".b64")));
    ASSERT_TRUE(go) << c.name;
    EXPECT_EQ(*ours, kovaqueue::Base64Encode(cases::WithoutPeerPackage(*go))) << c.name;
    ++compared;
  }
  RecordProperty("compared", int(compared));
  EXPECT_GE(compared, all.size() / 2) << "of " << all.size();
}

}  // namespace
