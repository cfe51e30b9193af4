// The store contract: every kind must pass these.
#include "contract_suite.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "centralLogging/messages.hpp"
#include "support/child_process.hpp"
#include "support/proc.hpp"

namespace contract {

namespace {

using centralLogging::Message;
using testproc::TempDir;

// Host and machine name are fixed, so every stored line starts with "h (m) ". The expected texts
// in the tests rely on that prefix and on the space that follows the content.
std::shared_ptr<Message> Msg(const std::string& service, const std::string& content) {
  auto m = std::make_shared<Message>();
  m->Service = service;
  m->Host = "h";
  m->MachineName = "m";
  m->Content = content;
  return m;
}

// Collects an archive in memory. After a refused Compress an empty string proves that nothing was
// written before the error.
struct StringSink : fl::ByteWriter {
  std::string data;
  platform::Result<size_t> Write(std::string_view d) override {
    data.append(d);
    return d.size();
  }
};

std::string ReadAll(fl::ReadSeekerCloser& f) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = f.Read(buf, sizeof buf);
    // A read error ends the loop just as the end of the file does, so a failing read shows up as a
    // text that is too short.
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// The regular files of a service, oldest first (as their names sort).
std::vector<fl::FileInfo> LogFiles(fl::LogsAndFilesBackend& s, const std::string& service) {
  // A service that cannot be listed yields an empty result, not a failure. WaitLines depends on
  // this, since it starts polling before the service directory has to exist.
  auto l = s.ListFiles("logs/" + service);
  std::vector<fl::FileInfo> out;
  if (!l) return out;
  for (auto& f : *l)
    if (!f.IsDir && !f.IsLink() && f.Name != service + ".log") out.push_back(f);
  // ListFiles returns the newest first, so the order is rebuilt from the names.
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.Name < b.Name; });
  return out;
}

std::string FileText(fl::LogsAndFilesBackend& s, const std::string& name) {
  auto f = s.OpenFile(name);
  // The error comes back as text in angle brackets, so a failed comparison prints the reason.
  if (!f) return "<" + f.error().text() + ">";
  return ReadAll(*f->File);
}

std::vector<std::string> Recv(const fl::LineChannel& ch, size_t n, std::chrono::milliseconds limit) {
  std::vector<std::string> out;
  // The limit is one deadline for all n lines together, not a wait per line. When it passes, or
  // the channel gives no more, the lines so far are returned, so callers check the count before
  // they index.
  auto end = std::chrono::steady_clock::now() + limit;
  while (out.size() < n) {
    auto l = ch->RecvUntil(end);
    if (!l) break;
    out.push_back(l->Text);
  }
  return out;
}

class Store {
 public:
  Store(const StoreKind& k, centralLogging::LogWriterOptions o = {}) : kind(k) { s = k.make(tmp.path, o); }
  fl::LogsAndFilesBackend& operator*() { return *s; }
  fl::LogsAndFilesBackend* operator->() { return s.get(); }
  void Commit() { kind.commit(*s); }
  // Waits until the service holds `lines` message lines in total (its files read whole).
  bool WaitLines(const std::string& service, size_t lines) {
    // Each round commits first and then counts, since lines not yet committed may be invisible to
    // readers. The pauses add up to 5 seconds (200 times 25 ms); the time for reading comes on
    // top.
    for (int i = 0; i < 200; ++i) {
      Commit();
      size_t n = 0;
      for (auto& f : LogFiles(*s, service)) {
        std::string t = FileText(*s, "logs/" + service + "/" + f.Name);
        // Lines after the header; a file just created may not hold its header yet.
        auto nl = std::count(t.begin(), t.end(), '\n');
        // The first line of each file is its header and is left out. Two files with 1001 newlines
        // each count as 2000 messages. Counting newlines also skips a last line that is only
        // partly written.
        if (nl > 1) n += size_t(nl - 1);
      }
      if (n >= lines) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  // The directory is declared before the store because members are destroyed in reverse order: the
  // store's pointer is released first, and the directory goes after it.
  TempDir tmp;
  StoreKind kind;
  std::shared_ptr<fl::LogsAndFilesBackend> s;
};

}  // namespace

TEST_P(StoreContract, FirstMessageMakesServiceFileWithHeader) {
  Store st(GetParam());
  ASSERT_TRUE(st->IncomingMessage(Msg("controller", "hello")));
  ASSERT_TRUE(st.WaitLines("controller", 1));
  auto files = LogFiles(*st, "controller");
  ASSERT_EQ(files.size(), 1u);
  std::string text = FileText(*st, "logs/controller/" + files[0].Name);
  EXPECT_EQ(text.rfind("Log file created at: ", 0), 0u);
  // The header line takes 41 bytes: 21 for the text checked above and 20 for the time and the
  // newline. Comparing the whole rest proves that exactly one message line follows.
  EXPECT_EQ(text.substr(41), "h (m) hello \n");
  if (GetParam().hasCurrentLink) {
    auto all = st->ListFiles("logs/controller");
    ASSERT_TRUE(all);
    auto link = std::find_if(all->begin(), all->end(), [](auto& f) { return f.Name == "controller.log"; });
    ASSERT_NE(link, all->end());
    EXPECT_TRUE(link->IsLink());
    EXPECT_EQ(FileText(*st, "logs/controller/controller.log"), text);  // the link names the current file
  }
  EXPECT_EQ(st->GetLogServices(), std::vector<std::string>{"controller"});
}

TEST_P(StoreContract, ServiceListing) {
  Store st(GetParam());
  EXPECT_TRUE(st->GetLogServices().empty());
  for (const char* s : {"b", "api.log", "a"}) ASSERT_TRUE(st->IncomingMessage(Msg(s, "x")));
  ASSERT_TRUE(st.WaitLines("a", 1));
  ASSERT_TRUE(st.WaitLines("api.log", 1));
  ASSERT_TRUE(st->MkdirAll("logs/.hidden"));
  auto w = st->OpenFileForWriting("logs/plainfile", O_CREAT | O_TRUNC);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Close());
  // The suffix is cut from "api.log", so it is listed as "api" although its directory keeps the
  // full name. The hidden directory and the plain file are left out, and the result is sorted.
  EXPECT_EQ(st->GetLogServices(), (std::vector<std::string>{"a", "api", "b"}));
}

