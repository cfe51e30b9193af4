// The Go test registry itself: what later tests of pulls and pushes rely on. A pushed
// version is pulled as download paths whose files come back whole, by range and by HEAD;
// the pre-upload check reports held files, used tags and live uploads; an upload cut short
// leaves no version behind.
#include "support/test_registry.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/httpclient/httpclient.hpp"

namespace {

using testsupport::TestRegistry;
namespace hc = platform::httpclient;

hc::Client& Http() {
  static hc::Client c({}, std::chrono::seconds(20));
  return c;
}

// A request without an answer is recorded as a test failure, but the test goes on with a default
// Response. EXPECT is used because gtest's ASSERT macros need a function that returns void.
hc::Response Do(const std::string& method, const std::string& url, std::vector<std::pair<std::string, std::string>> h = {},
                const std::string& body = "") {
  hc::Request r;
  r.Method = method;
  r.URL = url;
  r.Body = body;
  for (auto& [k, v] : h) r.Headers.Set(k, v);
  auto resp = Http().Do(r);
  EXPECT_TRUE(resp) << url;
  return resp ? *resp : hc::Response{};
}

// Builds the form for the pre-upload check by hand; the boundary B must match the Content-Type
// header the tests send. An empty tag leaves the tag part out, and images are listed by file name
// with no content.
std::string HeadCheckBody(const std::string& tag, const std::vector<std::string>& images) {
  std::string b;
  auto part = [&](const std::string& name, const std::string& file, const std::string& content) {
    b += "--B\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + file + "\"\r\n\r\n" + content +
         "\r\n";
  };
  if (!tag.empty()) part("tag", "tag", tag);
  for (const auto& i : images) part("image_files", i, "");
  return b + "--B--\r\n";
}

TEST(TestRegistry, PushPullAndDownloads) {
  TestRegistry reg;
  std::string image(100000, 'x');
  // A repeating alphabet rather than one letter, so that a range read from the wrong offset gives
  // different text.
  for (size_t i = 0; i < image.size(); ++i) image[i] = char('a' + i % 26);
  ASSERT_EQ(reg.PushSimple("t1", "One", "v1", {{"disk.img", image}}).first, 200);
  auto pull = Do("GET", reg.Address() + "/registry/pull?id=t1&tag_name=v1");
  ASSERT_EQ(pull.StatusCode, 200);
  auto body = nlohmann::json::parse(pull.Body)["body"];
  // Versions are numbered from 0, and the number is part of the paths of the configuration and
  // NVRAM files. Images lie in one directory without template or version, which is what lets a
  // later version reuse them.
  EXPECT_EQ(body["number"], 0);
  EXPECT_EQ(body["config_file"], "/download/vm_dir/t1/0/config.yaml");
  EXPECT_EQ(body["nvram"], "/download/vm_dir/t1/0/nvram");
  std::string img = body["images"]["disk.img"];
  EXPECT_EQ(img, "/download/images_dir/disk.img");
  EXPECT_EQ(Do("GET", reg.Address() + std::string(body["nvram"])).Body, "nvram of One");
  EXPECT_EQ(Do("GET", reg.Address() + img).Body, image);
  // Both ends of a byte range are included: 10-19 is ten bytes, here "klmnopqrst".
  auto range = Do("GET", reg.Address() + img, {{"Range", "bytes=10-19"}});
  EXPECT_EQ(range.StatusCode, 206);
  EXPECT_EQ(range.Body, image.substr(10, 10));
  EXPECT_EQ(range.Headers.Get("Content-Range"), "bytes 10-19/100000");
  // The range starts at 200000, past the 100000 bytes of the image, so no part of it can be
  // served.
  EXPECT_EQ(Do("GET", reg.Address() + img, {{"Range", "bytes=200000-"}}).StatusCode, 416);
  auto head = Do("HEAD", reg.Address() + img);
  EXPECT_EQ(head.StatusCode, 200);
  EXPECT_EQ(head.Headers.Get("Content-Length"), "100000");
  EXPECT_EQ(Do("GET", reg.Address() + "/download/images_dir").StatusCode, 404);
  EXPECT_EQ(Do("GET", reg.Address() + "/download/images_dir/missing").StatusCode, 404);

  // The pre-upload check: held images, a used tag, a template that does not exist yet.
  std::vector<std::pair<std::string, std::string>> mp = {{"Content-Type", "multipart/form-data; boundary=B"}};
  auto check = Do("POST", reg.Address() + "/registry/vm/head?id=t1", mp, HeadCheckBody("v2", {"disk.img", "new.img"}));
  ASSERT_EQ(check.StatusCode, 200) << check.Body;
  auto held = nlohmann::json::parse(check.Body)["body"]["images"];
  EXPECT_EQ(held["disk.img"], true);
  EXPECT_EQ(held["new.img"], false);
  // v1 is taken within t1, so the check refuses it; the same tag passes for the unknown template
  // on the next line, as tags are counted per template.
  EXPECT_EQ(Do("POST", reg.Address() + "/registry/vm/head?id=t1", mp, HeadCheckBody("v1", {})).StatusCode, 400);
  EXPECT_EQ(Do("POST", reg.Address() + "/registry/vm/head?id=nobody", mp, HeadCheckBody("v1", {})).StatusCode, 200);
  // A second version that lists the held image without sending it.
  auto second = reg.Push("t1", "v2", {{"vm_files", "config.yaml", "name: One\n"}, {"vm_files", "nvram", "n"},
                                      {"image_files", "disk.img", ""}});
  ASSERT_EQ(second.first, 200) << second.second;
  auto vm = nlohmann::json::parse(Do("GET", reg.Address() + "/registry/vm?id=t1").Body)["body"];
  ASSERT_EQ(vm["versions"].size(), 2u);
  EXPECT_EQ(vm["versions"][1]["images"][0], "disk.img");
  // The empty image part of the second push must not have replaced the content stored by the
  // first.
  EXPECT_EQ(Do("GET", reg.Address() + img).Body, image);
}

// Sends the start of a push by hand and closes the connection mid-part.
void CutPush(const std::string& address, const std::string& id, bool closeNow, int* fdOut = nullptr) {
  int port = std::stoi(address.substr(address.rfind(':') + 1));
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string part = "--B\r\nContent-Disposition: form-data; name=\"vm_files\"; filename=\"config.yaml\"\r\n\r\n"
                     "name: Cut\n\r\n--B\r\nContent-Disposition: form-data; name=\"image_files\"; "
                     "filename=\"big.img\"\r\n\r\n" + std::string(5000, 'z');
  // The announced length is 1000000 bytes but only a little over 5000 follow, so the registry
  // keeps waiting for the rest and the upload stays live until the socket closes.
  std::string req = "POST /registry/vm?id=" + id + " HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
                    "boundary=B\r\nContent-Length: 1000000\r\n\r\n" + part;
  ASSERT_EQ(send(fd, req.data(), req.size(), 0), ssize_t(req.size()));
  if (closeNow) {
    // Gives the registry time to begin the upload, so that the close cuts it short midway.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    close(fd);
  } else {
    *fdOut = fd;
  }
}

// Leaves one upload to an existing template open, checks that it blocks others, then cuts it and a
// second one for a new template. Both must vanish without using up a version number.
TEST(TestRegistry, UploadCutShortLeavesNoVersion) {
  TestRegistry reg(TestRegistry::Options{.heartbeat = "200ms"});
  ASSERT_EQ(reg.PushSimple("t1", "One", "v1").first, 200);
  // A live upload: the check answers 429, a second push 400.
  int fd = -1;
  // The descriptor now belongs to the test; the upload lives until the close below.
  CutPush(reg.Address(), "t1", false, &fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // past its first heartbeat
  std::vector<std::pair<std::string, std::string>> mp = {{"Content-Type", "multipart/form-data; boundary=B"}};
  // Sent without a tag, so the refusal cannot come from a tag already in use.
  EXPECT_EQ(Do("POST", reg.Address() + "/registry/vm/head?id=t1", mp, HeadCheckBody("", {})).StatusCode, 429);
  // v9 is a new tag, so only the open upload can be the reason for the 400; the message is checked
  // as well.
  auto blocked = reg.PushSimple("t1", "One", "v9");
  EXPECT_EQ(blocked.first, 400);
  EXPECT_NE(blocked.second.find("version upload in progress for vm t1"), std::string::npos) << blocked.second;
  close(fd);
  // Cut short: rolled back, for an existing template and for a new one.
  CutPush(reg.Address(), "fresh", true);
  // The rollback happens in the registry's own time after the close, so its state is polled, with
  // 100 pauses of 50 ms, about 5 seconds plus the requests. Three things must hold together: t1
  // has one version, the list has one template, and the check no longer reports a live upload.
  // Running out of tries does not fail by itself; the checks after the loop do that.
  for (int i = 0; i < 100; ++i) {
    auto vm = nlohmann::json::parse(Do("GET", reg.Address() + "/registry/vm?id=t1").Body);
    auto list = nlohmann::json::parse(Do("GET", reg.Address() + "/registry/v2/vm").Body)["body"];
    if (vm["body"]["versions"].size() == 1 && list.size() == 1 &&
        Do("POST", reg.Address() + "/registry/vm/head?id=t1", mp, HeadCheckBody("", {})).StatusCode == 200)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto vm = nlohmann::json::parse(Do("GET", reg.Address() + "/registry/vm?id=t1").Body)["body"];
  EXPECT_EQ(vm["versions"].size(), 1u);
  EXPECT_EQ(Do("GET", reg.Address() + "/registry/vm?id=fresh").StatusCode, 404);
  // Both cut uploads had sent the start of big.img, and neither may leave a partial image that can
  // be downloaded.
  EXPECT_EQ(Do("GET", reg.Address() + "/download/images_dir/big.img").StatusCode, 404);
  // And the next push goes in as version 1.
  ASSERT_EQ(reg.PushSimple("t1", "One", "v2").first, 200);
  vm = nlohmann::json::parse(Do("GET", reg.Address() + "/registry/vm?id=t1").Body)["body"];
  ASSERT_EQ(vm["versions"].size(), 2u);
  // v1 has number 0, so number 1 here shows that the cut upload and the refused v9 did not take
  // one.
  EXPECT_EQ(vm["versions"][1]["number"], 1);
  EXPECT_EQ(vm["versions"][1]["tag"], "v2");
}

}  // namespace
