// A program that drives the registry's storage on a real directory, for the crash test:
//
//   crash_driver BASE H_MS run upload|revert|delete
//       prepares the template "t" for the scenario, prints "READY <versions>", performs the
//       one operation under test, prints "DONE"; the test kills it at a random moment.
//   crash_driver BASE H_MS check upload|revert|delete VERSIONS KILL_UNIX_NS
//       opens the same base path as a fresh process would and checks what must hold after a
//       crash, then waits until 4·H have passed since the kill and checks that uploads,
//       reverts and deletions work again. Exit status 0 when everything holds.
//
// Contents are a function of the file name, so the checker knows every byte: "big" is a large
// image that every version sends again, "shared-a" and "shared-b" are sent once and then
// skipped with empty parts, "img-K-J" and "state-K" belong to version K, and the VM file
// "meta" says which number the version was uploaded as.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "registry/backend/dao/dao.hpp"
#include "registry/backend/disk/disk.hpp"
#include "registry/registry_logic/registry_logic.hpp"
#include "registry/registry_logic/version_builder.hpp"
#include "sevlog/sevlog.hpp"

namespace {

namespace rl = registry::registry_logic;
namespace disk = registry::disk;
namespace fs = std::filesystem;

constexpr int kSmallImages = 40;
std::string g_base;
platform::Duration g_h;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stdout, "FAIL %s\n", why.c_str());
  std::fflush(stdout);
  std::_Exit(1);
}

size_t SizeOf(std::string_view name) {
  if (name == "big") return 16u << 20;
  if (name.starts_with("shared-")) return 64u << 10;
  if (name.starts_with("state-")) return 8u << 10;
  return 4u << 10;
}

uint32_t Seed(std::string_view name) {
  uint32_t h = 2166136261u;
  for (char c : name) h = (h ^ uint8_t(c)) * 16777619u;
  return h;
}

void Fill(std::string_view name, size_t offset, char* out, size_t n) {
  uint32_t s = Seed(name);
  for (size_t i = 0; i < n; ++i) out[i] = char((s >> ((offset + i) % 4 * 8)) + (offset + i) * 31);
}

std::string Content(std::string_view name) {
  std::string s(SizeOf(name), '\0');
  Fill(name, 0, s.data(), s.size());
  return s;
}

// The content of a named file as a stream; `slow` paces it (about 2 ms per MiB), so that an
// upload lasts long enough to be killed in the middle.
class GenReader : public registry::storage::Reader {
 public:
  GenReader(std::string name, size_t size, bool slow) : name_(std::move(name)), size_(size), slow_(slow) {}
  platform::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, size_t(1) << 20, size_ - pos_});
    if (k == 0) return size_t(0);
    if (slow_) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    Fill(name_, pos_, buf, k);
    pos_ += k;
    return k;
  }

 private:
  std::string name_;
  size_t size_;
  bool slow_;
  size_t pos_ = 0;
};

void Load() {
  auto provider = std::make_shared<disk::DiskProvider>(g_base);
  auto b = registry::dao::LoadDisk(provider, "vm_dir", "images_dir", "state_file_dir");
  if (!b) Die("load: " + b.error().text());
  rl::InitWithBackend(*b);
}

std::vector<std::string> ImagesOf(const std::string& id, int k) {
  if (id != "t") return {"shared-a", "img-" + id};
  std::vector<std::string> out = {"big", "shared-a", "shared-b"};
  for (int j = 0; j < kSmallImages; ++j) out.push_back("img-" + std::to_string(k) + "-" + std::to_string(j));
  return out;
}
std::vector<std::string> StatesOf(const std::string& id, int k) {
  if (id != "t") return {};
  return {"state-" + std::to_string(k)};
}
std::string Meta(int k) { return "number=" + std::to_string(k) + "\n"; }

int Committed(const std::string& id) {
  auto vm = rl::GetVm(id);
  if (!vm) {
    if (vm.error().is(rl::kVmNotFoundError)) return 0;
    Die("get " + id + ": " + vm.error().text());
  }
  return int(vm->Versions.size());
}