TEST_P(StoreContract, StreamDeliversTheCurrentFileAndWhatFollows) {
  Store st(GetParam());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(st->IncomingMessage(Msg("small", "line " + std::to_string(i))));
  ASSERT_TRUE(st.WaitLines("small", 10));
  auto ch = st->TailServiceLog("small");
  ASSERT_TRUE(ch) << ch.error().text();
  // The header and ten messages make eleven lines, so index 10 is the message numbered 9.
  auto got = Recv(*ch, 11, std::chrono::seconds(10));
  ASSERT_EQ(got.size(), 11u);
  EXPECT_EQ(got[0].rfind("Log file created at: ", 0), 0u);
  EXPECT_EQ(got[10], "h (m) line 9 ");
  ASSERT_TRUE(st->IncomingMessage(Msg("small", "later")));
  ASSERT_TRUE(st.WaitLines("small", 11));
  // The commit has already happened when this wait begins, but a kind may need its commitDelay
  // before an open stream sees the new line.
  auto more = Recv(*ch, 1, std::chrono::seconds(10) + GetParam().commitDelay);
  EXPECT_EQ(more, std::vector<std::string>{"h (m) later "});
  (*ch)->Close();
}

TEST_P(StoreContract, StreamOfALargeFileStartsOneMebibyteBeforeItsEnd) {
  Store st(GetParam());
  std::string pad(93, 'p');  // lines of 100 bytes: "h (m) " + 6 digits + pad + " \n"... roughly
  // The prefix has 6 bytes, the number 6, the padding 93 and the ending 2, so a line has 107
  // bytes. 30000 of them make 3,210,000 bytes, above the two mebibytes asserted below.
  for (int i = 0; i < 30000; ++i) ASSERT_TRUE(st->IncomingMessage(Msg("big", std::to_string(100000 + i) + pad)));
  ASSERT_TRUE(st.WaitLines("big", 30000));
  // The expected start is computed from a single file, so the test makes sense only if no rotation
  // took place.
  auto files = LogFiles(*st, "big");
  ASSERT_EQ(files.size(), 1u);
  std::string text = FileText(*st, "logs/big/" + files[0].Name);
  ASSERT_GT(text.size(), 1048576u * 2);
  size_t start = text.size() - 1048576;
  // With a 41-byte header the text has 3,210,041 bytes and the start is at 2,161,465. That is 24
  // bytes into a 107-byte line, so the expected first line is 81 padding characters and a space.
  std::string first = text.substr(start, text.find('\n', start) - start);
  auto ch = st->TailServiceLog("big");
  ASSERT_TRUE(ch);
  auto got = Recv(*ch, 1, std::chrono::seconds(10));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], first);  // possibly a fragment of a line
  (*ch)->Close();
}

TEST_P(StoreContract, StreamOfAMissingServiceFails) {
  Store st(GetParam());
  EXPECT_FALSE(st->TailServiceLog("nobody"));
}

