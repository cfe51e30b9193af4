// The file-system client, the readers and the writers against the fake service.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <thread>

#include "registry/plugins/azure/azureadl2/adl_client.hpp"
#include "support/adl_fake.hpp"
#include "support/proc.hpp"

namespace {

namespace az = registry::plugins::azure::azureadl2;
using testsupport::AdlFake;

// Checks the requests the client sends as well as the results it returns: the fake service logs
// each request, and tests clear that log with Reset just before the step of interest, then read it
// back by operation. Faults set on the fake make chosen requests fail, come back short or lose the
// connection. The Client fixture gives each test its own fake and file system, with Put to store a
// file and ReadAll to read one to its end. Bytes makes contents from a fixed seed, so they are the
// same in each run, yet a lost, repeated or misplaced block breaks a plain comparison.
std::string Bytes(size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The client is declared after the fake and so destroyed before it, while the service it talks to
// still exists.
class Client : public testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so tests can use c without checking
  // it.
  void SetUp() override {
    az::AzureInitOptions o;
    o.Account = AdlFake::kAccount;
    o.Key = AdlFake::kKey;
    o.AuthType = "sharedKey";
    o.FileSystemName = "/files";  // a leading "/" is tolerated
    auto cl = az::CreateNewADLClientWithOptions(o, fake.Settings());
    ASSERT_TRUE(cl);
    c = *cl;
    ASSERT_TRUE(c->CreateFS());
  }
  // Writes a file through ADLFile and commits it.
  void Put(const std::string& path, const std::string& data) {
    auto f = c->OpenFileForWriting(path, O_CREAT | O_TRUNC);
    // A fatal failure here returns from Put but not from the test, which goes on without the
    // file's contents.
    ASSERT_TRUE(f) << f.error().text();
    // Opening with O_CREAT already makes the file, so an empty one needs no write.
    if (!data.empty()) {
      ASSERT_FALSE((*f)->Write(data.data(), data.size()).err);
    }
    ASSERT_TRUE((*f)->Close());
  }
  // Appends before it looks at the end or an error, because a read can return its last bytes
  // together with the end mark. An error is recorded as a test failure and what was read so far is
  // returned. The guard stops a reader that gives neither bytes nor an end.
  std::string ReadAll(az::ReadSeekerCloser& r, size_t piece = 65536) {
    std::string out, buf(piece, '\0');
    for (int guard = 0; guard < 1000000; ++guard) {
      auto n = r.Read(buf.data(), buf.size());
      out.append(buf.data(), n.n);
      if (n.eof()) break;
      if (n.err) {
        ADD_FAILURE() << n.err->text();
        break;
      }
    }
    return out;
  }
  // The ranges asked for since the last Reset, in the order the fake logged them. Parts read in
  // parallel can arrive in any order, so tests with several parts sort the result or just count
  // it.
  std::vector<std::string> Ranges() {
    std::vector<std::string> out;
    for (auto& e : fake.LogOf("read")) out.push_back(e["range"]);
    return out;
  }
  AdlFake fake;
  std::shared_ptr<az::AdlClient> c;
};

TEST_F(Client, StatAndListing) {
  ASSERT_TRUE(c->Mkdir("logs/sub"));
  Put("logs/a", "12345");
  Put("logs/.hidden", "");
  Put("logs/sub/c", "x");
  // The trailing slash is accepted and doesn't show in the name.
  auto st = c->Stat("logs/sub/");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->IsDir());
  EXPECT_EQ(st->Name(), "sub");
  EXPECT_EQ(st->Mode(), 0777u);
  // Stat leaves the full path empty; the recursive listing below fills it in.
  EXPECT_EQ(st->FullPath(), "");
  auto fa = c->Stat("logs/a");
  ASSERT_TRUE(fa);
  EXPECT_EQ(fa->Size(), 5);
  EXPECT_FALSE(fa->IsDir());
  auto missing = c->Stat("nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(az::IsNotExistError(missing.error()));
  EXPECT_EQ(missing.error().text(), "DoesNotExist");

  // The plain listing leaves out ".hidden", while the recursive one returns it.
  EXPECT_EQ(*c->ListDir("logs", false), (std::vector<std::string>{"a", "sub"}));
  EXPECT_EQ(*c->ListDir("logs", true), (std::vector<std::string>{"sub"}));
  fake.Reset();
  auto rec = c->ListDirRecursive("logs");
  ASSERT_TRUE(rec);
  std::vector<std::string> names, paths;
  // Recv gives an empty result once the walk is over. All entries of a directory come before those
  // of its subdirectories, so "sub" is followed by its child "c".
  while (auto fi = (*rec)->Recv()) {
    names.push_back(fi->Name());
    paths.push_back(fi->FullPath());
  }
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "a", "sub", "c"}));
  EXPECT_EQ(paths, (std::vector<std::string>{"logs/.hidden", "logs/a", "logs/sub", "logs/sub/c"}));
  auto lists = fake.LogOf("list");
  // One request for each directory, logs and then logs/sub: the client walks down by itself
  // instead of asking the service for the whole tree.
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_NE(lists[1]["query"].get<std::string>().find("directory=logs%2Fsub"), std::string::npos);

  EXPECT_EQ(c->Delete("x").error().text(), "file x was not found");
  EXPECT_TRUE(az::IsNotExistError(c->Delete("x").error()));
  // Deleting a missing file is an error, but forcing the removal of a missing directory succeeds,
  // so it can be repeated.
  EXPECT_TRUE(c->DeleteDirForce("x"));
  // The directory still holds files and a subdirectory; they go with it.
  EXPECT_TRUE(c->DeleteDir("logs"));
  EXPECT_FALSE(c->Stat("logs/a"));
}

