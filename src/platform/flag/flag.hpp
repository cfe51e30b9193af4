// The process's options: one process-wide option set (`CommandLine`) on which every package
// registers its options; values come from the command line, the environment (KOVA_ prefix),
// the ini file and the defaults, in that order of precedence.
//
// Parsing follows Go's flag package with a tolerance of our own: unknown options and words that
// are not options are collected (GetUnknownArgs) and parsing continues.
//
// Option variables are `Cell<T>` objects: every value is replaced as a whole and may be read
// from any thread while the ini re-reader sets new values.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/errors/error.hpp"
#include "platform/gotime/gotime.hpp"
#include "platform/strconv/strconv.hpp"

namespace platform::flag {

using platform::Duration;
using platform::Result;
using platform::Status;

KOVA_ERROR_KIND(kHelpError, "ErrHelp");
// "flag: help requested": returned by Parse for -h / -help when no such option is registered.
platform::Error ErrHelp();

// A thread-safe option variable: a value replaced as a whole.
template <class T, bool = std::is_trivially_copyable_v<T>>
class Cell {
 public:
  Cell() = default;
  explicit Cell(T v) : v_(v) {}
  T Get() const { return v_.load(std::memory_order_acquire); }
  void Store(T v) { v_.store(v, std::memory_order_release); }

 private:
  std::atomic<T> v_{};
};

template <class T>
class Cell<T, false> {
 public:
  Cell() = default;
  explicit Cell(T v) : v_(std::move(v)) {}
  T Get() const {
    std::lock_guard<std::mutex> lk(mu_);
    return v_;
  }
  void Store(T v) {
    std::lock_guard<std::mutex> lk(mu_);
    v_ = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  T v_{};
};

// The value behind an option: parses and prints its text form.
class Value {
 public:
  virtual ~Value() = default;
  virtual Status Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // The stored value (Go's Getter.Get).
  virtual std::any Get() const { return String(); }
  // True for options that take no argument on the command line.
  virtual bool IsBoolFlag() const { return false; }
  // The type word of the usage text: "int", "string", ..., "" for booleans, "value" otherwise.
  virtual std::string TypeWord() const { return "value"; }
  // The text form of a new, empty value of this kind (defaults equal to it are not printed).
  virtual std::string ZeroText() const { return ""; }
};

// The parsers Go's flag package uses: base 0 integers of 64 bits, floats, booleans.
inline Result<int64_t> ParseInt(std::string_view s, int64_t* produced = nullptr) {
  return platform::strconv::ParseInt(s, 0, 64, produced);
}
inline Result<uint64_t> ParseUint(std::string_view s, uint64_t* produced = nullptr) {
  return platform::strconv::ParseUint(s, 0, 64, produced);
}
inline Result<double> ParseFloat(std::string_view s, double* produced = nullptr) {
  return platform::strconv::ParseFloat(s, produced);
}
inline Result<bool> ParseBool(std::string_view s) { return platform::strconv::ParseBool(s); }

// Value kinds bound to cells.
class BoolValue : public Value {
 public:
  explicit BoolValue(Cell<bool>* c) : c_(c) {}
  Status Set(std::string_view text) override;
  std::string String() const override { return c_->Get() ? "true" : "false"; }
  std::any Get() const override { return c_->Get(); }
  bool IsBoolFlag() const override { return true; }
  std::string TypeWord() const override { return ""; }
  std::string ZeroText() const override { return "false"; }

 private:
  Cell<bool>* c_;
};

class IntValue : public Value {
 public:
  explicit IntValue(Cell<int64_t>* c) : c_(c) {}
  Status Set(std::string_view text) override;
  std::string String() const override { return std::to_string(c_->Get()); }
  std::any Get() const override { return c_->Get(); }
  std::string TypeWord() const override { return "int"; }
  std::string ZeroText() const override { return "0"; }

 private:
  Cell<int64_t>* c_;
};

class UintValue : public Value {
 public:
  explicit UintValue(Cell<uint64_t>* c) : c_(c) {}
  Status Set(std::string_view text) override;
  std::string String() const override { return std::to_string(c_->Get()); }
  std::any Get() const override { return c_->Get(); }
  std::string TypeWord() const override { return "uint"; }
  std::string ZeroText() const override { return "0"; }

