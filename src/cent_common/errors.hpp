// Error records: errors that carry a message and travel inside node answers (and, written as
// JSON, inside the save-image status). They stand in fields of Go's `error` interface type
// (std::shared_ptr<GoError>) and convert to and from platform::Error, whose kind tells them
// apart and whose detail carries the record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/error.hpp"
#include "platform/reflect/reflect.hpp"

namespace cent_common {

KOVA_ERROR_KIND(kAgentError, "AgentError");
KOVA_ERROR_KIND(kScriptError, "ScriptError");
KOVA_ERROR_KIND(kWrapperError, "WrapperError");
KOVA_ERROR_KIND(kBaseError, "BaseError");
KOVA_ERROR_KIND(kWrongStateError, "WrongStateError");
KOVA_ERROR_KIND(kConfigurationError, "ConfigurationError");
KOVA_ERROR_KIND(kTemplateMissingError, "TemplateMissingError");

// Go's `error` interface: a dynamic record with a text.
class GoError : public platform::reflect::Dynamic {
 public:
  static constexpr std::string_view kInterfaceName = "error";
  // The error's text.
  virtual std::string Error() const = 0;
  // The platform::Error kind that stands for this record.
  virtual const platform::ErrorKind& Kind() const = 0;
  virtual std::shared_ptr<GoError> Clone() const = 0;
};

// Note on embedding: ScriptError embeds AgentError and WrongStateError embeds BaseError, which
// C++ expresses by inheritance. A dynamic_cast to AgentError therefore also matches a
// ScriptError; test the exact record with Kind() or dynamic_type().

struct AgentError : GoError {
  KOVA_DYNAMIC(AgentError)
  std::string Message;
  int64_t Code = 0;

  AgentError() = default;
  explicit AgentError(std::string message, int64_t code = 0) : Message(std::move(message)), Code(code) {}
  std::string Error() const override { return Message; }
  const platform::ErrorKind& Kind() const override { return kAgentError; }
  std::shared_ptr<GoError> Clone() const override { return std::make_shared<AgentError>(*this); }
};

struct ScriptError : AgentError {
  KOVA_DYNAMIC(ScriptError)
  ScriptError() = default;
  explicit ScriptError(std::string message, int64_t code = 0) : AgentError(std::move(message), code) {}
  const platform::ErrorKind& Kind() const override { return kScriptError; }
  std::shared_ptr<GoError> Clone() const override { return std::make_shared<ScriptError>(*this); }
};

struct WrapperError : GoError {
  KOVA_DYNAMIC(WrapperError)
  std::string Message;
  std::string Type;

  WrapperError() = default;
  WrapperError(std::string message, std::string type) : Message(std::move(message)), Type(std::move(type)) {}
  // "%v (%v)"
  std::string Error() const override { return Message + " (" + Type + ")"; }
  const platform::ErrorKind& Kind() const override { return kWrapperError; }
  std::shared_ptr<GoError> Clone() const override { return std::make_shared<WrapperError>(*this); }
};

struct BaseError : GoError {
  KOVA_DYNAMIC(BaseError)
  std::string Message;

  BaseError() = default;
  explicit BaseError(std::string message) : Message(std::move(message)) {}
  std::string Error() const override { return Message; }
  const platform::ErrorKind& Kind() const override { return kBaseError; }
  std::shared_ptr<GoError> Clone() const override { return std::make_shared<BaseError>(*this); }
};

struct WrongStateError : BaseError {
  KOVA_DYNAMIC(WrongStateError)
  WrongStateError() = default;
  explicit WrongStateError(std::string message) : BaseError(std::move(message)) {}
  const platform::ErrorKind& Kind() const override { return kWrongStateError; }
  std::shared_ptr<GoError> Clone() const override { return std::make_shared<WrongStateError>(*this); }
};

struct ConfigurationError : GoError {
  KOVA_DYNAMIC(ConfigurationError)
  std::string Message;

  ConfigurationError() = default;
  explicit ConfigurationError(std::string message) : Message(std::move(message)) {}
  std::string Error() const override { return Message; }
  const platform::ErrorKind& Kind() const override { return kConfigurationError; }
  std::shared_ptr<GoError> Clone() const override { return std::make_shared<ConfigurationError>(*this); }
};

struct TemplateMissingError : GoError {
  KOVA_DYNAMIC(TemplateMissingError)
  std::string TemplateRequested;

  TemplateMissingError() = default;
  explicit TemplateMissingError(std::string t) : TemplateRequested(std::move(t)) {}
  // "template %s was not found"
  std::string Error() const override { return "template " + TemplateRequested + " was not found"; }
  const platform::ErrorKind& Kind() const override { return kTemplateMissingError; }
  std::shared_ptr<GoError> Clone() const override { return std::make_shared<TemplateMissingError>(*this); }
};

// An error that is only a text (Go's errors.New): it has no public fields, so it is written
// as {} in JSON. Its kind is the platform::Error kind it was made from.
struct TextError : GoError {
  KOVA_DYNAMIC(TextError)
  std::string text;
  const platform::ErrorKind* kind = &platform::kGenericError;

  TextError() = default;
  explicit TextError(std::string t, const platform::ErrorKind& k = platform::kGenericError)
      : text(std::move(t)), kind(&k) {}
  std::string Error() const override { return text; }
  const platform::ErrorKind& Kind() const override { return *kind; }
  std::shared_ptr<GoError> Clone() const override { return std::make_shared<TextError>(*this); }
};

// A record as a platform::Error: its kind, its text, and the record (a copy) as detail.
// A null record gives the generic error with an empty text.
platform::Error ToError(const GoError& e);
platform::Error ToError(const std::shared_ptr<GoError>& e);
// Back: the record an error carries (a copy), or a TextError with its text and kind.
std::shared_ptr<GoError> FromError(const platform::Error& e);
// The record carried by an error made by ToError, without copying; null for other errors.
const GoError* ErrorRecord(const platform::Error& e);

// The text of an error value, "" for none (what "%v" of a nil error would not print either).
inline std::string ErrorText(const std::shared_ptr<GoError>& e) { return e ? e->Error() : std::string(); }

}  // namespace cent_common

KOVA_DECLARE_TYPE(cent_common::AgentError);
KOVA_DECLARE_TYPE(cent_common::ScriptError);
KOVA_DECLARE_TYPE(cent_common::WrapperError);
KOVA_DECLARE_TYPE(cent_common::BaseError);
KOVA_DECLARE_TYPE(cent_common::WrongStateError);
KOVA_DECLARE_TYPE(cent_common::ConfigurationError);
KOVA_DECLARE_TYPE(cent_common::TemplateMissingError);
KOVA_DECLARE_TYPE(cent_common::TextError);
