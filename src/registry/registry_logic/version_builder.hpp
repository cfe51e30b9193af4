// The upload of one new template version: whether it may start (taking over an abandoned
// upload), writing each received file to its place, recording the version's image and state
// file names, and at the end committing the version or rolling it back.
//
// Heartbeat rules, for the interval H and an upload's last heartbeat T: the upload counts as
// alive for the pre-upload check and the revert while now <= T + 2·H; a new upload is refused
// while now <= T + 4·H and takes the old one over after that.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gotime/gotime.hpp"
#include "registry/registry_logic/registry_logic.hpp"

namespace registry::registry_logic {

// One received file: its name and its content stream.
struct UploadedFile {
  std::string Filename;
  storage::Reader* File = nullptr;
};

// The pre-upload check's answer: for each name, whether the store holds it already.
struct VersionCreationResponse {
  std::map<std::string, bool> Images;
  std::map<std::string, bool> StateFiles;
};

// Serves one upload request. Calling order: InitVersion once; when it succeeds, a heartbeat
// task calls UpdateInProgress every UploadHeartBeat; one Write... per received part until one
// returns false; last Finish (also when the request broke off: clear succeeded first).
class VersionBuilder {
 public:
  Status InitVersion(std::string_view id, std::string_view tag);
  bool WriteVmFile(const UploadedFile& file);
  bool WriteImageFile(const UploadedFile& file);
  bool WriteStateFile(const UploadedFile& file);
  // A heartbeat (from the heartbeat task); failures are not reported.
  void UpdateInProgress();
  // Commits when every step succeeded, else rolls back (removing a template made for it) and
  // fails with VersionUploadError.
  Status Finish();
  // Closes the lists and commits; the first failure is returned.
  Status CleanUp();
  // Discards the lists, rolls the upload back and removes a template made for it.
  void CleanUpError();

  std::string vmId;
  std::atomic<bool> succeeded{false};
  bool newVM = false;
  std::unique_ptr<storage::WriteCloser> ImagesFile;
  std::unique_ptr<storage::WriteCloser> StatesFile;
  std::shared_ptr<storage::VersionUpload> versionUpload;
  std::shared_ptr<dao::VM> vm;
  platform::Duration UploadHeartBeat{5 * platform::Duration::Second};

 private:
  Status InitVersionLocked(std::string_view id, std::string_view tag);
  void CleanUpErrorLocked();
  bool WriteContentFile(const UploadedFile& file, dao::ImageBackend& store, storage::WriteCloser* list,
                        std::string_view what);
  bool Fail();
};

// The pre-upload check: refuses a tag in use or an upload alive, then maps every state-file
// and image name to whether its store holds it. Every name must be a plain name.
Result<VersionCreationResponse> CheckVersionCreationRequest(std::string_view id, std::string_view tag,
                                                            const std::vector<std::string>& stateFiles,
                                                            const std::vector<std::string>& images,
                                                            platform::Duration heartbeat);

}  // namespace registry::registry_logic

KOVA_DECLARE_TYPE(registry::registry_logic::VersionCreationResponse);
