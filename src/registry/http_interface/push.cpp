// The pre-upload check and the upload of one new version as a multipart stream.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/gofmt/gofmt.hpp"
#include "platform/multipart/multipart.hpp"
#include "platform/reflect/reflect.hpp"
#include "registry/http_common/http_common.hpp"
#include "registry/http_interface/http_interface.hpp"
#include "registry/http_interface/internal.hpp"
#include "registry/plugins/storage/storage.hpp"
#include "registry/registry_logic/registry_logic.hpp"
#include "registry/registry_logic/version_builder.hpp"
#include "sevlog/sevlog.hpp"

namespace registry::http_interface {

namespace hc = registry::http_common;
namespace rl = registry::registry_logic;
namespace mp = platform::multipart;
using platform::reflect::CRef;

namespace {

// Used both by the pre-upload check and as the beat of a running upload.
const platform::Duration kHeartBeat(5 * platform::Duration::Second);

// The request's Content-Length as the space checks read it: absent or not a number is 0.
int64_t DeclaredLength(const Request& r) {
  std::string v = r.header.Get("Content-Length");
  if (v.empty()) return 0;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    // The bound is the largest n for which n * 10 + 9 still fits, so the next line cannot
    // overflow; a number beyond it reads as 0. "120" builds up as 1, 12, 120, while "-5" and "12a"
    // give 0.
    if (n > (INT64_MAX - 9) / 10) return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Hands the body over piece by piece as the multipart reader asks for it, so an upload is not held
// in memory whole. It captures the request by reference and must not outlive it.
mp::Source BodySource(Request& r) {
  return [&r](char* dst, size_t n) { return r.ReadBody(dst, n); };
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + v[i];
  return out;
}

// A part's content as the upload builder reads it.
class PartReader : public registry::storage::Reader {
 public:
  // Borrows the part, so it serves only while that part is being read.
  explicit PartReader(mp::Part& p) : p_(p) {}
  platform::Result<size_t> Read(char* buf, size_t n) override { return p_.Read(buf, n); }

 private:
  mp::Part& p_;
};

// Records a heartbeat every interval until stopped; stopping wakes it at once.
class HeartBeat {
 public:
  // Starts the task at once, but the first beat comes after one full interval: with 5 seconds, at
  // about 5, 10, 15.
  HeartBeat(rl::VersionBuilder& b, platform::Duration every) : b_(b) {
    auto period = std::chrono::nanoseconds(every.ns);
    thread_ = std::thread([this, period] {
      std::unique_lock<std::mutex> lock(mu_);
      while (!stop_) {
        // The predicate covers both a spurious wake-up and a stop requested before the wait began;
        // true means stop.
        if (cv_.wait_for(lock, period, [this] { return stop_; })) break;
        // The beat runs unlocked so that Stop can set its flag meanwhile. The loop condition sees
        // the flag once the lock is taken again.
        lock.unlock();
        b_.UpdateInProgress();
        lock.lock();
      }
    });
  }
  // Covers exits that skip the explicit Stop, such as an exception: destroying a thread that is
  // still joinable would end the process.
  ~HeartBeat() { Stop(); }
  // Returns once the task has ended: no heartbeat follows.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Set under the mutex so that the change cannot slip in between the task's test of the flag
      // and its sleep, which would lose the wake-up.
      stop_ = true;
    }
    cv_.notify_all();
    // The test makes a second call harmless, as when the destructor follows an explicit Stop.
    if (thread_.joinable()) thread_.join();
  }

