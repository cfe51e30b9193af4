// The registry's template API, uploads, downloads and file routes over real HTTP (curl)
// against RunRegistryServer in a process of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "registry/http_interface/registry_http_fixture.hpp"
#include "registry/support/registry_support.hpp"

namespace {

using namespace registryhttp;
namespace fs = std::filesystem;

class RegistryHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = tmp_ / "base";
    work_ = tmp_ / "work";
    fs::create_directories(work_);
    reg_.Start(base_);
  }
  void TearDown() override { reg_.Stop(); }

  std::string File(const std::string& name, const std::string& content) {
    std::string p = work_ + "/" + name;
    testproc::WriteFile(p, content);
    return p;
  }
  Curl Get(const std::string& path, const std::string& extra = "", bool internal = false) {
    return RunCurl(extra + " " + Q(reg_.Url(path, internal)), work_);
  }
  Curl Do(const std::string& method, const std::string& path) {
    return RunCurl("-X " + method + " " + Q(reg_.Url(path)), work_);
  }
  // Pushes a version: vm files, images and state files as (part file name, local path).
  Curl Push(const std::string& query, const std::vector<std::pair<std::string, std::string>>& parts) {
    std::string args;
    for (auto& [form, path] : parts) args += " -F " + Q(form + "=@" + path);
    return RunCurl(args + " " + Q(reg_.Url("/registry/vm?" + query)), work_);
  }
  std::string Config(const std::string& name) {
    return File("config.yaml", "name: " + name +
                                   "\ndescription: a template\nram: 8G\nversion: 2\nnvram: true\ncpu:\n  cores: 4\n"
                                   "hard_drives:\n  - size: 64\n    path: disk.img\nnetwork_cards:\n  - mode: nat\n"
                                   "    port_forwarding_rules:\n      - guest_port: 22\n        host_port: 2222\n"
                                   "        protocol: tcp\n        rule_name: ssh\n");
  }

  registrytest::TempDir tmp_;
  std::string base_, work_;
  RegistryProcess reg_;
};

