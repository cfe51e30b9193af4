// Errors are values: operations return std::expected<T, Error> (or Status when there is no
// result). An Error carries a kind that callers can test and the text that Go code would get
// from err.Error(). Kinds are open: any package declares its own with KOVA_ERROR_KIND and
// compares by identity, so adding a kind never touches this file.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

// One kind of error. Compared by address: each kind is a single inline object.
struct ErrorKind {
  std::string_view name;
};

// The kind of an error that is only a text (Go's errors.New / fmt.Errorf).
inline constexpr ErrorKind kGenericError{"error"};

// Declares a kind in a header: KOVA_ERROR_KIND(kNotFoundError, "NotFoundError");
#define KOVA_ERROR_KIND(var, text) inline constexpr ::platform::ErrorKind var{text}

class Error {
 public:
  Error() : kind_(&kGenericError) {}
  explicit Error(std::string text) : kind_(&kGenericError), text_(std::move(text)) {}
  explicit Error(const char* text) : kind_(&kGenericError), text_(text) {}
  Error(const ErrorKind& kind, std::string text) : kind_(&kind), text_(std::move(text)) {}

  // The error's text, as Go's Error() method returns it.
  const std::string& text() const { return text_; }
  const ErrorKind& kind() const { return *kind_; }
  bool is(const ErrorKind& k) const { return kind_ == &k; }

  // Optional structured payload: the record behind the error (an error record that a node
  // sent, a MultiError's parts, ...). Packages that set it document its type.
  std::shared_ptr<const void> detail() const { return detail_; }
  template <class T>
  std::shared_ptr<const T> detail_as() const { return std::static_pointer_cast<const T>(detail_); }
  Error& with_detail(std::shared_ptr<const void> d) {
    detail_ = std::move(d);
    return *this;
  }

 private:
  const ErrorKind* kind_;
  std::string text_;
  std::shared_ptr<const void> detail_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(const ErrorKind& k, std::string text) {
  return std::unexpected(Error(k, std::move(text)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

inline Status ok() { return {}; }

}  // namespace platform