// Every listing follows the continuation token to the last page; a recursive listing can be
// ended by its consumer.
TEST_F(Client, ListingsReadEveryPageAndCanBeEnded) {
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(c->Mkdir("many/d" + std::to_string(i)));
  // Ten entries in pages of three take four requests (3 + 3 + 3 + 1), so the two listings below
  // need at least eight. The count of -1 keeps the small pages on for both.
  fake.Faults(nlohmann::json::array({{{"op", "list"}, {"kind", "page"}, {"pageSize", 3}, {"count", -1}}}));
  auto all = c->Readdir("many");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 10u);
  EXPECT_EQ(c->ListDir("many", true)->size(), 10u);
  EXPECT_GE(fake.LogOf("list").size(), 8u);
  auto rec = c->ListDirRecursive("many");
  ASSERT_TRUE(rec);
  // One of the ten entries is taken, so Close comes while the walk still has some to hand over.
  ASSERT_TRUE((*rec)->Recv());
  (*rec)->Close();  // the walk ends; the listing's destructor joins it
  rec->reset();
}

TEST_F(Client, NetReaderRanges) {
  Put("small", "abc");
  // The last argument is the highest number of parts that one read is split into.
  auto r = az::NewNetReader(c->Paths(), "files", "small", 4);
  char buf[10];
  fake.Reset();
  auto n = r->Read(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n.n), "abc");
  EXPECT_TRUE(n.eof());
  // Ten bytes are wanted from a file of three, so the read goes past the end and is sent as one
  // open range. The bytes and the end mark come back together.
  EXPECT_EQ(Ranges(), std::vector<std::string>{"bytes=0-"});
  fake.Reset();
  n = r->Read(buf, sizeof buf);  // at the end: no ranged request
  EXPECT_EQ(n.n, 0u);
  EXPECT_TRUE(n.eof());
  EXPECT_TRUE(Ranges().empty());

  // The extra 100 bytes keep the 8388608-byte read short of the end, so it reports no end and its
  // ranges are closed.
  std::string big = Bytes(8388608 + 100);
  Put("big", big);
  auto b = az::NewNetReader(c->Paths(), "files", "big", 4);
  std::string out(8388608, '\0');
  fake.Reset();
  auto m = b->Read(out.data(), out.size());
  EXPECT_EQ(m.n, 8388608u);
  EXPECT_FALSE(m.err);
  auto rs = Ranges();
  std::sort(rs.begin(), rs.end());
  // The part size is 8388607 / 4 rounded down, 2097151. Three parts have that size and the last
  // takes the remaining 2097155, so the ranges meet without gap or overlap.
  EXPECT_EQ(rs, (std::vector<std::string>{"bytes=0-2097150", "bytes=2097151-4194301", "bytes=4194302-6291452",
                                          "bytes=6291453-8388607"}));
  EXPECT_EQ(out, big.substr(0, 8388608));
  // A read too small to give each part two bytes uses fewer parts.
  ASSERT_EQ(*b->Seek(0, az::SeekStart), 0);
  fake.Reset();
  m = b->Read(buf, 3);
  EXPECT_EQ(std::string(buf, 3), big.substr(0, 3));
  EXPECT_EQ(Ranges(), std::vector<std::string>{"bytes=0-2"});
  // End-relative seeks count from the size: size + offset.
  Put("hundred", std::string(100, 'h'));
  auto h = az::NewNetReader(c->Paths(), "files", "hundred", 2);
  EXPECT_EQ(*h->Seek(0, az::SeekEnd), 100);
  EXPECT_EQ(*h->Seek(-10, az::SeekEnd), 90);
  auto missing = az::NewNetReader(c->Paths(), "files", "none", 2);
  // Making the reader reports nothing about a missing file; the error comes when the size is asked
  // for.
  EXPECT_TRUE(az::IsNotExistError(missing->Size().error()));
}