 private:
  Cell<uint64_t>* c_;
};

class StringValue : public Value {
 public:
  explicit StringValue(Cell<std::string>* c) : c_(c) {}
  Status Set(std::string_view text) override {
    c_->Store(std::string(text));
    return platform::ok();
  }
  std::string String() const override { return c_->Get(); }
  std::any Get() const override { return c_->Get(); }
  std::string TypeWord() const override { return "string"; }

 private:
  Cell<std::string>* c_;
};

class Float64Value : public Value {
 public:
  explicit Float64Value(Cell<double>* c) : c_(c) {}
  Status Set(std::string_view text) override;
  std::string String() const override;
  std::any Get() const override { return c_->Get(); }
  std::string TypeWord() const override { return "float"; }
  std::string ZeroText() const override { return "0"; }

 private:
  Cell<double>* c_;
};

class DurationValue : public Value {
 public:
  explicit DurationValue(Cell<Duration>* c) : c_(c) {}
  Status Set(std::string_view text) override;
  std::string String() const override { return c_->Get().String(); }
  std::any Get() const override { return c_->Get(); }
  std::string TypeWord() const override { return "duration"; }
  std::string ZeroText() const override { return "0s"; }

 private:
  Cell<Duration>* c_;
};

// A comma-separated list of texts.
class StringList : public Value {
 public:
  explicit StringList(Cell<std::vector<std::string>>* c) : c_(c) {}
  Status Set(std::string_view text) override;
  std::string String() const override;
  std::any Get() const override { return c_->Get(); }

 private:
  Cell<std::vector<std::string>>* c_;
};

// A value kind defined by callbacks (the levelled log's kinds use it).
class FuncValue : public Value {
 public:
  FuncValue(std::function<Status(std::string_view)> set, std::function<std::string()> str, std::string zero = "")
      : set_(std::move(set)), str_(std::move(str)), zero_(std::move(zero)) {}
  Status Set(std::string_view text) override { return set_(text); }
  std::string String() const override { return str_(); }
  std::string ZeroText() const override { return zero_; }

 private:
  std::function<Status(std::string_view)> set_;
  std::function<std::string()> str_;
  std::string zero_;
};

// One registered option.
struct Flag {
  std::string Name;
  std::string Usage;
  Value* Value_ = nullptr;  // owned by the set
  std::string DefValue;
  bool Secret = false;      // never printed in clear in log lines
  Value& value() const { return *Value_; }
};

enum ErrorHandling { ContinueOnError = 0, ExitOnError = 1, PanicOnError = 2 };

class FlagSet {
 public:
  FlagSet(std::string name, ErrorHandling errorHandling);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Prints the usage; defaults to "Usage of <name>:" and PrintDefaults.
  std::function<void()> Usage;

  void Init(std::string name, ErrorHandling errorHandling);
  std::string Name() const;
  ErrorHandling GetErrorHandling() const;
  bool Parsed() const;
  std::ostream& Output() const;
  void SetOutput(std::ostream* out);

  int NFlag() const;
  int NArg() const;
  std::vector<std::string> Args() const;
  std::string Arg(int i) const;
  std::vector<std::string> Unknown() const;

  // The registered option, or null.
  const Flag* Lookup(std::string_view name) const;
  // Sets a registered option from text and records it as set ("no such flag -%v").
  Status Set(std::string_view name, std::string_view value);
  // Sets an option's value without recording it as set (the ini reader's writes).
  Status SetValueOnly(std::string_view name, std::string_view value);
  // True when the option was set by Parse or Set.
  bool IsSet(std::string_view name) const;
  // Options set so far / all registered options, in byte-wise name order.
  void Visit(const std::function<void(const Flag&)>& fn) const;
  void VisitAll(const std::function<void(const Flag&)>& fn) const;

  // Marks an option as secret: its value is masked wherever it is logged.
  void MarkSecret(std::string_view name);
  bool IsSecret(std::string_view name) const;