// The error answers are byte-exact envelopes with their status codes; an empty registry
// lists as [] in both forms.
TEST_F(RegistryHttp, AnswersOfAnEmptyRegistry) {
  struct Case {
    std::string method, path;
    int code;
    std::string body;
  } cases[] = {
      {"GET", "/registry/status", 200, R"({"status":"OK","body":{"status":"Running","version":"test-version"},"message":""})"},
      {"GET", "/registry/vm", 200, R"({"status":"OK","body":[],"message":""})"},
      {"GET", "/registry/v2/vm", 200, R"({"status":"OK","body":[],"message":""})"},
      {"GET", "/registry/vm?x=1", 400, R"({"status":"ERROR","body":null,"message":"must specify vm id in push request"})"},
      {"GET", "/registry/vm?id=nope", 404, R"({"status":"ERROR","body":null,"message":"vm nope not found"})"},
      {"GET", "/registry/v2/vm?id=nope", 404, R"({"status":"ERROR","body":null,"message":"vm nope not found"})"},
      {"GET", "/registry/pull?id=t&version=abc", 400,
       R"({"status":"ERROR","body":null,"message":"strconv.Atoi: parsing \"abc\": invalid syntax"})"},
      {"GET", "/registry/vm/info?id=t&version=99999999999999999999", 400,
       R"({"status":"ERROR","body":null,"message":"strconv.Atoi: parsing \"99999999999999999999\": value out of range"})"},
      // Two signs are no number (once read as 5).
      {"GET", "/registry/pull?id=t&version=--5", 400,
       R"({"status":"ERROR","body":null,"message":"strconv.Atoi: parsing \"--5\": invalid syntax"})"},
      // Beyond the int a version is kept in.
      {"GET", "/registry/pull?id=t&version=2147483648", 400,
       R"({"status":"ERROR","body":null,"message":"strconv.Atoi: parsing \"2147483648\": value out of range"})"},
      {"GET", "/registry/pull", 400, R"({"status":"ERROR","body":null,"message":"must specify vm id in push request"})"},
      {"DELETE", "/registry/vm", 400, R"({"status":"ERROR","body":null,"message":"must specify vm id in request"})"},
      {"DELETE", "/registry/vm?id=all", 200, R"({"status":"OK","body":null,"message":""})"},
      {"DELETE", "/registry/revert?id=nope", 404, R"({"status":"ERROR","body":null,"message":""})"},
      {"DELETE", "/registry/revert", 400, R"({"status":"ERROR","body":null,"message":"must specify vm id in request"})"},
      {"GET", "/registry/apiVersion", 200, R"({"status":"OK","body":{"version":"v2"},"message":""})"},
      {"GET", "/registry/pull?id=nope", 404, R"({"status":"ERROR","body":null,"message":"Could not find VMnope"})"},
      {"GET", "/download/images_dir", 404, R"({"status":"ERROR","body":null,"message":"not enough paths in [images_dir]"})"},
      {"GET", "/download/nostore/x", 404, R"({"status":"ERROR","body":null,"message":"no such backend/store nostore"})"},
      {"POST", "/registry/vm", 400, R"({"status":"ERROR","body":null,"message":"must specify vm id in push request"})"},
      {"POST", "/registry/vm/head", 400, R"({"status":"ERROR","body":null,"message":"must specify vm id in push request"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = RunCurl("-X " + c.method + " " + Q(reg_.Url(c.path)), work_);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.body, c.body + "\n");
    EXPECT_EQ(HeaderValue(r.headers, "Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(HeaderValue(r.headers, "Content-Type"),
              c.body.find("\"ERROR\"") != std::string::npos ? "text/plain; charset=utf-8" : "application/json");
  }
  // The disk figures are the file system's.
  auto disk = Get("/registry/disk");
  EXPECT_EQ(disk.code, 200);
  EXPECT_NE(disk.body.find("\"total\":"), std::string::npos);
  // The index page, a route the router does not know, a known path with another method.
  auto index = Get("/");
  EXPECT_EQ(index.code, 200);
  EXPECT_EQ(HeaderValue(index.headers, "Content-Type"), "text/html");
  EXPECT_NE(index.body.find("<html"), std::string::npos);
  EXPECT_EQ(Get("/registry/nothing").code, 404);
  EXPECT_EQ(Do("PUT", "/registry/vm").code, 405);
  EXPECT_EQ(Get("/admin/v1/api/permission").code, 404);  // no authentication: no /admin routes
  // The internal listener serves the same API without CORS.
  auto internal = Get("/registry/vm", "", true);
  EXPECT_EQ(internal.body, "{\"status\":\"OK\",\"body\":[],\"message\":\"\"}\n");
  EXPECT_EQ(HeaderValue(internal.headers, "Access-Control-Allow-Origin"), "");
}

// A template id from the query that is not a plain name is refused on every route that takes
// one, with 400 and the store's refusal, before anything is looked up or read.
TEST_F(RegistryHttp, TemplateIdsAreCheckedOnEveryRoute) {
  ASSERT_EQ(Push("id=ok", {{"vm_files", Config("okname")}, {"vm_files", File("nvram", "nv")}}).code, 200);
  struct Id {
    std::string query, text;
  } ids[] = {
      {"..", R"(template id \"..\" is not allowed: not a plain name)"},
      {"a%2Fb", R"(template id \"a/b\" is not allowed: holds a path separator)"},
      {".hidden", R"(template id \".hidden\" is not allowed: begins with a dot)"},
      {"size", R"(template id \"size\" is not allowed: reserved)"},
  };
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/registry/vm"},         {"GET", "/registry/v2/vm"},     {"GET", "/registry/vm/info"},
      {"GET", "/registry/pull"},       {"DELETE", "/registry/vm"},     {"DELETE", "/registry/revert"},
      {"POST", "/registry/vm"},        {"POST", "/registry/vm/head"},
  };
  std::string form = "-F " + Q("vm_files=@" + File("nvram", "nv"));
  for (const auto& [method, route] : routes) {
    for (const auto& id : ids) {
      SCOPED_TRACE(method + " " + route + "?id=" + id.query);
      auto r = RunCurl((method == "POST" ? form : "-X " + method) + " " + Q(reg_.Url(route + "?id=" + id.query)), work_);
      EXPECT_EQ(r.code, 400);
      EXPECT_EQ(r.body, "{\"status\":\"ERROR\",\"body\":null,\"message\":\"" + id.text + "\"}\n");
    }
  }
  // Nothing was touched: the one template is still there, and "all" keeps its meaning.
  EXPECT_EQ(Get("/registry/vm").body, "{\"status\":\"OK\",\"body\":[{\"ok\":\"okname\"}],\"message\":\"\"}\n");
  EXPECT_EQ(Do("DELETE", "/registry/vm?id=all").code, 200);
  EXPECT_EQ(Get("/registry/vm").body, "{\"status\":\"OK\",\"body\":[],\"message\":\"\"}\n");
}