// Short bodies are asked again for the rest; a dropped connection mid-read is retried; a read
// never returns a gap.
TEST_F(Client, NetReaderNeverReturnsAGap) {
  std::string data = Bytes(1 << 20, 7);
  Put("f", data);
  for (const char* kind : {"short", "drop"}) {
    SCOPED_TRACE(kind);
    fake.Reset();
    // The three faults hit single parts of a split read, so the reader has to repair a part
    // without shifting its neighbours.
    fake.Faults(nlohmann::json::array({{{"op", "read"}, {"kind", kind}, {"count", 3}}}));
    auto r = az::NewNetReader(c->Paths(), "files", "f", 4);
    // Pieces of 300000 give three full reads and a last one of 148576 bytes.
    EXPECT_EQ(ReadAll(*r, 300000), data);
  }
}

TEST_F(Client, BufferedReaderReadAheadSeekAndFailures) {
  std::string data = Bytes(1000, 3);
  Put("f", data);
  // A window of 400 bytes in chunks of 100. The source reads in one part, so each fill is one
  // request and the requests can be counted.
  auto br = az::NewBufferedReader(az::NewNetReader(c->Paths(), "files", "f", 1), 400, 100);
  fake.Reset();
  char buf[10];
  auto n = br->Read(buf, sizeof buf);
  EXPECT_EQ(n.n, 10u);
  EXPECT_EQ(Ranges().size(), 5u);  // a window of four chunks: five fills before the first byte
  // 33 doesn't divide the chunk size of 100, so some reads cross from one chunk to the next.
  std::string rest = ReadAll(*br, 33);
  EXPECT_EQ(std::string(buf, 10) + rest, data);
  // The reader stands at its end here; the seek has to clear that state and start reading ahead
  // again from 0.
  ASSERT_EQ(*br->Seek(0, az::SeekStart), 0);
  EXPECT_EQ(ReadAll(*br, 77), data);
  ASSERT_EQ(*br->Seek(-100, az::SeekEnd), 900);
  EXPECT_EQ(ReadAll(*br, 64), data.substr(900));

  // A fill that fails during the first read: the read fails, and the next one goes on where
  // the source stands with the bytes already fetched kept.
  auto b2 = az::NewBufferedReader(az::NewNetReader(c->Paths(), "files", "f", 1), 400, 100);
  fake.Reset();
  // Two fills pass and the third gets the 400, inside the five that the first read waits for. One
  // fault is enough, so a 400 isn't retried; a retry would have hidden it.
  fake.Faults(nlohmann::json::array({{{"op", "read"}, {"kind", "status"}, {"status", 400}, {"skip", 2}, {"count", 1}}}));
  auto first = b2->Read(buf, sizeof buf);
  ASSERT_TRUE(first.err);
  // Two chunks had arrived before the failure, but the read hands out none of them; they come with
  // the next read, so no byte is lost or given twice.
  EXPECT_EQ(first.n, 0u);
  EXPECT_EQ(ReadAll(*b2, 50), data);

  // A background fill that fails: a later read returns its error.
  auto b3 = az::NewBufferedReader(az::NewNetReader(c->Paths(), "files", "f", 1), 200, 100);
  fake.Reset();
  // With a window of two chunks the first read waits for three fills, which skip lets through. The
  // fourth runs in the background and fails, as do those after it.
  fake.Faults(nlohmann::json::array({{{"op", "read"}, {"kind", "status"}, {"status", 400}, {"skip", 3}, {"count", -1}}}));
  std::string got;
  std::optional<platform::Error> err;
  for (int i = 0; i < 1000 && !err; ++i) {
    auto r = b3->Read(buf, 5);
    // Bytes that come along with an error are kept too, so the comparison below covers all that
    // was handed out.
    got.append(buf, r.n);
    if (r.eof()) break;
    err = r.err;
  }
  ASSERT_TRUE(err);
  EXPECT_NE(err->text().find("StatusCode=400"), std::string::npos);
  // Just the prefix is compared, as the test doesn't fix how many bytes come before the error.
  EXPECT_EQ(got, data.substr(0, got.size()));
}

