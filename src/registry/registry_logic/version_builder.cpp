/*
 * Carries one template upload from claim to commit. InitVersion claims a new version under
 * StoreLock and opens its two list files; each received part then goes through a Write method into
 * the version or a shared store, and Finish commits or rolls back. The flag succeeded ties the
 * steps together: one failure clears it, later writes return false at once, and Finish takes the
 * rollback path. CheckVersionCreationRequest tells beforehand which files the stores hold but
 * reserves nothing, so InitVersion decides on tag and liveness again for itself.
 */
#include "registry/registry_logic/version_builder.hpp"

#include <cerrno>
#include <vector>

#include "registry/backend/disk/fsops.hpp"
#include "registry/size_cacher/size_cacher.hpp"
#include "sevlog/sevlog.hpp"

KOVA_DEFINE_RECORD(registry::registry_logic::VersionCreationResponse, "VersionCreationResponse",
                   KOVA_FIELD(Images, "images", ::platform::reflect::NonNil),
                   KOVA_FIELD(StateFiles, "state_files", ::platform::reflect::NonNil));

namespace registry::registry_logic {

namespace {

// Bounds the loop in InitVersionLocked: rounds 0 to 7 may each delete one abandoned upload, and if
// round 8 still finds an upload as the newest version, the request is refused.
constexpr int kMaxTakeovers = 8;

// Copies the whole stream into the writer; the count of bytes, or the first failure.
Result<int64_t> Copy(storage::Reader& from, storage::WriteCloser& to) {
  std::vector<char> buf(1 << 20);
  int64_t total = 0;
  for (;;) {
    auto n = from.Read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    // A read of 0 bytes is the end of the stream, so an empty part gives a total of 0, which
    // WriteContentFile takes as a reference to a file already stored.
    if (*n == 0) return total;
    auto w = to.Write(std::string_view(buf.data(), *n));
    if (!w) return std::unexpected(w.error());
    total += int64_t(*n);
  }
}

}  // namespace

Status VersionBuilder::InitVersion(std::string_view id, std::string_view tag) {
  std::lock_guard lk(StoreLock());
  return InitVersionLocked(id, tag);
}

// Expects StoreLock to be held. Each round reads the template afresh and ends in a refusal or
// error, a new version, or the removal of an abandoned upload followed by another round.
Status VersionBuilder::InitVersionLocked(std::string_view id, std::string_view tag) {
  bool created = false;
  // A template made here and left without a version by a failure is removed again.
  auto undoCreate = [&](Error err) -> Status {
    // The template goes only if it still has no versions; when the versions cannot be listed it
    // stays.
    if (created) {
      if (auto vs = vm ? vm->Versions() : Result<std::vector<std::shared_ptr<dao::Version>>>(); vs && vs->empty())
        (void)VMsBackend()->Delete(id);
    }
    return std::unexpected(std::move(err));
  };
  for (int round = 0;; ++round) {
    sevlog::Info("starting version creation!");
    vmId = std::string(id);
    succeeded = true;
    newVM = false;
    auto got = VMsBackend()->Get(id);
    if (!got) {
      if (!storage::IsNotFoundError(got.error())) {
        sevlog::Error("Error while trying to get VM ", id, "from storage. Error is ", got.error().text());
        return std::unexpected(got.error());
      }
      sevlog::Infof("VM %s not found, Creating new", id);
      got = VMsBackend()->Create(id);
      if (!got) return std::unexpected(got.error());
      created = true;
    }
    vm = *got;
    auto versions = vm->Versions();
    if (!versions) return undoCreate(versions.error());
    if (versions->empty()) {
      newVM = true;
    } else {
      auto& last = versions->back();
      int n = last->Number();
      sevlog::Info("latest version: ", n);
      sevlog::Info("latest version: ", n, " Checking if version is uploading");
      auto up = last->IsUploading();
      if (!up) return undoCreate(up.error());
      if (*up) {
        sevlog::Info("Found version upload in progress vm: ", id, " , checking if it is still alive");
        if (round >= kMaxTakeovers) return undoCreate(VersionUploadInProgressError(id));
        auto t = last->LastUpdated();
        if (!t) {
          // An upload without a progress record counts as abandoned straight away, with no waiting
          // time.
          if (!t.error().is(storage::kNoProgressError)) return undoCreate(t.error());
          sevlog::Info("Progress does not exist");
        } else {
          // With the default heartbeat of 5 s the limit is 20 s: if the last beat was at 12:00:00,
          // a new request is refused up to and including 12:00:20 and takes over after that.
          auto deadline = t->Add(platform::Duration(4 * UploadHeartBeat.ns));
          if (!platform::Time::Now().After(deadline)) {
            sevlog::Error("version already uploading for vm", id, " ... rejecting");
            return undoCreate(VersionUploadInProgressError(id));
          }
          sevlog::Info("Found stale version upload for vm: ", id, " , last updated: ", *t,
                       " . cleaning it up to start new upload");
        }
        if (auto st = vm->DeleteVersion(n); !st) return undoCreate(st.error());
        // Start over, because the list read above is out of date and the version below the deleted
        // one may be an unfinished upload too.
        continue;
      }
    }
    if (!tag.empty()) {
      for (auto& v : *versions) {
        auto t = v->Tag();
        if (!t) return undoCreate(t.error());
        if (*t == tag) {
          sevlog::Error("version with tag already exists..... rejecting");
          return undoCreate(VersionAlreadyExistError(id, tag));
        }
      }
    }
    auto upload = vm->NewVersion();
    if (!upload) {
      sevlog::Error("Could not init new version: ", upload.error().text());
      // Another upload made the same directory first.
      if (disk::ErrnoOf(upload.error()) == EEXIST) return undoCreate(VersionUploadInProgressError(id));
      return undoCreate(upload.error());
    }
    versionUpload = *upload;
    Status st = versionUpload->SetTag(tag);
    if (st) {
      // Each step runs only while st is good, so the first error is the one logged, and on success
      // both list writers are open.
      auto f = versionUpload->OpenFileForWriting("images");
      if (f) ImagesFile = std::move(*f);
      else st = std::unexpected(f.error());
    }
    if (st) {
      auto f = versionUpload->OpenFileForWriting("state_files");
      if (f) StatesFile = std::move(*f);
      else st = std::unexpected(f.error());
    }
    if (!st) {
      sevlog::Error(st.error().text());
      succeeded = false;
      // newVM is reset in every round, while created also remembers a template made in an earlier
      // one.
      newVM = newVM || created;
      // The caller already holds StoreLock, a std::mutex that one thread must not lock twice, so
      // CleanUpError cannot be used here.
      CleanUpErrorLocked();
      return std::unexpected(VersionUploadError(id));
    }
    return platform::ok();
  }
}

bool VersionBuilder::Fail() {
  succeeded = false;
  return false;
}

bool VersionBuilder::WriteVmFile(const UploadedFile& file) {
  if (!succeeded) return false;
  // The store's own file names in a version directory are not VM files.
  if (auto st = storage::CheckVMFileName(file.Filename); !st) {
    sevlog::Error(st.error().text());
    return Fail();
  }
  auto w = versionUpload->OpenFileForWriting(file.Filename);
  if (!w) {
    sevlog::Error(w.error().text());
    return Fail();
  }
  if (auto n = Copy(*file.File, **w); !n) {
    sevlog::Error(n.error().text());
    return Fail();
  }
  // A writer dropped without Close discards its file, so the VM file counts as written only after
  // a successful Close.
  if (auto st = (*w)->Close(); !st) {
    sevlog::Error(st.error().text());
    return Fail();
  }
  return true;
}

bool VersionBuilder::WriteContentFile(const UploadedFile& file, dao::ImageBackend& store, storage::WriteCloser* list,
                                      std::string_view what) {
  if (!succeeded) return false;
  const std::string& name = file.Filename;
  if (auto st = storage::CheckName("file name", name); !st) {
    sevlog::Error(st.error().text());
    return Fail();
  }
  // The name is listed before any content arrives.
  if (auto w = list->Write(name + "\n"); !w) {
    sevlog::Error(w.error().text());
    return Fail();
  }
  sevlog::V(1).Info("Starting to write ", what, " ", name);
  sevlog::V(7).Info(store.BaseName(), " OpenFileForWriting ", name);
  // The store writes under a hidden name of this writer's own and puts the file in place on
  // Close: two uploads of one name never mix, and readers never see a partial file.
  auto w = store.OpenFileForWriting(name);
  if (!w) {
    sevlog::Error(w.error().text());
    return Fail();
  }
  auto n = Copy(*file.File, **w);
  if (!n) {
    sevlog::Error("Error writing ", name, ": ", n.error().text());
    return Fail();
  }
  sevlog::V(1).Info("Finished writing ", name);
  sevlog::V(1).Info(*n);
  if (*n == 0) {
    // No content: the version uses the file the store holds; dropping the writer leaves it
    // untouched. A version may not list a file that is not there.
    w->reset();
    if (!store.FileExists(name)) {
      sevlog::Error("Empty part for ", name, " which ", store.BaseName(), " does not hold");
      return Fail();
    }
    return true;
  }
  if (auto st = (*w)->Close(); !st) {
    sevlog::Error("Error renaming image file ", name, " ", st.error().text());
    return Fail();
  }
  return true;
}

bool VersionBuilder::WriteImageFile(const UploadedFile& file) {
  // The list is null before InitVersion has opened it and after CleanUp has closed it;
  // WriteContentFile uses the pointer unchecked.
  if (!succeeded || !ImagesFile) return Fail();
  return WriteContentFile(file, *ImageBackend(), ImagesFile.get(), "image");
}

bool VersionBuilder::WriteStateFile(const UploadedFile& file) {
  if (!succeeded || !StatesFile) return Fail();
  return WriteContentFile(file, *SFBackend(), StatesFile.get(), "state file");
}

void VersionBuilder::UpdateInProgress() {
  if (versionUpload) (void)versionUpload->Touch();
}

// Needs a non-null versionUpload, which Finish checks first. Both lists are closed even if the
// first close fails, and "!st && result" keeps the earlier error.
Status VersionBuilder::CleanUp() {
  Status result = platform::ok();
  if (StatesFile) {
    if (auto st = StatesFile->Close(); !st && result) result = st;
    StatesFile.reset();
  }
  if (ImagesFile) {
    if (auto st = ImagesFile->Close(); !st && result) result = st;
    ImagesFile.reset();
  }
  // Commit comes after both closes: a version committed without a complete list could lack names
  // of files it uses, and a deletion would then see those files as unreferenced.
  if (!result) return result;
  return versionUpload->Commit();
}

void VersionBuilder::CleanUpError() {
  std::lock_guard lk(StoreLock());
  CleanUpErrorLocked();
}

void VersionBuilder::CleanUpErrorLocked() {
  // Dropping an unclosed writer discards its file.
  StatesFile.reset();
  ImagesFile.reset();
  if (versionUpload) {
    if (auto st = versionUpload->Rollback(); !st) sevlog::Error(st.error().text());
  }
  // newVM is also set for a template that existed but had no versions when InitVersion looked.
  if (newVM && vm) {
    // Only a template that no other upload has begun to fill meanwhile.
    auto vs = vm->Versions();
    if (vs && vs->empty()) {
      if (auto st = VMsBackend()->Delete(vmId); !st) sevlog::Error(st.error().text());
    }
  }
}

Status VersionBuilder::Finish() {
  if (!versionUpload) return std::unexpected(VersionUploadError(vmId));
  if (succeeded) {
    // A failed commit clears succeeded and so falls into the same rollback as a failed write; the
    // caller gets VersionUploadError and the cause goes to the log.
    if (auto st = CleanUp(); !st) {
      sevlog::Error(st.error().text());
      succeeded = false;
    }
  }
  if (!succeeded) {
    CleanUpError();
    return std::unexpected(VersionUploadError(vmId));
  }
  sevlog::Info("renaming version to it's original name");
  (void)vm->SetSize(0);
  // The new version changes the template's total, so a cached size from before the commit must not
  // be kept.
  size_cacher::GetInstance().ClearCache(vmId);
  return platform::ok();
}

// ---- the pre-upload check

Result<bool> VM::HasVersionUploadInProgress(platform::Duration heartbeat) const {
  // Goes back to the store, because this record's own list holds only committed versions and
  // cannot show an upload.
  auto vm = VMsBackend()->Get(Id);
  if (!vm) return std::unexpected(vm.error());
  auto versions = (*vm)->Versions();
  if (!versions) return std::unexpected(versions.error());
  if (versions->empty()) return false;
  auto& last = versions->back();
  int n = last->Number();
  sevlog::Info("latest version: ", n, " Checking if version is uploading");
  auto up = last->IsUploading();
  if (!up) return std::unexpected(up.error());
  if (!*up) {
    sevlog::Info("latest version: ", n, " is NOT uploading");
    return false;
  }
  sevlog::Info("Version: ", n, " is marked as in upload process");
  auto t = last->LastUpdated();
  if (!t) return std::unexpected(t.error());
  // With a heartbeat of 5 s, an upload last updated at T is alive up to T + 10 s. From then until
  // T + 20 s this check lets a request pass that InitVersion, at its default interval, still
  // refuses.
  if (!platform::Time::Now().After(t->Add(platform::Duration(2 * heartbeat.ns)))) return true;
  sevlog::Info("Version: ", n,
               " is in upload process, but upload heartbeat is old so determining that it's not upoading");
  return false;
}

Result<VersionCreationResponse> CheckVersionCreationRequest(std::string_view id, std::string_view tag,
                                                            const std::vector<std::string>& stateFiles,
                                                            const std::vector<std::string>& images,
                                                            platform::Duration heartbeat) {
  // Names are checked first, so a name that is not plain ends the request before either store is
  // asked about it.
  for (const auto* names : {&stateFiles, &images}) {
    for (const auto& n : *names) {
      if (auto st = storage::CheckName("file name", n); !st) return std::unexpected(st.error());
    }
  }
  auto vm = GetVm(id);
  // An unknown template is no obstacle, since InitVersion creates it; any other error ends the
  // check.
  if (!vm && !vm.error().is(kVmNotFoundError)) return std::unexpected(vm.error());
  if (vm) {
    if (vm->isTagExists(tag)) return std::unexpected(VersionAlreadyExistError(id, tag));
    auto alive = vm->HasVersionUploadInProgress(heartbeat);
    if (!alive) return std::unexpected(alive.error());
    if (*alive) return std::unexpected(VersionUploadInProgressError(id));
  }
  VersionCreationResponse out;
  // The maps merge duplicates: images a, b, a with only a in the store give {a: true, b: false}. A
  // name answered true can be sent as an empty part, which WriteContentFile accepts while the
  // store holds the file.
  for (const auto& n : stateFiles) out.StateFiles[n] = SFBackend()->FileExists(n);
  for (const auto& n : images) out.Images[n] = ImageBackend()->FileExists(n);
  return out;
}

}  // namespace registry::registry_logic