// A version without an NVRAM file has no download path for it: pull answers 500 rather than
// OK with a bare "/download/", while the record reads.
TEST_F(RegistryHttp, PullWithoutAnNVRAMFileFails) {
  ASSERT_EQ(Push("id=nonvram", {{"vm_files", Config("x")}}).code, 200);
  auto r = Get("/registry/pull?id=nonvram");
  EXPECT_EQ(r.code, 500);
  EXPECT_EQ(r.body, "{\"status\":\"ERROR\",\"body\":null,\"message\":\"\"}\n");
  EXPECT_EQ(Get("/registry/vm?id=nonvram").code, 200);
}

// A version pushed with curl -F comes back through the list forms, the record, the
// configuration (YAML as JSON), the pull reply and byte-exact downloads; a held image is sent
// as an empty part; other form names are skipped; reverts by tag and by number.
TEST_F(RegistryHttp, PushPullDownloadRevert) {
  std::string image = Random(3 << 20, 1), state = Random(100000, 2);
  std::string cfg = Config("ubuntu"), nv = File("nvram", "nvram bytes");
  std::string img = File("disk.img", image), sf = File("mem.state", state), other = File("other", "skip me");
  auto r = Push("id=t1&tag=v1", {{"vm_files", cfg}, {"vm_files", nv}, {"image_files", img}, {"state_files", sf},
                                 {"other_files", other}});
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.body, "{\"status\":\"OK\",\"body\":null,\"message\":\"\"}\n");

  EXPECT_EQ(Get("/registry/vm").body, "{\"status\":\"OK\",\"body\":[{\"t1\":\"ubuntu\"}],\"message\":\"\"}\n");
  EXPECT_EQ(Get("/registry/v2/vm").body,
            "{\"status\":\"OK\",\"body\":[{\"id\":\"t1\",\"name\":\"ubuntu\",\"size\":" +
                std::to_string(image.size() + state.size()) + "}],\"message\":\"\"}\n");
  auto info = Get("/registry/vm/info?id=t1&tag=v1");
  EXPECT_EQ(info.code, 200);
  EXPECT_EQ(info.body,
            R"({"status":"OK","body":{"uuid":"","description":"a template","name":"ubuntu","version":2,"firmware":{"type":""},)"
            R"("usb":{"host":0,"pci_slot":0,"tablet":0},"ram":"8G","display":{"frame_buffer":null},"nvram":true,)"
            R"("hard_drives":[{"path":"disk.img","size":64}],"network_cards":[{"mac_address":"","mode":"nat","pci_slot":0,)"
            R"("port_forwarding_rules":[{"guest_port":22,"host_port":2222,"protocol":"tcp","rule_name":"ssh"}]}],)"
            R"("state_file":"","cpu":{"cores":4}},"message":""})"
            "\n");
  auto pull = Get("/registry/pull?id=t1");
  EXPECT_EQ(pull.body,
            R"({"status":"OK","body":{"number":0,"tag":"v1","config_file":"/download/vm_dir/t1/0/config.yaml",)"
            R"("nvram":"/download/vm_dir/t1/0/nvram","images":{"disk.img":"/download/images_dir/disk.img"},)"
            R"("state_files":{"mem.state":"/download/state_file_dir/mem.state"}},"message":""})"
            "\n");
  EXPECT_EQ(Get("/download/images_dir/disk.img").body, image);
  EXPECT_EQ(Get("/download/state_file_dir/mem.state").body, state);
  EXPECT_EQ(Get("/download/vm_dir/t1/0/nvram").body, "nvram bytes");
  EXPECT_EQ(Get("/download/vm_dir/t1/0/other").code, 404);  // skipped part
  // A directory is not a file.
  EXPECT_EQ(Get("/download/vm_dir/t1/0").code, 404);
  EXPECT_EQ(Get("/download/vm_dir/t1").code, 404);

  // Pre-upload check: the held image is reported, a tag in use refused; a tag sent as a
  // plain field is not seen.
  auto head = RunCurl("-F " + Q("image_files=@" + img) + " -F " + Q("image_files=@" + nv + ";filename=new.img") +
                          " -F " + Q("state_files=@" + sf) + " -F " + Q("tag=@" + File("tag2", "v2") + ";filename=tag") + " " +
                          Q(reg_.Url("/registry/vm/head?id=t1")),
                      work_);
  EXPECT_EQ(head.code, 200) << head.body;
  EXPECT_EQ(head.body,
            R"({"status":"OK","body":{"images":{"disk.img":true,"new.img":false},"state_files":{"mem.state":true}},"message":""})"
            "\n");
  auto tagUsed = RunCurl("-F " + Q("tag=@" + File("tag1", "v1") + ";filename=tag") + " " +
                             Q(reg_.Url("/registry/vm/head?id=t1")),
                         work_);
  EXPECT_EQ(tagUsed.code, 400);
  EXPECT_EQ(tagUsed.body, "{\"status\":\"ERROR\",\"body\":null,\"message\":\"version with tag v1 already exist for vm t1\"}\n");
  auto plainTag = RunCurl("-F tag=v1 " + Q(reg_.Url("/registry/vm/head?id=t1")), work_);
  EXPECT_EQ(plainTag.code, 200);
  auto badName = RunCurl("-F " + Q("image_files=@" + nv + ";filename=../x") + " " +
                             Q(reg_.Url("/registry/vm/head?id=t1")),
                         work_);
  EXPECT_EQ(badName.code, 400);

  // Version 1 sends the held image as an empty part; version 2 is untagged.
  std::string empty = File("empty", "");
  r = Push("id=t1&tag=v2", {{"vm_files", Config("ubuntu")}, {"vm_files", nv},
                            {"image_files", empty + ";filename=disk.img"}});
  ASSERT_EQ(r.code, 200) << r.body;
  r = Push("id=t1", {{"vm_files", Config("ubuntu")}, {"vm_files", nv}, {"image_files", img}});
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_NE(Get("/registry/pull?id=t1&tag_name=v2").body.find("\"number\":1,\"tag\":\"v2\""), std::string::npos);
  // "tag" is not read by pull: the newest version.
  EXPECT_NE(Get("/registry/pull?id=t1&tag=v2").body.find("\"number\":2,"), std::string::npos);
  EXPECT_EQ(Get("/download/images_dir/disk.img").body, image);

  // A tag already in use refuses the push before anything is read.
  r = Push("id=t1&tag=v1", {{"vm_files", nv}});
  EXPECT_EQ(r.code, 400);
  EXPECT_EQ(r.body, "{\"status\":\"ERROR\",\"body\":null,\"message\":\"version with tag v1 already exist for vm t1\"}\n");

  // Revert by number removes 2; by tag v2 removes 1; a tag nobody has is 400.
  EXPECT_EQ(Do("DELETE", "/registry/revert?id=t1&version=2").code, 200);
  EXPECT_EQ(Do("DELETE", "/registry/revert?id=t1&tag=zzz").code, 400);
  EXPECT_EQ(Do("DELETE", "/registry/revert?id=t1&tag_name=v2").code, 200);
  auto record = Get("/registry/vm?id=t1");
  EXPECT_NE(record.body.find("\"versions\":[{\"number\":0,"), std::string::npos);
  EXPECT_EQ(record.body.find("\"number\":1"), std::string::npos);
  EXPECT_EQ(Get("/download/images_dir/disk.img").body, image);  // still listed by version 0

  // Deleting everything removes the template and its files.
  EXPECT_EQ(Do("DELETE", "/registry/vm?id=all").code, 200);
  EXPECT_EQ(Get("/registry/vm").body, "{\"status\":\"OK\",\"body\":[],\"message\":\"\"}\n");
  EXPECT_EQ(Get("/download/images_dir/disk.img").code, 404);
}