TEST_P(StoreContract, StreamFollowsRotation) {
  if (!GetParam().streamFollowsRotation) GTEST_SKIP() << GetParam().name << " streams stay on their file";
  centralLogging::LogWriterOptions o;
  o.MaxFileSize = 1;
  Store st(GetParam(), o);
  ASSERT_TRUE(st->IncomingMessage(Msg("rot", "start")));
  ASSERT_TRUE(st.WaitLines("rot", 1));
  auto ch = st->TailServiceLog("rot");
  ASSERT_TRUE(ch);
  // The header and the first message are taken out here, so that the reader below can match line i
  // with message i from zero.
  ASSERT_EQ(Recv(*ch, 2, std::chrono::seconds(10)).size(), 2u);  // header and "start"
  std::string pad(990, 'r');
  // Reading runs alongside the writing, so the stream has to cross the rotations live and is not
  // merely catching up on finished files.
  std::thread reader([&] {
    std::vector<std::string> lines;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (lines.size() < 3000) {
      auto l = (*ch)->RecvUntil(end);
      if (!l) break;
      // Each new file opens with its own header, which arrives in the stream as well. Headers are
      // dropped here, so the check concerns only the messages: none lost, doubled or out of order.
      if (l->Text.rfind("Log file created at: ", 0) != 0) lines.push_back(l->Text);
    }
    ASSERT_EQ(lines.size(), 3000u);
    for (int i = 0; i < 3000; ++i)
      ASSERT_EQ(lines[i], "h (m) " + std::to_string(i) + pad + " ") << "line " << i;
  });
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(st->IncomingMessage(Msg("rot", std::to_string(i) + pad)));
  // The 3000 numbered messages and the earlier "start" make 3001.
  ASSERT_TRUE(st.WaitLines("rot", 3001));
  st.Commit();
  reader.join();
  EXPECT_GE(LogFiles(*st, "rot").size(), 3u);
  (*ch)->Close();
}

TEST_P(StoreContract, ArchiveHoldsExactlyTheServiceFiles) {
  centralLogging::LogWriterOptions o;
  o.MaxFileSize = 1;
  Store st(GetParam(), o);
  std::string pad(1000, 'a');
  // Lines of 1009 to 1012 bytes add up to about 2.5 MB, which a MaxFileSize of 1 splits into the
  // three files asserted below.
  for (int i = 0; i < 2500; ++i) ASSERT_TRUE(st->IncomingMessage(Msg("arch", std::to_string(i) + pad)));
  ASSERT_TRUE(st.WaitLines("arch", 2500));
  st.Commit();
  auto files = LogFiles(*st, "arch");
  ASSERT_EQ(files.size(), 3u);
  StringSink sink;
  ASSERT_TRUE(st->Compress("arch", sink));
  // The archive is written to the base directory, beside the file area and not in it, so it cannot
  // turn up among the store's own files.
  std::string path = st.tmp / "a.tar.gz";
  testproc::WriteFile(path, sink.data);
  auto listed = testsupport::Run("tar -tzf " + path);
  ASSERT_EQ(listed.exit_code, 0) << listed.out;
  std::string want;
  for (auto& f : files) want += f.Name + "\n";
  // The exact comparison fixes the order by name and the bare file names without a directory. It
  // also rules out extra entries such as the link to the current file.
  EXPECT_EQ(listed.out, want);
  auto missing = StringSink();
  auto err = st->Compress("nobody", missing);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text().rfind("Unable to tar files - ", 0), 0u) << err.error().text();
}

TEST_P(StoreContract, FilesWriteReadListAndDescribe) {
  Store st(GetParam());
  ASSERT_TRUE(st->MkdirAll("up/nested"));
  ASSERT_TRUE(st->MkdirAll("up/nested"));  // existing: no error
  {
    auto w = st->OpenFileForWriting("up/nested/f.bin", O_CREAT | O_TRUNC);
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->Write("old content"));
    ASSERT_TRUE((*w)->Close());
  }
  {
    auto w = st->OpenFileForWriting("up/nested/f.bin", O_CREAT | O_TRUNC);
    ASSERT_TRUE(w);
    // The new content is shorter than the old on purpose: written over it without truncation, the
    // file would read "new content".
    ASSERT_TRUE((*w)->Write("new"));
    ASSERT_TRUE((*w)->Close());
  }
  EXPECT_EQ(FileText(*st, "up/nested/f.bin"), "new");
  {
    // An upload that never completes leaves the earlier file whole.
    auto w = st->OpenFileForWriting("up/nested/f.bin", O_CREAT | O_TRUNC);
    ASSERT_TRUE(w);
    // The writer goes out of scope without Close. Content written so far must not become visible,
    // so Close is the step that publishes an upload.
    ASSERT_TRUE((*w)->Write("half"));
  }
  EXPECT_EQ(FileText(*st, "up/nested/f.bin"), "new");
  auto fi = st->FileProperties("up/nested/f.bin");
  ASSERT_TRUE(fi);
  EXPECT_EQ(fi->Name, "f.bin");
  EXPECT_EQ(fi->Size, 3);
  EXPECT_FALSE(fi->IsDir);
  auto dir = st->OpenFile("up/nested");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(), "up/nested is a directory");
  auto none = st->OpenFile("up/none");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "not found: up/none");
  EXPECT_FALSE(st->FileProperties("up/none"));
  auto opened = st->OpenFile("up/nested/f.bin");
  ASSERT_TRUE(opened);
  ASSERT_TRUE(opened->File->Seek(1, fl::Whence::kStart));
  EXPECT_EQ(ReadAll(*opened->File), "ew");
  EXPECT_EQ(opened->ModTime, fi->ModTime);
  // Newest first.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto w2 = st->OpenFileForWriting("up/nested/g.bin", O_CREAT | O_TRUNC);
  ASSERT_TRUE(w2);
  // Closing without any Write still creates a file, here an empty one. The pause before it gives
  // it a later time than f.bin, which the order checked below needs.
  ASSERT_TRUE((*w2)->Close());
  auto list = st->ListFiles("up/nested");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "g.bin");
  EXPECT_EQ((*list)[1].Name, "f.bin");
  EXPECT_FALSE(st->ListFiles("up/none"));
  if (GetParam().realFreeSpace) {
    EXPECT_GT(st->GetFreeDiskSpaceInBytes(), 0);
  } else {
    EXPECT_EQ(st->GetFreeDiskSpaceInBytes(), INT64_MAX);
  }
}

