// The versioned file layout of the key stores (hand/shake keys, API keys): one directory per
// identifier under a base path, one file per written version named by the decimal Unix time
// in nanoseconds of its writing, the last-named file current. After each write the older
// versions are pruned in the background down to the two newest. Directories are made 0700 and
// files 0600 (they hold credentials' metadata); an identifier must be a single path element,
// so no name reaches outside the base path.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/error.hpp"

namespace tap::keys {

class VersionedFiles {
 public:
  // The texts that differ between the stores (each with one %s for the identifier).
  struct Texts {
    const char* missingDir;   // error level, Get of an identifier without a directory
    const char* vanished;     // info level, the directory went away while listing
    const char* pruneFailed;  // warning level, a version could not be removed
  };

  // Creates a missing base path with its parents (a failure to create it is not reported:
  // later writes fail instead); a base path that cannot be examined for another reason fails
  // with openFailed filled with the path and the error text.
  static platform::Result<std::shared_ptr<VersionedFiles>> Open(const std::string& basePath, const char* openFailed,
                                                                Texts texts);

  // The current version's text; none when nothing is stored for the identifier.
  platform::Result<std::optional<std::string>> Latest(const std::string& id);
  // Writes a new version, then prunes the older ones in the background.
  platform::Status Write(const std::string& id, const std::string& text);
  // Removes the identifier's directory with its versions; a missing one is no error.
  platform::Status Remove(const std::string& id);
  // The entries of the base directory, sorted by name.
  platform::Result<std::vector<std::string>> List();
  const std::string& BasePath() const { return base_; }

  // Waits until the pruning tasks started so far have ended (tests, orderly stops).
  void WaitPruned();

 private:
  void prune(const std::string& id);

  std::string base_;
  Texts texts_;
  std::mutex mu_;
  std::condition_variable idle_;
  int pending_ = 0;
};

}  // namespace tap::keys