// Bodies that are not a form, that break off, or that claim more than the disk holds leave
// no version, no template, no temporary file and no open descriptor.
TEST_F(RegistryHttp, FailedPushesLeaveNothing) {
  std::string nv = File("nvram", "nv");
  size_t fdsBefore = reg_.OpenFds();

  auto notForm = RunCurl("-H 'Content-Type: application/json' --data-binary '{}' " + Q(reg_.Url("/registry/vm?id=n1")), work_);
  EXPECT_EQ(notForm.code, 400);
  EXPECT_EQ(notForm.body,
            "{\"status\":\"ERROR\",\"body\":null,\"message\":\"request Content-Type isn't multipart/form-data\"}\n");

  auto tooBig = RawRequest(reg_.Port(),
                           "POST /registry/vm?id=n2 HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                           "Content-Length: 999999999999999999\r\nConnection: close\r\n\r\n",
                           false);
  EXPECT_NE(tooBig.find("HTTP/1.1 507 "), std::string::npos) << tooBig;
  EXPECT_NE(tooBig.find(R"({"status":"ERROR","body":null,"message":"not enough disk space"})"), std::string::npos);

  // A complete part but no closing boundary.
  std::string part = "--b\r\nContent-Disposition: form-data; name=\"vm_files\"; filename=\"config.yaml\"\r\n\r\nname: x\r\n";
  auto unclosed = RawRequest(reg_.Port(),
                             "POST /registry/vm?id=n3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                             "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                                 std::to_string(part.size()) + "\r\n\r\n" + part,
                             false);
  EXPECT_NE(unclosed.find("HTTP/1.1 500 "), std::string::npos) << unclosed;
  EXPECT_NE(unclosed.find(R"({"status":"ERROR","body":null,"message":"version upload failed for vm n3"})"), std::string::npos);

  // The client goes in the middle of an image part.
  std::string head = "--b\r\nContent-Disposition: form-data; name=\"image_files\"; filename=\"big.img\"\r\n\r\n";
  std::string cut = "POST /registry/vm?id=n4 HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                    "Content-Length: 100000000\r\n\r\n" + head + Random(5 << 20, 3);
  RawRequest(reg_.Port(), cut, true);
  // The rollback finishes once the server sees the connection gone.
  std::vector<std::string> tree;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    tree = Tree(base_);
    bool busy = false;
    for (auto& p : tree)
      if (p.find("n4") != std::string::npos || p.find(".tmp") != std::string::npos) busy = true;
    if (!busy && reg_.OpenFds() <= fdsBefore) break;
  }
  for (auto& p : tree) {
    EXPECT_EQ(p.find("n1"), std::string::npos) << p;
    EXPECT_EQ(p.find("n2"), std::string::npos) << p;
    EXPECT_EQ(p.find("n3"), std::string::npos) << p;
    EXPECT_EQ(p.find("n4"), std::string::npos) << p;
    EXPECT_EQ(p.find(".tmp"), std::string::npos) << p;
    EXPECT_EQ(p.find("big.img"), std::string::npos) << p;
  }
  EXPECT_LE(reg_.OpenFds(), fdsBefore);
  EXPECT_EQ(Get("/registry/vm").body, "{\"status\":\"OK\",\"body\":[],\"message\":\"\"}\n");
}