// One upload as the upload route drives it, with a heartbeat task.
platform::Status Upload(const std::string& id, int k, bool slow) {
  rl::VersionBuilder b;
  b.UploadHeartBeat = g_h;
  if (auto st = b.InitVersion(id, "v" + std::to_string(k)); !st) return st;
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread heart([&] {
    std::unique_lock lk(mu);
    while (!cv.wait_for(lk, g_h.chrono(), [&] { return stop; })) b.UpdateInProgress();
  });
  auto vmFile = [&](const std::string& name, const std::string& content) {
    struct R : registry::storage::Reader {
      std::string d;
      size_t p = 0;
      platform::Result<size_t> Read(char* buf, size_t n) override {
        size_t k = std::min(n, d.size() - p);
        std::memcpy(buf, d.data() + p, k);
        p += k;
        return k;
      }
    } r;
    r.d = content;
    return b.WriteVmFile({name, &r});
  };
  bool ok = vmFile(id + ".yaml", "name: " + id + "\ndescription: crash test\n") && vmFile("nvram", "nvram of " + id) &&
            vmFile("meta", Meta(k));
  for (const auto& name : ImagesOf(id, k)) {
    if (!ok) break;
    // Images the store holds are skipped with an empty part, except "big", sent every time.
    bool skip = name != "big" && rl::ImageBackend()->FileExists(name);
    GenReader r(name, skip ? 0 : SizeOf(name), slow && name == "big");
    ok = b.WriteImageFile({name, &r});
  }
  for (const auto& name : StatesOf(id, k)) {
    if (!ok) break;
    GenReader r(name, SizeOf(name), false);
    ok = b.WriteStateFile({name, &r});
  }
  {
    std::lock_guard lk(mu);
    stop = true;
  }
  cv.notify_all();
  heart.join();
  if (!ok) b.succeeded = false;
  return b.Finish();
}

void Ensure(const std::string& id, int want) {
  int have = Committed(id);
  if (have > want) {
    if (auto st = rl::DeleteVersion(id, "", want); !st) Die("trim: " + st.error().text());
    have = want;
  }
  for (; have < want; ++have) {
    if (auto st = Upload(id, have, false); !st) Die("setup upload: " + st.error().text());
  }
}

int Run(const std::string& scenario) {
  Load();
  Ensure("u", 1);
  int pre = scenario == "upload" ? 2 : scenario == "revert" ? 4 : 3;
  Ensure("t", pre);
  std::printf("READY %d\n", pre);
  std::fflush(stdout);
  platform::Status st;
  if (scenario == "upload") st = Upload("t", pre, true);
  else if (scenario == "revert") st = rl::DeleteVersion("t", "", 1);
  else st = rl::DeleteVmAndFiles("t");
  if (!st) Die(scenario + ": " + st.error().text());
  std::printf("DONE\n");
  std::fflush(stdout);
  return 0;
}

// ---- the checker

void CheckFile(const std::string& path, const std::string& want, const std::string& what) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) Die(what + ": missing " + path);
  std::string got;
  char buf[1 << 16];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
  ::close(fd);
  if (got != want) Die(what + ": content of " + path + " differs (" + std::to_string(got.size()) + " bytes)");
}