TEST_F(Client, ReadSeekerAtRangesAndEnd) {
  std::string data = Bytes(100, 5);
  Put("f", data);
  auto r = c->OpenReaderSeekerAt("f");
  ASSERT_TRUE(r);
  char buf[10];
  fake.Reset();
  auto n = (*r)->Read(buf, 10);
  EXPECT_EQ(n.n, 10u);
  EXPECT_FALSE(n.err);  // a range that ends is not the end of the data
  // The read is sent as a closed range of exactly the buffer's size.
  EXPECT_EQ(Ranges(), std::vector<std::string>{"bytes=0-9"});
  ASSERT_EQ(*(*r)->Seek(95, az::SeekStart), 95);
  fake.Reset();
  n = (*r)->Read(buf, 10);
  // Ten bytes from 95 would pass the end at 100, so the range is left open and five bytes come
  // back with the end mark.
  EXPECT_EQ(std::string(buf, n.n), data.substr(95));
  EXPECT_TRUE(n.eof());
  EXPECT_EQ(Ranges(), std::vector<std::string>{"bytes=95-"});
  fake.Reset();
  n = (*r)->Read(buf, 10);
  EXPECT_TRUE(n.eof());
  EXPECT_EQ(n.n, 0u);
  EXPECT_TRUE(Ranges().empty());
  // At the end the reader asks for the file's properties once and sends no read.
  EXPECT_EQ(fake.LogOf("props").size(), 1u);
  fake.Reset();
  EXPECT_EQ(*(*r)->Seek(-10, az::SeekEnd), 90);
  // The size is known from the request just before, so 100 - 10 = 90 is worked out without asking
  // the service.
  EXPECT_TRUE(fake.Log().empty());
  EXPECT_EQ(*(*r)->Seek(0, az::SeekEnd), 100);
  // A seek to the very end asks for the size again, unlike the seek to -10 above.
  EXPECT_EQ(fake.LogOf("props").size(), 1u);
  // ReadAt takes its own offset, so it returns bytes 40 to 49 although the position is at the end.
  n = (*r)->ReadAt(buf, 10, 40);
  EXPECT_EQ(std::string(buf, n.n), data.substr(40, 10));
  // Unlike NewNetReader, this one reports a missing file when it is opened.
  EXPECT_TRUE(az::IsNotExistError(c->OpenReaderSeekerAt("none").error()));
}