// Byte ranges on /download/ (no validator) and /files/ (Last-Modified), byte-exact.
TEST_F(RegistryHttp, Ranges) {
  std::string image = Random(1 << 20, 7);
  std::string img = File("r.img", image), nv = File("nvram", "nv");
  ASSERT_EQ(Push("id=r", {{"vm_files", nv}, {"image_files", img}}).code, 200);
  ASSERT_EQ(RunCurl("-F " + Q("f=@" + img) + " " + Q(reg_.Url("/files/area/")), work_).code, 200);
  const std::string size = std::to_string(image.size());
  for (std::string path : {"/download/images_dir/r.img", "/files/area/r.img"}) {
    SCOPED_TRACE(path);
    struct Case {
      std::string range;
      int code;
      std::string body, contentRange;
    } cases[] = {
        {"", 200, image, ""},
        {"bytes=0-9", 206, image.substr(0, 10), "bytes 0-9/" + size},
        {"bytes=1000-", 206, image.substr(1000), "bytes 1000-" + std::to_string(image.size() - 1) + "/" + size},
        {"bytes=-100", 206, image.substr(image.size() - 100), "bytes " + std::to_string(image.size() - 100) + "-" +
                                                                   std::to_string(image.size() - 1) + "/" + size},
        {"bytes=0-" + std::to_string(image.size() * 2), 206, image, "bytes 0-" + std::to_string(image.size() - 1) + "/" + size},
        {"bytes=" + size + "-", 416, "", "bytes */" + size},
        // A zero-byte suffix selects nothing; a unit the server does not know is ignored.
        {"bytes=-0", 416, "", "bytes */" + size},
        {"items=0-1", 200, image, ""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.range);
      auto r = Get(path, c.range.empty() ? "" : "-H " + Q("Range: " + c.range));
      EXPECT_EQ(r.code, c.code);
      if (c.code != 416) { EXPECT_TRUE(r.body == c.body) << r.body.size(); }
      EXPECT_EQ(HeaderValue(r.headers, "Content-Range"), c.contentRange);
      EXPECT_EQ(HeaderValue(r.headers, "Content-Type"), c.code == 416 ? "text/plain; charset=utf-8" : "application/octet-stream");
    }
    // Several ranges: a multipart/byteranges body whose parts are the ranges.
    auto multi = Get(path, "-H 'Range: bytes=0-4,100-199,-3'");
    EXPECT_EQ(multi.code, 206);
    std::string ct = HeaderValue(multi.headers, "Content-Type");
    ASSERT_EQ(ct.rfind("multipart/byteranges; boundary=", 0), 0u) << ct;
    std::string boundary = ct.substr(ct.find('=') + 1);
    std::vector<std::pair<std::string, std::string>> want = {
        {"bytes 0-4/" + size, image.substr(0, 5)},
        {"bytes 100-199/" + size, image.substr(100, 100)},
        {"bytes " + std::to_string(image.size() - 3) + "-" + std::to_string(image.size() - 1) + "/" + size,
         image.substr(image.size() - 3)}};
    size_t pos = 0;
    for (auto& [range, bytes] : want) {
      pos = multi.body.find("--" + boundary + "\r\n", pos);
      ASSERT_NE(pos, std::string::npos);
      size_t hdrEnd = multi.body.find("\r\n\r\n", pos);
      std::string hdrs = multi.body.substr(pos, hdrEnd - pos);
      EXPECT_NE(hdrs.find("Content-Range: " + range), std::string::npos) << hdrs;
      EXPECT_TRUE(multi.body.compare(hdrEnd + 4, bytes.size(), bytes) == 0);
      pos = hdrEnd + 4 + bytes.size();
      EXPECT_EQ(multi.body.compare(pos, 2, "\r\n"), 0);
    }
    EXPECT_NE(multi.body.find("--" + boundary + "--", pos), std::string::npos);
  }
  // If-Range: /download/ sends no validator, so the whole file; /files/ honours its date.
  auto whole = Get("/download/images_dir/r.img", "-H 'Range: bytes=0-9' -H 'If-Range: Mon, 02 Jan 2006 15:04:05 GMT'");
  EXPECT_EQ(whole.code, 200);
  EXPECT_EQ(whole.body.size(), image.size());
  EXPECT_EQ(HeaderValue(whole.headers, "Last-Modified"), "");
  auto plain = Get("/files/area/r.img");
  std::string lm = HeaderValue(plain.headers, "Last-Modified");
  ASSERT_FALSE(lm.empty());
  auto honoured = Get("/files/area/r.img", "-H 'Range: bytes=0-9' -H " + Q("If-Range: " + lm));
  EXPECT_EQ(honoured.code, 206);
  EXPECT_EQ(honoured.body, image.substr(0, 10));
  auto stale = Get("/files/area/r.img", "-H 'Range: bytes=0-9' -H 'If-Range: Mon, 02 Jan 2006 15:04:05 GMT'");
  EXPECT_EQ(stale.code, 200);
  EXPECT_EQ(Get("/files/area/r.img", "-H " + Q("If-Modified-Since: " + lm)).code, 304);
  // HEAD on /download/: the length, no body.
  auto head = RunCurl("-I " + Q(reg_.Url("/download/images_dir/r.img")), work_);
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(HeaderValue(head.headers, "Content-Length"), size);
  EXPECT_EQ(RunCurl("-I " + Q(reg_.Url("/files/area/r.img")), work_).code, 405);
}

