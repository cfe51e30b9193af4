/*
 * Decides which names may reach the stores' file paths. CheckName holds the rules shared by every
 * kind of name; CheckID applies them as they stand, and CheckVMFileName adds the names a version
 * directory uses for itself. The first rule broken ends the check, and Refuse turns it into an
 * InvalidNameError that quotes the name.
 */
#include "registry/plugins/storage/storage.hpp"

#include "platform/json/json.hpp"

namespace registry::storage {

bool IsNotFoundError(const Error& err) { return err.is(kNotFoundError); }

namespace {
Status Refuse(std::string_view what, std::string_view name, std::string_view why) {
  return platform::fail(kInvalidNameError,
                        std::string(what) + " " + platform::json::Quote(name) + " is not allowed: " + std::string(why));
}
}  // namespace

Status CheckName(std::string_view what, std::string_view name) {
  // Must stay ahead of name.front() below, which is undefined on an empty view.
  if (name.empty()) return Refuse(what, name, "empty");
  if (name.size() > 255) return Refuse(what, name, "longer than 255 bytes");
  if (name == "." || name == "..") return Refuse(what, name, "not a plain name");
  // With a signed char, bytes from 0x80 up, as in UTF-8 names, would be negative and fail the <
  // 0x20 test.
  for (unsigned char c : name) {
    if (c == '/' || c == '\\') return Refuse(what, name, "holds a path separator");
    if (c < 0x20 || c == 0x7f) return Refuse(what, name, "holds a control character");
  }
  // Names that directory listings leave out would be stored but never seen again.
  if (name.front() == '.') return Refuse(what, name, "begins with a dot");
  if (name == "size" || name.starts_with("tmpsize_")) return Refuse(what, name, "reserved");
  return platform::ok();
}

Status CheckID(std::string_view id) { return CheckName("template id", id); }

Status CheckVMFileName(std::string_view name) {
  if (auto st = CheckName("file name", name); !st) return st;
  // CheckName has already refused "size" and ".progress", so only the first three are decided
  // here.
  for (std::string_view own : {"tag", "images", "state_files", "size", ".progress"}) {
    if (name == own) return Refuse("file name", name, "reserved");
  }
  return platform::ok();
}

}  // namespace registry::storage