TEST_F(Client, OpenFileForWritingPositions) {
  Put("f", std::string(100, 'x'));
  auto a = c->OpenFileForWriting("f", O_APPEND);
  ASSERT_TRUE(a);
  // Position is where the next write goes, FlushPosition how far the file is committed; when
  // appending both start at the current size.
  EXPECT_EQ((*a)->Position, 100);
  EXPECT_EQ((*a)->FlushPosition, 100);
  auto w = c->OpenFileForWriting("f", 0);
  ASSERT_TRUE(w);
  // Without O_APPEND writing starts at 0, but the 100 bytes already committed still count in
  // FlushPosition.
  EXPECT_EQ((*w)->Position, 0);
  EXPECT_EQ((*w)->FlushPosition, 100);
  auto both = c->OpenFileForWriting("f", O_APPEND | O_TRUNC);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().text(), "Cannot truncate and append");
  // The refused combination must not have truncated the file on the way.
  EXPECT_EQ(c->Stat("f")->Size(), 100);
  auto created = c->OpenFileForWriting("new", 0);  // created even without the create flag
  ASSERT_TRUE(created);
  EXPECT_EQ((*created)->Position, 0);
  EXPECT_TRUE(c->Stat("new"));
  auto t = c->OpenFileForWriting("f", O_TRUNC);
  ASSERT_TRUE(t);
  // O_TRUNC takes effect on opening, before any write or close.
  EXPECT_EQ(c->Stat("f")->Size(), 0);
}

// Two writers at once get disjoint ranges.
TEST_F(Client, ADLFileConcurrentWritesGetDisjointRanges) {
  auto f = c->OpenFileForWriting("f", O_CREAT);
  ASSERT_TRUE(f);
  // Different letters and lengths, so an overlap, a gap or a mix of the two writes changes the
  // contents.
  std::string ten(10, 'a'), twenty(20, 'b');
  std::thread t1([&] { EXPECT_FALSE((*f)->Write(ten.data(), ten.size()).err); });
  std::thread t2([&] { EXPECT_FALSE((*f)->Write(twenty.data(), twenty.size()).err); });
  t1.join();
  t2.join();
  EXPECT_EQ((*f)->Position, 30);
  ASSERT_TRUE((*f)->Sync());
  auto r = c->OpenFileForReading("f");
  std::string got = ReadAll(**r);
  // Either thread may come first, but each write has to stay in one piece.
  EXPECT_TRUE(got == ten + twenty || got == twenty + ten) << got;
}

// A failed append leaves no hole: its bytes are sent again before the next write or commit,
// and no commit covers a range that is still missing.
TEST_F(Client, ADLFileFailedAppendIsSentAgain) {
  auto f = c->OpenFileForWriting("f", O_CREAT);
  ASSERT_TRUE(f);
  ASSERT_FALSE((*f)->Write("one ", 4).err);
  // Two failures: the first hits the write of "two ", the second its resend in Sync. The third
  // attempt goes through.
  fake.Faults(nlohmann::json::array({{{"op", "append"}, {"kind", "status"}, {"status", 400}, {"count", 2}}}));
  auto w = (*f)->Write("two ", 4);
  ASSERT_TRUE(w.err);
  // The writer keeps the failed bytes for offsets 4 to 7 itself. A caller that repeats the write
  // after the error would store them twice.
  EXPECT_EQ((*f)->PendingRanges(), 1u);
  EXPECT_FALSE((*f)->Sync());  // the resend fails once more: nothing is committed
  // Even "one ", which the service had accepted, stays uncommitted until the range after it is
  // filled.
  EXPECT_EQ(fake.Stat("files", "f")["committed"], 0);
  ASSERT_FALSE((*f)->Write("three", 5).err);  // sends "two " first
  EXPECT_EQ((*f)->PendingRanges(), 0u);
  ASSERT_TRUE((*f)->Sync());
  auto r = c->OpenFileForReading("f");
  EXPECT_EQ(ReadAll(**r), "one two three");
}