// The file area: uploads into a directory, listings newest first, downloads, the index.html
// redirect, and the error forms.
TEST_F(RegistryHttp, FileRoutes) {
  std::string a = File("a.txt", "AAA"), b = File("b.txt", "BBBB");
  auto up = RunCurl("-F " + Q("x=@" + a) + " -F " + Q("y=@" + b) + " -F plain=field " + Q(reg_.Url("/files/reports/")),
                    work_);
  EXPECT_EQ(up.code, 200);
  EXPECT_EQ(up.body, "{\"status\":\"OK\",\"body\":null,\"message\":\"\"}\n");
  EXPECT_EQ(testproc::ReadFile(base_ + "/central-logs/reports/a.txt"), "AAA");
  EXPECT_EQ(Get("/files/reports/b.txt").body, "BBBB");
  EXPECT_FALSE(fs::exists(base_ + "/central-logs/reports/plain"));
  auto list = Get("/files/reports/");
  EXPECT_EQ(HeaderValue(list.headers, "Content-Type"), "application/json");
  ASSERT_EQ(list.body.rfind("[{\"dir\":false,\"name\":\"b.txt\",\"size\":4,\"time\":\"", 0), 0u) << list.body;
  EXPECT_NE(list.body.find("{\"dir\":false,\"name\":\"a.txt\",\"size\":3,\"time\":\""), std::string::npos);
  auto root = Get("/files/");
  EXPECT_NE(root.body.find("{\"dir\":true,\"name\":\"central-logs\",\"time\":"), std::string::npos) << root.body;
  EXPECT_NE(root.body.find("{\"dir\":true,\"name\":\"reports\",\"time\":"), std::string::npos);
  // An upload replaces a file whole.
  std::string a2 = File("a.txt", "new content");
  EXPECT_EQ(RunCurl("-F " + Q("x=@" + a2) + " " + Q(reg_.Url("/files/reports/")), work_).code, 200);
  EXPECT_EQ(Get("/files/reports/a.txt").body, "new content");
  // A part cut off leaves the earlier file whole.
  std::string cut = "POST /files/reports/ HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                    "Content-Length: 100000\r\n\r\n--b\r\nContent-Disposition: form-data; name=\"x\"; filename=\"a.txt\"\r\n\r\n"
                    "partial";
  RawRequest(reg_.Port(), cut, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Get("/files/reports/a.txt").body, "new content");
  for (auto& p : Tree(base_ + "/central-logs/reports")) EXPECT_EQ(p.find(".tmp"), std::string::npos) << p;

  testproc::WriteFile(base_ + "/central-logs/reports/index.html", "<p>");
  auto redirect = Get("/files/reports/index.html?a=1");
  EXPECT_EQ(redirect.code, 301);
  EXPECT_EQ(HeaderValue(redirect.headers, "Location"), "./?a=1");
  auto missing = Get("/files/nothing-here");
  EXPECT_EQ(missing.code, 500);
  EXPECT_NE(missing.body.find("\"status\":\"ERROR\""), std::string::npos);
  EXPECT_EQ(Get("/files").code, 404);
  auto notForm = RunCurl("--data-binary x " + Q(reg_.Url("/files/reports/")), work_);
  EXPECT_EQ(notForm.code, 400);

  // Control characters in any path element, or in a part's file name, are refused: a NUL
  // would otherwise cut the name short ("b\0c" naming "b").
  fs::create_directories(base_ + "/central-logs/b");
  const auto before = Tree(base_ + "/central-logs");
  for (std::string path : {"/files/b%00c/", "/files/b%00/", "/files/b/c%01d/", "/files/b%7F/"}) {
    SCOPED_TRACE(path);
    auto r = RunCurl("-F " + Q("x=@" + a) + " " + Q(reg_.Url(path)), work_);
    EXPECT_EQ(r.code, 400);
    EXPECT_EQ(r.body, "{\"status\":\"ERROR\",\"body\":null,\"message\":\"invalid URL path\"}\n");
  }
  for (std::string path : {"/files/reports%00b/a.txt", "/files/reports%00/", "/files/reports/a.txt%00.x",
                           "/files/reports/a%1b.txt"}) {
    SCOPED_TRACE(path);
    auto r = Get(path);
    EXPECT_EQ(r.code, 400);
    EXPECT_EQ(r.body.find("a.txt\""), std::string::npos) << r.body;
  }
  std::string part = "--b\r\nContent-Disposition: form-data; name=\"x\"; filename=\"z\x01y.txt\"\r\n\r\nZ\r\n--b--\r\n";
  auto bad = RawRequest(reg_.Port(),
                        "POST /files/b/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                        "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                            std::to_string(part.size()) + "\r\n\r\n" + part,
                        false);
  EXPECT_EQ(bad.rfind("HTTP/1.1 400 ", 0), 0u) << bad;
  EXPECT_EQ(Tree(base_ + "/central-logs"), before);
}

}  // namespace