 private:
  rl::VersionBuilder& b_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

// Reads the form, checks the file names in it, then asks the registry logic whether such a version
// may be created. No file content is stored here.
void HandleHeadPushVm(ResponseWriter& w, Request& r) {
  sevlog::Info("starting head request");
  auto id = detail::RequireId(w, r, detail::kMissingIdPush, false);
  if (!id) return;
  sevlog::Info("starting upload for ", *id);
  sevlog::V(2).Info("parsing multipart upload form");

  // Only file names and the "tag" part's content count: other contents are read through.
  auto boundary = mp::FormDataBoundary(r.header.Get("Content-Type"));
  // Starts out as an error because a value is needed before the branches below; both of them
  // replace it.
  platform::Result<mp::Form> form = std::unexpected(platform::Error());
  if (!boundary) {
    form = std::unexpected(boundary.error());
  } else {
    mp::Reader reader(BodySource(r), *boundary);
    mp::FormOptions opts;
    opts.keep = [](const std::string& name) { return name == "tag"; };
    opts.max_memory = 24576;
    form = mp::ReadForm(reader, opts);
  }
  if (!form) {
    sevlog::Error("Error parsing multipart form", form.error().text());
    hc::OutputJsonError(w, std::nullopt, 500);
    return;
  }
  std::string tag;
  std::vector<std::string> images, stateFiles;
  for (const auto& [name, files] : form->File) {
    for (const auto& f : files) {
      // If several "tag" files are sent, the last one wins.
      if (name == "tag") tag = f.Content;
      else if (name == "image_files") images.push_back(f.Filename);
      else if (name == "state_files") stateFiles.push_back(f.Filename);
    }
  }
  sevlog::Info("Head push VM ", *id, " images: ", Join(images), " state files: ", Join(stateFiles));
  // Names become store paths: a name that is not a plain name is the client's fault.
  for (const auto* names : {&images, &stateFiles}) {
    for (const auto& n : *names) {
      if (auto st = registry::storage::CheckName("file name", n); !st) {
        hc::OutputJsonError(w, st.error(), 400);
        return;
      }
    }
  }
  auto resp = rl::CheckVersionCreationRequest(*id, tag, stateFiles, images, kHeartBeat);
  if (!resp) {
    const auto& e = resp.error();
    // Each known refusal gets its own status: 404 for an unknown VM, 429 for an upload already
    // running, 400 for an existing version or a bad name.
    if (e.is(rl::kVmNotFoundError)) {
      sevlog::Error("VM not found");
      hc::OutputJsonError(w, e, 404);
    } else if (e.is(rl::kVersionAlreadyExistError)) {
      hc::OutputJsonError(w, e, 400);
    } else if (e.is(rl::kVersionUploadInProgressError)) {
      hc::OutputJsonError(w, e, 429);
    } else if (e.is(registry::storage::kInvalidNameError)) {
      hc::OutputJsonError(w, e, 400);
    } else {
      sevlog::Error(e.text());
      // An unexpected error is logged with its text, but the client gets a 500 with an empty
      // message.
      hc::OutputJsonError(w, std::nullopt, 500);
    }
    return;
  }
  sevlog::Info("Head push response VM ", *id, " images ", platform::Sprintf("%v", resp->Images), " state files: ",
               platform::Sprintf("%v", resp->StateFiles));
  hc::OutputJsonOK(w, CRef(*resp));
}

// Receives a version in a fixed order: id and free space are checked, the builder starts the
// version, the parts are streamed into it, and Finish decides whether it is committed. The reply
// waits for that outcome.
void HandlePushMulti(ResponseWriter& w, Request& r) {
  sevlog::Info("handling push vm version");
  auto id = detail::RequireId(w, r, detail::kMissingIdPush, false);
  if (!id) return;
  std::string tag = getQueryParamOrNill(r, {"tag"});

  const int64_t length = DeclaredLength(r);
  const int64_t free = rl::GetDiskInfo().free;
  sevlog::V(5).Info("free space:", platform::Sprintf("%d", free));
  // Checked before InitVersion, so a refusal leaves no started version to finish. Equal values
  // pass: 100 free is enough for a declared 100.
  if (free < length) {
    sevlog::Error("insufficient space ", platform::Sprintf("%d", free), " for ", platform::Sprintf("%d", length), " of ",
                  *id);
    hc::OutputJsonError(w, platform::Error("not enough disk space"), 507);
    return;
  }

  rl::VersionBuilder builder;
  builder.UploadHeartBeat = kHeartBeat;
  if (auto st = builder.InitVersion(*id, tag); !st) {
    const auto& e = st.error();
    // The two expected refusals are not logged, but they are answered with 400 like the rest.
    if (!e.is(rl::kVersionAlreadyExistError) && !e.is(rl::kVersionUploadInProgressError))
      sevlog::Error("Error while trying to init new version for ", *id, " ", e.text());
    hc::OutputJsonError(w, e, 400);
    return;
  }

  // From here on the upload is always finished.
  auto boundary = mp::FormDataBoundary(r.header.Get("Content-Type"));
  if (!boundary) {
    hc::OutputJsonError(w, boundary.error(), 400);
    // Has to be cleared before Finish, which ends the version that InitVersion started.
    builder.succeeded = false;
    (void)builder.Finish();
    return;
  }

  bool committed = false;
  {
    // Beats while parts are read, since one large file can take far longer than an interval.
    HeartBeat heartbeat(builder, builder.UploadHeartBeat);
    mp::Reader reader(BodySource(r), *boundary);
    for (;;) {
      auto next = reader.NextPart();
      if (!next) {
        // A stream that breaks off (or is not a well-formed form) is never committed.
        sevlog::Error("upload of ", *id, " broke off: ", next.error().text());
        builder.succeeded = false;
        break;
      }
      mp::Part* part = *next;
      // A null part is the regular end of the form, unlike the error above, and leaves succeeded
      // untouched.
      if (!part) break;
      // Parts without a field name or file name are skipped. The tag is not looked for here, as it
      // comes from the query.
      if (part->Disposition() != "form-data" || part->FormName().empty() || part->FileName().empty()) continue;
      PartReader content(*part);
      // The file refers to the reader on this stack frame, so the builder has to consume it within
      // this round.
      rl::UploadedFile file{part->FileName(), &content};
      bool ok = true;
      if (part->FormName() == "vm_files") ok = builder.WriteVmFile(file);
      else if (part->FormName() == "image_files") ok = builder.WriteImageFile(file);
      else if (part->FormName() == "state_files") ok = builder.WriteStateFile(file);
      else continue;
      // A failed write ends the loop without reading the remaining parts; Finish still runs and
      // reports the result.
      if (!ok) break;
    }
    // Stopped explicitly because the destructor would run only after Finish, and a late beat could
    // then touch a version that is already finished.
    heartbeat.Stop();
    auto st = builder.Finish();
    committed = static_cast<bool>(st);
    if (!st) sevlog::Error(st.error().text());
  }
  if (!committed) {
    // The cause was logged above; the client gets a general upload error for this id.
    hc::OutputJsonError(w, rl::VersionUploadError(*id), 500);
    return;
  }
  hc::OutputJsonOK(w);
}

}  // namespace registry::http_interface