TEST_P(StoreContract, NamesWithDotDotComponentsAreRefused) {
  Store st(GetParam());
  // The rule looks at the components, not at where the path ends: "x/.." would resolve to the file
  // area itself and is still refused. Backslashes count as separators too.
  const char* names[] = {"..", "a/../..", "../y", "x/..", "a\\..\\b", "a/../../etc"};
  for (const char* n : names) {
    SCOPED_TRACE(n);
    auto expect = [&](const platform::Error& e) { EXPECT_EQ(e.text(), "contains too many dots"); };
    // Every operation that takes a name must refuse with the same text. Success is reported as a
    // failure without ending the test, so the remaining operations and names are still tried.
    if (auto r = st->OpenFile(n); !r) expect(r.error()); else ADD_FAILURE();
    if (auto r = st->ListFiles(n); !r) expect(r.error()); else ADD_FAILURE();
    if (auto r = st->MkdirAll(n); !r) expect(r.error()); else ADD_FAILURE();
    if (auto r = st->FileProperties(n); !r) expect(r.error()); else ADD_FAILURE();
    if (auto r = st->OpenFileForWriting(n, O_CREAT | O_TRUNC); !r) expect(r.error()); else ADD_FAILURE();
    if (auto r = st->TailServiceLog(n); !r) expect(r.error()); else ADD_FAILURE();
    StringSink sink;
    if (auto r = st->Compress(n, sink); !r) expect(r.error()); else ADD_FAILURE();
    EXPECT_TRUE(sink.data.empty());
  }
  // No component is exactly "..": a legitimate name.
  ASSERT_TRUE(st->MkdirAll("a..b"));
  EXPECT_TRUE(st->ListFiles("a..b"));
}

TEST_P(StoreContract, BadServiceNamesAnswerAsMissingServices) {
  Store st(GetParam());
  // The service "ok" really exists, so a store that resolved "ok/../ok" or cut a name at its
  // control characters would find it and wrongly succeed.
  ASSERT_TRUE(st->IncomingMessage(Msg("ok", "x")));
  ASSERT_TRUE(st.WaitLines("ok", 1));
  for (std::string n : {"", "/abs", "ok/../ok", "a/b", "bad\x01", "ok\r\nX-Injected: 1"}) {
    SCOPED_TRACE(n);
    auto tail = st->TailServiceLog(n);
    ASSERT_FALSE(tail);
    // A name with ".." is refused by the dots check, with its own text, before the service name is
    // judged. For such names only the failure is checked here.
    if (n.find("..") == std::string::npos) {
      // The store names what it was about to open: "stat <its path>: invalid service name".
      const std::string& t = tail.error().text();
      EXPECT_EQ(t.rfind("stat ", 0), 0u) << t;
      EXPECT_NE(t.find("logs/"), std::string::npos) << t;
      EXPECT_TRUE(t.ends_with(": invalid service name")) << t;
    }
    StringSink sink;
    auto r = st->Compress(n, sink);
    ASSERT_FALSE(r);
    if (n.find("..") == std::string::npos) {
      EXPECT_EQ(r.error().text().rfind("Unable to tar files - ", 0), 0u) << r.error().text();
    }
    // The refusal comes before the first byte, so a caller that passes the archive on has sent
    // nothing yet.
    EXPECT_TRUE(sink.data.empty());
  }
}

}  // namespace contract
