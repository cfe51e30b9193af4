/*
 * Wraps the storage layer's templates and versions, adding sizes that are computed once and
 * stored, and a cached template list. A size is first asked of storage; when none is recorded, the
 * image and state file lists are read, each file's size is looked up in its store, and the sum is
 * written back. The template list is reused as long as storage reports the same update time, and
 * Create and Delete drop it. A mutex guards that list cache.
 */
#include "registry/backend/dao/dao.hpp"

#include <set>

#include "platform/errors/try.hpp"
#include "platform/workpool/workpool.hpp"
#include "sevlog/sevlog.hpp"

namespace registry::dao {

// ---- sizes

namespace {
// The lists of one version, read on the pool.
struct Lists {
  Result<std::vector<std::string>> images = std::vector<std::string>{};
  Result<std::vector<std::string>> states = std::vector<std::string>{};
};
}  // namespace

// Adds up the distinct files of all finished versions. If one version lists images a and b and the
// next a and c, a is counted once.
Result<int64_t> VM::CalculateSize() {
  std::string id = ID();
  sevlog::V(10).Info("Calculating size for ", id);
  auto versions = vm->Versions();
  if (!versions) return std::unexpected(versions.error());
  // Each version's two lists are read on the pool while the sizes of earlier names are asked
  // here; an early end leaves the remaining reads to finish on their own.
  struct Pending {
    // Shared with the task, which may still be writing into it after this function has returned
    // early with an error.
    std::shared_ptr<Lists> lists;
    std::shared_ptr<platform::workpool::Task> task;
  };
  std::vector<Pending> pending;
  for (auto& v : *versions) {
    // An upload in progress has no readable lists yet and is not part of the template.
    auto up = v->IsUploading();
    if (!up) return std::unexpected(up.error());
    if (*up) continue;
    auto lists = std::make_shared<Lists>();
    auto task = platform::workpool::Start([lists, v] {
      lists->images = v->GetImages();
      lists->states = v->GetStateFiles();
    });
    pending.push_back({lists, task});
  }
  // One set per store, because the same name in both stores means two separate files.
  std::set<std::string> seenImages, seenStates;
  int64_t sum = 0;
  auto add = [&](const std::vector<std::string>& names, std::set<std::string>& seen, storage::ImageBackend& store,
                 std::string_view which) -> Status {
    for (const auto& name : names) {
      // The name is recorded before its size is asked, so a file missing from the store is looked
      // up and logged once, however many versions list it.
      if (name.empty() || !seen.insert(name).second) continue;
      auto size = store.GetFileSize(name);
      if (!size) {
        if (storage::IsNotFoundError(size.error())) {
          sevlog::Info("Skipping ", name, " becuase it was not found in ", which, " backend");
          continue;
        }
        return std::unexpected(size.error());
      }
      sum += *size;
    }
    return platform::ok();
  };
  for (auto& p : pending) {
    // The task fills the lists without a lock; they may be read only after this wait.
    p.task->Wait();
    if (!p.lists->images) return std::unexpected(p.lists->images.error());
    if (!p.lists->states) return std::unexpected(p.lists->states.error());
    KOVA_TRY(add(*p.lists->images, seenImages, *imgBackend, "img"));
    KOVA_TRY(add(*p.lists->states, seenStates, *sfBackend, "sf"));
  }
  return sum;
}

Result<int64_t> VM::Size() {
  std::string id = ID();
  sevlog::V(10).Info("Trying to get size from cache ", id);
  auto cached = vm->Size();
  // A failed read and a stored value below 1 both lead to a new calculation, so a template whose
  // files add up to 0 is calculated on every call.
  if (cached && *cached >= 1) {
    sevlog::V(10).Info("Cached size for ", id, " is ", *cached);
    return *cached;
  }
  auto size = CalculateSize();
  if (!size) {
    sevlog::Error("Could not calculate size for VM ", id, " : ", size.error().text());
    return std::unexpected(size.error());
  }
  sevlog::V(10).Info("Writing size ", *size, " for vm ", id);
  // A size that cannot be stored fails the call, although the value is known.
  KOVA_TRY(vm->SetSize(*size));
  return *size;
}

// Adds every listed name without looking for repeats. Two versions sharing a 5-byte image each
// count those 5 bytes, while VM::CalculateSize counts them once for both.
Result<int64_t> Version::GetSize() {
  std::string id = vm->ID();
  int n = Number();
  sevlog::V(5).Info("Getting cached size for ", id, " version ", n);
  auto cached = version->GetSize();
  if (cached && *cached > 0) return *cached;
  sevlog::V(5).Info("Calculating size for ", id, " version ", n);
  auto compute = [&]() -> Result<int64_t> {
    int64_t sum = 0;
    struct Part {
      Result<std::vector<std::string>> names;
      storage::ImageBackend* store;
    };
    // Pairs each list with the store that holds its files. Both lists are read before either error
    // is examined.
    Part parts[] = {{version->GetImages(), vm->imgBackend.get()}, {version->GetStateFiles(), vm->sfBackend.get()}};
    for (auto& p : parts) {
      if (!p.names) return std::unexpected(p.names.error());
      for (const auto& name : *p.names) {
        if (name.empty()) continue;
        auto size = p.store->GetFileSize(name);
        if (!size) {
          // A listed file that its store no longer has counts as 0; any other error gives up the
          // sum, so no partial size is stored.
          if (storage::IsNotFoundError(size.error())) continue;
          return std::unexpected(size.error());
        }
        sum += *size;
      }
    }
    return sum;
  };
  auto size = compute();
  if (!size) {
    sevlog::Error(id, " version ", n, " ", size.error().text());
    return std::unexpected(size.error());
  }
  sevlog::V(5).Info("Writing size to file ", id, " version ", n);
  if (auto st = version->SetSize(*size); !st) {
    sevlog::Error(id, " version ", n, " ", st.error().text());
    return std::unexpected(st.error());
  }
  return *size;
}

// ---- VM

std::shared_ptr<Version> VM::GetVersionByNumber(int number) {
  // The version reaches the stores and the ID through its parent. shared_from_this requires the VM
  // to be owned by a shared_ptr already.
  return std::make_shared<Version>(shared_from_this(), vm->GetVersionByNumber(number));
}

Result<std::vector<std::shared_ptr<Version>>> VM::Versions() {
  auto vs = vm->Versions();
  if (!vs) return std::unexpected(vs.error());
  std::vector<std::shared_ptr<Version>> out;
  out.reserve(vs->size());
  for (auto& v : *vs) out.push_back(std::make_shared<Version>(shared_from_this(), v));
  return out;
}

// ---- VMBackend

Result<std::vector<std::shared_ptr<VM>>> VMBackend::List() {
  // Held during the storage listing too, so calls arriving together wait and can then use the
  // fresh cache instead of each listing again.
  std::lock_guard lk(mu_);
  // Read before the listing: a change made meanwhile leaves the older time in the cache, and the
  // next call sees a difference and lists again. Read afterwards, it could hide that change.
  platform::Time updated = vms->LastUpdated();
  if (cacheManager_.Updated && *cacheManager_.Updated == updated) {
    sevlog::Info("Returning list from cache");
    std::vector<std::shared_ptr<VM>> out;
    for (auto& [id, c] : cacheManager_.CachedVMs) out.push_back(c.vm);
    return out;
  }
  auto list = vms->List();
  if (!list) return std::unexpected(list.error());
  VMCacheManager fresh;
  std::vector<std::shared_ptr<VM>> out;
  for (auto& v : *list) {
    auto w = Wrap(v);
    fresh.CachedVMs[v->ID()] = VMCache{w, v->LastUpdated()};
    out.push_back(std::move(w));
  }
  fresh.Updated = updated;
  // Replaced only once the new list is complete; a failed listing returns earlier and leaves the
  // old cache as it was.
  cacheManager_ = std::move(fresh);
  return out;
}

Result<std::shared_ptr<VM>> VMBackend::Get(std::string_view id) {
  auto v = vms->Get(id);
  if (!v) {
    sevlog::Info("Error while getting VM: ", v.error().text());
    return std::unexpected(v.error());
  }
  // Goes past the list cache, so the result is a new wrapper and not the object that List handed
  // out.
  return Wrap(*v);
}

Result<std::shared_ptr<VM>> VMBackend::Create(std::string_view id) {
  auto v = vms->Create(id);
  if (!v) return std::unexpected(v.error());
  {
    // Two changes within one tick of the directory's time stamp look alike: this process's
    // own changes always drop the cache.
    std::lock_guard lk(mu_);
    cacheManager_ = VMCacheManager{};
  }
  return Wrap(*v);
}

Status VMBackend::Delete(std::string_view id) {
  auto st = vms->Delete(id);
  std::lock_guard lk(mu_);
  // Dropped even when the delete failed; the cost is at most one more listing.
  cacheManager_ = VMCacheManager{};
  return st;
}

Backend MakeBackend(std::shared_ptr<storage::VMBackend> vms, std::shared_ptr<storage::ImageBackend> img,
                    std::shared_ptr<storage::ImageBackend> sf) {
  Backend b;
  // img and sf are copied, not moved, because the wrappers below use the same stores as the
  // templates do.
  b.VMs = std::make_shared<VMBackend>(std::move(vms), img, sf);
  b.Images = std::make_shared<ImageBackend>(img);
  b.StateFiles = std::make_shared<ImageBackend>(sf);
  return b;
}

}  // namespace registry::dao