TEST_F(Client, ParallelWriterChunksAndHook) {
  az::WriterOptions o;
  o.ChunkSize = 8 << 20;
  o.BufferSize = 32 << 20;
  o.TargetWorkers = 3;
  auto w = c->OpenMultiWriter("m", O_CREAT, o);
  ASSERT_TRUE(w);
  // 20 MiB in chunks of 8 MiB make three appends, of 8, 8 and 4 MiB, at 0, 8388608 and 16777216.
  std::string data = Bytes(20 << 20, 9);
  fake.Reset();
  ASSERT_EQ((*w)->Write(data.data(), data.size()).n, data.size());
  ASSERT_TRUE((*w)->Close());
  std::vector<std::string> positions;
  for (auto& e : fake.LogOf("append")) positions.push_back(e["query"]);
  // The workers append in any order. The sort compares text, which is why 16777216 stands before
  // 8388608 in the expected list.
  std::sort(positions.begin(), positions.end());
  EXPECT_EQ(positions, (std::vector<std::string>{"action=append&position=0", "action=append&position=16777216",
                                                 "action=append&position=8388608"}));
  auto r = c->OpenFileForReading("m");
  EXPECT_EQ(ReadAll(**r), data);

  // Closed without a write: the hook never runs, so no file is made.
  auto none = c->OpenMultiWriter("never", O_CREAT, std::nullopt);
  ASSERT_TRUE(none);
  ASSERT_TRUE((*none)->Close());
  EXPECT_TRUE(az::IsNotExistError(c->Stat("never").error()));
  // Without the create flag a missing file fails at once.
  EXPECT_FALSE(c->OpenMultiWriter("never", 0, std::nullopt));
  auto both = c->OpenMultiWriter("m", O_TRUNC | O_APPEND, std::nullopt);
  // The text differs from that of OpenFileForWriting in its first letter, so code that compares
  // messages can't treat them as one.
  EXPECT_EQ(both.error().text(), "cannot truncate and append");
  // Appending continues at the committed end; truncating replaces.
  auto ap = c->OpenMultiWriter("m", O_APPEND, std::nullopt);
  ASSERT_TRUE(ap);
  ASSERT_FALSE((*ap)->Write("tail", 4).err);
  ASSERT_TRUE((*ap)->Close());
  EXPECT_EQ(c->Stat("m")->Size(), int64_t(data.size() + 4));
  auto tr = c->OpenMultiWriter("m", O_TRUNC, std::nullopt);
  ASSERT_TRUE(tr);
  ASSERT_FALSE((*tr)->Write("new", 3).err);
  ASSERT_TRUE((*tr)->Close());
  EXPECT_EQ(ReadAll(**c->OpenFileForReading("m")), "new");
}

TEST_F(Client, BufferedWriterHandsOnAFullBufferAndKeepsTheRest) {
  // The writer is put together by hand below, with no step that creates its file, so the file has
  // to exist first.
  ASSERT_TRUE(c->OpenFileForWriting("b", O_CREAT));
  az::WriterOptions o;
  o.ChunkSize = 4;
  o.doFlushes = false;
  auto mw = std::make_unique<az::MultiWriter>(std::make_shared<az::writerFlusher>(c->Paths(), "files", "b", 0), 0, o,
                                              nullptr, c->Paths(), "files", "b");
  mw->SpawnWorker();
  az::BufferedWriter bw(std::move(mw), 8);
  fake.Reset();
  ASSERT_EQ(bw.Write("0123456789abcdefghij", 20).n, 20u);
  // Of the 20 bytes the first 8 fill the buffer and are handed on; the other 12 stay, even though
  // that is more than the buffer size of 8.
  EXPECT_EQ(bw.Buffered(), 12u);
  ASSERT_TRUE(bw.Close());
  EXPECT_EQ(fake.LogOf("append").size(), 5u);  // 8 bytes in chunks of 4, then 12
  EXPECT_EQ(ReadAll(**c->OpenFileForReading("b")), "0123456789abcdefghij");
}