namespace {

// With access logs on, each public request leaves one line "remote method url" in the
// levelled log, after its answer; the internal listener writes none.
TEST(RegistryAccessLogs, OneLinePerPublicRequest) {
  registrytest::TempDir tmp;
  RegistryProcess reg;
  reg.Start(tmp / "base", {"access-logs=1"});
  std::string work = tmp / "work";
  std::filesystem::create_directories(work);
  EXPECT_EQ(RunCurl(Q(reg.Url("/registry/vm?x=1&y=%3C")), work).code, 400);
  EXPECT_EQ(RunCurl(Q(reg.Url("/registry/vm?internal=1", true)), work).code, 400);
  std::string log;
  for (int i = 0; i < 50 && log.find("GET /registry/vm?x=1&y=%3C") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    log = reg.Log();
  }
  EXPECT_NE(log.find("127.0.0.1:"), std::string::npos);
  EXPECT_NE(log.find(" GET /registry/vm?x=1&y=%3C"), std::string::npos) << log;
  EXPECT_EQ(log.find("GET /registry/vm?internal=1"), std::string::npos);
  reg.Stop();
}

// The public TLS listener offers HTTP/2 beside HTTP/1.1; the plain internal one speaks
// HTTP/1.1 only.
TEST_F(RegistryHttp, PublicTLSListenerOffersHTTP2) {
  std::string cert = work_ + "/c.pem", key = work_ + "/k.pem";
  ASSERT_EQ(testsupport::Run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + Q(key) + " -out " + Q(cert) +
                             " -days 2 -subj /CN=127.0.0.1 2>&1")
                .exit_code,
            0);
  RegistryProcess tls;
  tls.Start(tmp_ / "tls-base", {"cert=" + cert, "key=" + key});
  std::string url = "https://127.0.0.1:" + std::to_string(tls.Port()) + "/registry/status";
  auto curl = [](const std::string& args) {
    return testsupport::Run("curl -sk -m 10 -o /dev/null -w '%{http_code} %{http_version}' " + args).out;
  };
  EXPECT_EQ(curl("--http2 " + Q(url)), "200 2");
  EXPECT_EQ(curl("--http1.1 " + Q(url)), "200 1.1");
  std::string internal = "http://127.0.0.1:" + std::to_string(tls.Port(true)) + "/registry/status";
  EXPECT_EQ(curl("--http2 " + Q(internal)), "200 1.1");