  // Registration; a name registered twice is a programming error and ends the process.
  void Var(std::unique_ptr<Value> value, std::string name, std::string usage);
  void BoolVar(Cell<bool>* p, std::string name, bool value, std::string usage);
  void IntVar(Cell<int64_t>* p, std::string name, int64_t value, std::string usage);
  void Int64Var(Cell<int64_t>* p, std::string name, int64_t value, std::string usage) {
    IntVar(p, std::move(name), value, std::move(usage));
  }
  void UintVar(Cell<uint64_t>* p, std::string name, uint64_t value, std::string usage);
  void Uint64Var(Cell<uint64_t>* p, std::string name, uint64_t value, std::string usage) {
    UintVar(p, std::move(name), value, std::move(usage));
  }
  void StringVar(Cell<std::string>* p, std::string name, std::string value, std::string usage);
  void Float64Var(Cell<double>* p, std::string name, double value, std::string usage);
  void DurationVar(Cell<Duration>* p, std::string name, Duration value, std::string usage);
  void StringListVar(Cell<std::vector<std::string>>* p, std::string name, std::string value, std::string usage);
  Cell<bool>* Bool(std::string name, bool value, std::string usage);
  Cell<int64_t>* Int(std::string name, int64_t value, std::string usage);
  Cell<int64_t>* Int64(std::string name, int64_t value, std::string usage) {
    return Int(std::move(name), value, std::move(usage));
  }
  Cell<uint64_t>* Uint(std::string name, uint64_t value, std::string usage);
  Cell<uint64_t>* Uint64(std::string name, uint64_t value, std::string usage) {
    return Uint(std::move(name), value, std::move(usage));
  }
  Cell<std::string>* String(std::string name, std::string value, std::string usage);
  Cell<double>* Float64(std::string name, double value, std::string usage);
  Cell<Duration>* DurationFlag(std::string name, Duration value, std::string usage);

  // Parses arguments (without the program name). See the package comment for the tolerance.
  Status Parse(const std::vector<std::string>& arguments);

  void PrintDefaults() const;
  void defaultUsage() const;

 private:
  bool parseOne(Status& err);
  platform::Error failf(std::string text);
  template <class T>
  Cell<T>* newCell(T v);

  mutable std::mutex mu_;  // guards the maps and lists below (values guard themselves)
  std::string name_;
  ErrorHandling errorHandling_;
  bool parsed_ = false;
  std::map<std::string, std::unique_ptr<Flag>, std::less<>> formal_;
  std::map<std::string, Flag*, std::less<>> actual_;
  std::vector<std::string> unknown_;
  std::vector<std::string> args_;
  std::ostream* output_ = nullptr;
  std::vector<std::unique_ptr<Value>> values_;
  std::vector<std::shared_ptr<void>> cells_;
};

// The type word and help text of an option (a word in back quotes names the type).
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag);

// The process-wide option set, named after the program path as started.
FlagSet& CommandLine();

// Package forms on CommandLine.
// Parses the process arguments (argv[0] is skipped); an error has been printed with the usage
// and is not examined (the program entry's first parse, before most options are registered).
void Parse(int argc, char** argv);
// The same parse for the run that sees every option: a malformed value, a missing value or bad
// syntax ends the process with status 2 after the message and the usage, so that no later
// argument is silently dropped; -h/-help ends it with status 0 after the usage.
void ParseOrExit(int argc, char** argv);
std::vector<std::string> GetUnknownArgs();
// The process's arguments (Go's os.Args[1:]) as Parse or ParseOrExit last received them;
// absent before either ran. Packages that register options late parse these again.
std::optional<std::vector<std::string>> ProcessArguments();
const Flag* Lookup(std::string_view name);
Status Set(std::string_view name, std::string_view value);
void Visit(const std::function<void(const Flag&)>& fn);
void VisitAll(const std::function<void(const Flag&)>& fn);
void PrintDefaults();
// The default usage of the process set ("Usage of <program>:" and PrintDefaults); replaceable.
extern std::function<void()> UsageFunc;

Cell<bool>* Bool(std::string name, bool value, std::string usage);
Cell<std::string>* String(std::string name, std::string value, std::string usage);
Cell<Duration>* DurationFlag(std::string name, Duration value, std::string usage);
void BoolVar(Cell<bool>* p, std::string name, bool value, std::string usage);
void IntVar(Cell<int64_t>* p, std::string name, int64_t value, std::string usage);
void StringVar(Cell<std::string>* p, std::string name, std::string value, std::string usage);
void DurationVar(Cell<Duration>* p, std::string name, Duration value, std::string usage);
void Float64Var(Cell<double>* p, std::string name, double value, std::string usage);
void StringListVar(Cell<std::vector<std::string>>* p, std::string name, std::string value, std::string usage);

// The environment variable of an option: PREFIX_NAME with "-" as "_", upper case.
std::string FlagToEnv(std::string_view prefix, std::string_view name);
// Sets every option not set yet from its environment variable; warns on standard output about
// variables shadowed by the command line. Returns the last error.
Status SetFlagsFromEnv(std::string_view prefix, FlagSet& set);

}  // namespace platform::flag