TEST_F(Client, DiskSpoolUploadsInOrderAndCleansUp) {
  testproc::TempDir spool;
  // A file the writer didn't make: cleaning up must remove the writer's own directory and leave
  // the rest of the spool root alone.
  testproc::WriteFile(spool / "sentinel", "keep");
  for (std::string name : {"d/up.bin", ".", ".."}) {
    SCOPED_TRACE(name);
    az::WriterOptions o;
    o.UseDiskBuffer = true;
    o.TmpDir = spool.path;
    o.BufferSize = 100;
    o.ChunkSize = 30;
    o.TargetWorkers = 2;
    std::string target = name == "d/up.bin" ? name : "d/dots";
    auto w = az::NewWriter(c->Paths(), "files", target, 0, o, [&]() -> platform::Status {
      // The result is dropped on purpose: the directory is there already in the later rounds, and
      // a real problem shows when the file is opened.
      static_cast<void>(c->Mkdir("d"));
      auto f = c->OpenFileForWriting(target, O_CREAT | O_TRUNC);
      if (!f) return std::unexpected(f.error());
      return platform::ok();
    });
    // Shows that UseDiskBuffer selects the disk writer, and gives access to SpoolDir.
    auto* dw = dynamic_cast<az::BufferedDiskWriter*>(w.get());
    ASSERT_NE(dw, nullptr);
    std::string data = Bytes(300, 11);
    // Each write fills one part of 100, so the target is built from several parts that must land
    // in order.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(w->Write(data.data() + i * 100, 100).n, 100u);
    // The spool directory lies directly under TmpDir, even for a target whose own path contains a
    // slash.
    EXPECT_EQ(std::filesystem::path(dw->SpoolDir()).parent_path(), std::filesystem::path(spool.path));
    ASSERT_TRUE(w->Close());
    EXPECT_EQ(ReadAll(**c->OpenFileForReading(target)), data);
    // Only the spool root and its sentinel are left.
    std::vector<std::string> left;
    for (auto& e : std::filesystem::directory_iterator(spool.path)) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"sentinel"});
  }
  // One write of 250 with parts of 100: 0.part holds 100, 1.part 150.
  az::WriterOptions o;
  o.UseDiskBuffer = true;
  o.TmpDir = spool.path;
  o.BufferSize = 100;
  o.ChunkSize = 64;
  std::string data = Bytes(260, 12);
  auto w = az::NewWriter(c->Paths(), "files", "two", 0, o, [&]() -> platform::Status {
    auto f = c->OpenFileForWriting("two", O_CREAT);
    if (!f) return std::unexpected(f.error());
    return platform::ok();
  });
  ASSERT_EQ(w->Write(data.data(), 250).n, 250u);
  // Follows a write that overfilled its last part; the read below shows that these ten bytes land
  // at offset 250.
  ASSERT_EQ(w->Write(data.data() + 250, 10).n, 10u);
  ASSERT_TRUE(w->Close());
  EXPECT_EQ(ReadAll(**c->OpenFileForReading("two")), data);
  // A hook that fails: no spool directory, and the next write runs it again.
  int runs = 0;
  auto f = az::NewWriter(c->Paths(), "files", "x", 0, o, [&]() -> platform::Status {
    ++runs;
    return platform::fail("hook failed");
  });
  // The hook's own error reaches the caller of Write unchanged.
  EXPECT_EQ(f->Write("a", 1).err->text(), "hook failed");
  EXPECT_EQ(f->Write("a", 1).err->text(), "hook failed");
  EXPECT_EQ(runs, 2);
  std::vector<std::string> left;
  // Lists the spool root once more, now also after the hook that failed twice.
  for (auto& e : std::filesystem::directory_iterator(spool.path)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"sentinel"});
}

}  // namespace