  // Downloads over TLS are read and written rather than copied by the kernel: whole files and
  // ranges come out byte-exact on both protocols, on /download/ and /files/.
  std::string image = Random((2 << 20) + 333, 11);
  std::string img = File("t.img", image), nv = File("nvram", "nv");
  std::string pushTo = "http://127.0.0.1:" + std::to_string(tls.Port(true));
  ASSERT_EQ(RunCurl("-F " + Q("vm_files=@" + nv) + " -F " + Q("image_files=@" + img) + " " +
                        Q(pushTo + "/registry/vm?id=tls"), work_).code, 200);
  ASSERT_EQ(RunCurl("-F " + Q("f=@" + img) + " " + Q(pushTo + "/files/area/"), work_).code, 200);
  for (std::string proto : {"--http1.1", "--http2"}) {
    for (std::string path : {"/download/images_dir/t.img", "/files/area/t.img"}) {
      SCOPED_TRACE(proto + " " + path);
      std::string url = "https://127.0.0.1:" + std::to_string(tls.Port()) + path;
      EXPECT_TRUE(RunCurl("-k " + proto + " " + Q(url), work_).body == image);
      auto part = RunCurl("-k " + proto + " -H 'Range: bytes=100000-' " + Q(url), work_);
      EXPECT_EQ(part.code, 206);
      EXPECT_TRUE(part.body == image.substr(100000));
    }
  }
  tls.Stop();
}

}  // namespace
