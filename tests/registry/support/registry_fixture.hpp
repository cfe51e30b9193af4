// A registry over a fresh temporary base path, with helpers that upload versions through the
// upload builder as the upload route drives it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "registry/backend/dao/dao.hpp"
#include "registry/backend/disk/disk.hpp"
#include "registry/registry_logic/registry_logic.hpp"
#include "registry/registry_logic/version_builder.hpp"
#include "registry/support/registry_support.hpp"

namespace registrytest {

namespace rl = registry::registry_logic;

// The files of one version to upload. An image or state file with empty content is sent as
// an empty part (the store is expected to hold it).
struct Upload {
  std::string tag;
  std::map<std::string, std::string> vmFiles;
  std::vector<std::pair<std::string, std::string>> images;
  std::vector<std::pair<std::string, std::string>> states;
};

// A version with a configuration file naming the template, an NVRAM file and its images.
inline Upload Simple(const std::string& name, std::vector<std::pair<std::string, std::string>> images = {},
                     std::vector<std::pair<std::string, std::string>> states = {}, std::string tag = "") {
  Upload u;
  u.tag = std::move(tag);
  u.vmFiles["config.yaml"] = "name: " + name + "\ndescription: d\n";
  u.vmFiles["nvram"] = "nvram of " + name;
  u.images = std::move(images);
  u.states = std::move(states);
  return u;
}

class RegistryFixture : public ::testing::Test {
 protected:
  void SetUp() override { Load(); }
  void Load() {
    provider_ = std::make_shared<registry::disk::DiskProvider>(tmp_.path());
    auto b = registry::dao::LoadDisk(provider_, "vm_dir", "images_dir", "state_file_dir");
    ASSERT_TRUE(b) << b.error().text();
    rl::InitWithBackend(*b);
  }
  std::string V(std::string_view rel) const { return tmp_ / ("vm_dir/" + std::string(rel)); }
  std::string I(std::string_view rel) const { return tmp_ / ("images_dir/" + std::string(rel)); }
  std::string S(std::string_view rel) const { return tmp_ / ("state_file_dir/" + std::string(rel)); }

  // Runs one upload as the route does: InitVersion, the parts in order, Finish.
  static platform::Status Push(const std::string& id, const Upload& u,
                               platform::Duration heartbeat = platform::Duration(5 * platform::Duration::Second)) {
    rl::VersionBuilder b;
    b.UploadHeartBeat = heartbeat;
    if (auto st = b.InitVersion(id, u.tag); !st) return st;
    bool ok = true;
    for (auto& [name, content] : u.vmFiles) {
      StringReader r(content);
      if (ok) ok = b.WriteVmFile({name, &r});
    }
    for (auto& [name, content] : u.images) {
      StringReader r(content);
      if (ok) ok = b.WriteImageFile({name, &r});
    }
    for (auto& [name, content] : u.states) {
      StringReader r(content);
      if (ok) ok = b.WriteStateFile({name, &r});
    }
    return b.Finish();
  }

  TempDir tmp_;
  std::shared_ptr<registry::disk::DiskProvider> provider_;
};

}  // namespace registrytest