// Checks one template; returns its count of committed versions (-1 when it does not exist).
int CheckTemplate(const std::string& id, std::map<std::string, bool>& verified) {
  std::string dir = g_base + "/vm_dir/" + id;
  if (!fs::exists(dir)) {
    if (Committed(id) != 0) Die(id + ": listed without a directory");
    return -1;
  }
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.starts_with(".")) Die(id + ": hidden leftover " + n + " after the start-up sweep");
    if (n == "size") continue;
    names.push_back(n);
  }
  std::sort(names.begin(), names.end(), disk::ByIntValue());
  int committed = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == std::to_string(i)) {
      ++committed;
      continue;
    }
    // Only the last entry may be an upload, numbered right after the committed versions.
    if (i + 1 != names.size() || names[i] != std::to_string(i) + ".upload")
      Die(id + ": unexpected version directory " + names[i] + " at position " + std::to_string(i));
  }
  auto vm = rl::GetVm(id);
  if (committed == 0) {
    if (vm) Die(id + ": listed with no committed version");
    return 0;
  }
  if (!vm) Die(id + ": " + vm.error().text());
  if (int(vm->Versions.size()) != committed) Die(id + ": the API shows a different count of versions");
  for (int k = 0; k < committed; ++k) {
    const auto& v = vm->Versions[size_t(k)];
    std::string vd = dir + "/" + std::to_string(k);
    CheckFile(vd + "/meta", Meta(k), id);
    CheckFile(vd + "/nvram", "nvram of " + id, id);
    CheckFile(vd + "/" + id + ".yaml", "name: " + id + "\ndescription: crash test\n", id);
    if (v.Images != ImagesOf(id, k)) Die(id + ": version " + std::to_string(k) + " lists other images");
    if (v.StateFiles != StatesOf(id, k)) Die(id + ": version " + std::to_string(k) + " lists other state files");
    for (const auto& n : v.Images) {
      if (verified.emplace("i/" + n, true).second) CheckFile(g_base + "/images_dir/" + n, Content(n), id);
    }
    for (const auto& n : v.StateFiles) {
      if (verified.emplace("s/" + n, true).second) CheckFile(g_base + "/state_file_dir/" + n, Content(n), id);
    }
  }
  return committed;
}

int Check(const std::string& scenario, int pre, int64_t killNs) {
  Load();
  // No temporary name anywhere once the sweep ran.
  for (auto& e : fs::recursive_directory_iterator(g_base)) {
    if (e.path().filename().string().starts_with(disk::kTmpPrefix)) Die("leftover " + e.path().string());
  }
  std::map<std::string, bool> verified;
  if (CheckTemplate("u", verified) != 1) Die("u lost its version");
  int t = CheckTemplate("t", verified);
  if (scenario == "upload" && t != pre && t != pre + 1) Die("upload: t has " + std::to_string(t));
  if (scenario == "revert" && (t < 1 || t > pre)) Die("revert: t has " + std::to_string(t));
  if (scenario == "delete" && t != -1 && t != pre) Die("delete: t has " + std::to_string(t));

  // Once 4·H have passed since the kill, everything works again.
  auto due = std::chrono::system_clock::time_point(std::chrono::nanoseconds(killNs)) + 4 * g_h.chrono() +
             std::chrono::milliseconds(20);
  std::this_thread::sleep_until(due);
  int have = Committed("t");
  if (auto st = Upload("t", have, false); !st) Die("upload after the crash: " + st.error().text());
  if (Committed("t") != have + 1) Die("the upload after the crash did not commit");
  if (auto st = rl::DeleteVersion("t", "", -1); !st) Die("revert after the crash: " + st.error().text());
  if (Committed("t") != have) Die("the revert after the crash removed the wrong versions");
  if (auto st = Upload("scratch", 0, false); !st) Die("scratch upload: " + st.error().text());
  if (auto st = rl::DeleteVmAndFiles("scratch"); !st) Die("deletion after the crash: " + st.error().text());
  verified.clear();
  CheckTemplate("u", verified);
  CheckTemplate("t", verified);
  std::printf("OK %d\n", t);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s BASE H_MS run|check SCENARIO [VERSIONS KILL_UNIX_NS]\n", argv[0]);
    return 2;
  }
  // The log goes to standard error only (the test discards it): no log files are left.
  sevlog::SetToStderr(true);
  g_base = argv[1];
  g_h = platform::Duration(std::stoll(argv[2]) * platform::Duration::Millisecond);
  std::string mode = argv[3], scenario = argv[4];
  if (mode == "run") return Run(scenario);
  if (mode == "check" && argc >= 7) return Check(scenario, std::stoi(argv[5]), std::stoll(argv[6]));
  return 2;
}
