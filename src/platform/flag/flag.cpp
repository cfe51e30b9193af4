/*
 * Parses Go-style command-line flags into typed cells. Registration goes through Var, which keeps
 * a Value adapter over a Cell; parsing, Set and environment variables write through that adapter,
 * and the program reads the cell. actual_ records which flags were given a value, and that record
 * lets the command line win over SetFlagsFromEnv, so the latter has to run after Parse. mu_ guards
 * the maps and argument lists but is released before values are set or callbacks run, because a
 * callback may call back into the set. Free functions such as Bool and Lookup forward to one
 * process-wide set.
 */
#include "platform/flag/flag.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>

#include "platform/gofmt/gofmt.hpp"

extern char** environ;

namespace platform::flag {

platform::Error ErrHelp() { return platform::Error(kHelpError, "flag: help requested"); }

namespace {
// The value kinds report Go flag's own short texts.
platform::Error NumErr(const platform::Error& e) {
  if (e.is(platform::strconv::kRangeError)) return platform::Error("value out of range");
  return platform::Error("parse error");
}
}  // namespace

Status BoolValue::Set(std::string_view text) {
  auto r = ParseBool(text);
  // The cell is written before the result is checked, so text that does not parse leaves false
  // behind, not the previous value.
  c_->Store(r.value_or(false));
  if (!r) return std::unexpected(platform::Error("parse error"));
  return platform::ok();
}

Status IntValue::Set(std::string_view text) {
  int64_t produced = 0;
  auto r = ParseInt(text, &produced);
  // Stored even on failure: the cell then holds whatever ParseInt left in produced, which starts
  // at 0. A caller that gets an error must not expect the old value to be still there.
  c_->Store(produced);
  if (!r) return std::unexpected(NumErr(r.error()));
  return platform::ok();
}

Status UintValue::Set(std::string_view text) {
  uint64_t produced = 0;
  auto r = ParseUint(text, &produced);
  c_->Store(produced);
  if (!r) return std::unexpected(NumErr(r.error()));
  return platform::ok();
}

Status Float64Value::Set(std::string_view text) {
  double produced = 0;
  auto r = ParseFloat(text, &produced);
  c_->Store(produced);
  if (!r) return std::unexpected(NumErr(r.error()));
  return platform::ok();
}

std::string Float64Value::String() const { return platform::Sprintf("%v", c_->Get()); }

Status DurationValue::Set(std::string_view text) {
  auto r = platform::ParseDuration(text);
  // Bad text resets the cell to a zero duration as well as returning an error.
  c_->Store(r.value_or(Duration(0)));
  if (!r) return std::unexpected(platform::Error("parse error"));
  return platform::ok();
}

namespace {
// Empty text gives an empty list, not a list with one empty item. Otherwise there is one item more
// than there are commas, and empty items are kept: "a,,b" gives "a", "", "b", and "a," gives "a",
// "".
std::vector<std::string> SplitComma(std::string_view text, bool trim) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string_view item = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (trim) {
      while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front()))) item.remove_prefix(1);
      while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back()))) item.remove_suffix(1);
    }
    out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}
}  // namespace

Status StringList::Set(std::string_view text) {
  // No trimming here, unlike for the default in StringListVar: setting "a, b" stores "a" and " b"
  // with its space.
  c_->Store(SplitComma(text, false));
  return platform::ok();
}

std::string StringList::String() const {
  std::string out;
  auto v = c_->Get();
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ",";
    out += v[i];
  }
  return out;
}

// ---- FlagSet ----

FlagSet::FlagSet(std::string name, ErrorHandling errorHandling)
    : name_(std::move(name)), errorHandling_(errorHandling) {
  // The handler captures this, so it must not be called after the set is gone. Callers may replace
  // it or clear it; failf and the help branch test it before the call.
  Usage = [this] { defaultUsage(); };
}

void FlagSet::Init(std::string name, ErrorHandling errorHandling) {
  std::lock_guard<std::mutex> lk(mu_);
  name_ = std::move(name);
  errorHandling_ = errorHandling;
}

std::string FlagSet::Name() const {
  std::lock_guard<std::mutex> lk(mu_);
  return name_;
}
ErrorHandling FlagSet::GetErrorHandling() const { return errorHandling_; }
bool FlagSet::Parsed() const {
  std::lock_guard<std::mutex> lk(mu_);
  return parsed_;
}
std::ostream& FlagSet::Output() const { return output_ ? *output_ : std::cerr; }
// The set keeps only the pointer, so the stream has to outlive its use here. Null switches back to
// std::cerr.
void FlagSet::SetOutput(std::ostream* out) { output_ = out; }

int FlagSet::NFlag() const {
  std::lock_guard<std::mutex> lk(mu_);
  return int(actual_.size());
}
// Parsing consumes args_ from the front, so after a successful Parse only the words behind "--"
// are left. With a boolean flag v, "-v a -- b c" gives 2, and "a" is found in Unknown instead.
int FlagSet::NArg() const {
  std::lock_guard<std::mutex> lk(mu_);
  return int(args_.size());
}
std::vector<std::string> FlagSet::Args() const {
  std::lock_guard<std::mutex> lk(mu_);
  return args_;
}
std::string FlagSet::Arg(int i) const {
  std::lock_guard<std::mutex> lk(mu_);
  if (i < 0 || size_t(i) >= args_.size()) return "";
  return args_[size_t(i)];
}
// Mixes two kinds of leftovers in command-line order: words that are not flags, as typed, and
// names of unregistered flags without their dashes or "=value".
std::vector<std::string> FlagSet::Unknown() const {
  std::lock_guard<std::mutex> lk(mu_);
  return unknown_;
}

// The pointer stays usable after the lock is released because the Flag is a heap object owned by
// formal_, and nothing here removes entries from that map.
const Flag* FlagSet::Lookup(std::string_view name) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : it->second.get();
}

Status FlagSet::Set(std::string_view name, std::string_view value) {
  Flag* f = nullptr;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = formal_.find(name);
    if (it == formal_.end()) return std::unexpected(platform::Error(platform::Sprintf("no such flag -%v", name)));
    f = it->second.get();
  }
  // Runs without mu_, which guards the set's own tables and not the value. When the text is
  // refused, the early return leaves the flag out of actual_, so it does not count as set even
  // though its cell may have changed.
  auto st = f->Value_->Set(value);
  if (!st) return st;
  std::lock_guard<std::mutex> lk(mu_);
  actual_[f->Name] = f;
  return platform::ok();
}

// Changes the value without touching actual_: IsSet, NFlag and Visit go on as if the flag had not
// been given, and SetFlagsFromEnv may still override it.
Status FlagSet::SetValueOnly(std::string_view name, std::string_view value) {
  const Flag* f = Lookup(name);
  if (!f) return std::unexpected(platform::Error(platform::Sprintf("no such flag -%v", name)));
  return f->Value_->Set(value);
}

bool FlagSet::IsSet(std::string_view name) const {
  std::lock_guard<std::mutex> lk(mu_);
  return actual_.find(name) != actual_.end();
}

// The pointers are copied under the lock and fn runs after it is released, so fn may call methods
// that lock mu_ themselves. Flags that fn sets during the visit are not added to this round.
void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  std::vector<const Flag*> list;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& [n, f] : actual_) list.push_back(f);
  }
  for (const Flag* f : list) fn(*f);
}

// Uses the same copy-then-call order as Visit. SetFlagsFromEnv depends on it, since its callback
// calls Set, which locks the non-recursive mu_ and would deadlock if it were still held.
void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  std::vector<const Flag*> list;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& [n, f] : formal_) list.push_back(f.get());
  }
  for (const Flag* f : list) fn(*f);
}

// An unregistered name is silently ignored, so a flag has to be registered before it is marked.
void FlagSet::MarkSecret(std::string_view name) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = formal_.find(name);
  if (it != formal_.end()) it->second->Secret = true;
}

bool FlagSet::IsSecret(std::string_view name) const {
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = formal_.find(name);
    if (it != formal_.end() && it->second->Secret) return true;
  }
  // Names that hold credentials are masked even when their owner forgot to mark them.
  std::string lower(name);
  // The words below are lower case, so the name is lowered before the search. They match anywhere
  // in it: "Auth-Token-File" counts as secret, and so does a matching name that was never
  // registered.
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (const char* w : {"password", "passwd", "keypass", "token", "secret", "api-key-string"})
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

void FlagSet::Var(std::unique_ptr<Value> value, std::string name, std::string usage) {
  auto f = std::make_unique<Flag>();
  f->Name = name;
  f->Usage = std::move(usage);
  f->Value_ = value.get();
  // The default text is read back from the value, so the cell must already hold its default when
  // Var is called. The typed XxxVar methods store it first for this reason.
  f->DefValue = value->String();
  std::unique_lock<std::mutex> lk(mu_);
  // Registering a name twice ends the process instead of replacing the first flag, whose pointers
  // may already be in use.
  if (formal_.count(name)) {
    std::string msg = name_.empty() ? platform::Sprintf("flag redefined: %s", name)
                                    : platform::Sprintf("%s flag redefined: %s", name_, name);
    lk.unlock();
    Output() << msg << std::endl;
    std::fprintf(stderr, "panic: %s\n", msg.c_str());
    std::abort();
  }
  // values_ takes ownership of the adapter while the flag keeps the raw pointer. Moving the
  // unique_ptr does not move the object, so Value_ stays valid.
  values_.push_back(std::move(value));
  formal_.emplace(std::move(name), std::move(f));
}

template <class T>
Cell<T>* FlagSet::newCell(T v) {
  auto c = std::make_shared<Cell<T>>(std::move(v));
  Cell<T>* p = c.get();
  std::lock_guard<std::mutex> lk(mu_);
  // The set owns the cell and callers get a raw pointer. Each cell is its own heap object, so
  // growth of cells_ does not move it, and the pointer is good for as long as the set lives.
  cells_.push_back(std::move(c));
  return p;
}

void FlagSet::BoolVar(Cell<bool>* p, std::string name, bool value, std::string usage) {
  p->Store(value);
  Var(std::make_unique<BoolValue>(p), std::move(name), std::move(usage));
}
void FlagSet::IntVar(Cell<int64_t>* p, std::string name, int64_t value, std::string usage) {
  p->Store(value);
  Var(std::make_unique<IntValue>(p), std::move(name), std::move(usage));
}
void FlagSet::UintVar(Cell<uint64_t>* p, std::string name, uint64_t value, std::string usage) {
  p->Store(value);
  Var(std::make_unique<UintValue>(p), std::move(name), std::move(usage));
}
void FlagSet::StringVar(Cell<std::string>* p, std::string name, std::string value, std::string usage) {
  p->Store(std::move(value));
  Var(std::make_unique<StringValue>(p), std::move(name), std::move(usage));
}
void FlagSet::Float64Var(Cell<double>* p, std::string name, double value, std::string usage) {
  p->Store(value);
  Var(std::make_unique<Float64Value>(p), std::move(name), std::move(usage));
}
void FlagSet::DurationVar(Cell<Duration>* p, std::string name, Duration value, std::string usage) {
  p->Store(value);
  Var(std::make_unique<DurationValue>(p), std::move(name), std::move(usage));
}
void FlagSet::StringListVar(Cell<std::vector<std::string>>* p, std::string name, std::string value,
                            std::string usage) {
  // The default may be written with spaces after the commas: "a, b" is stored as "a" and "b", and
  // DefValue then shows "a,b".
  p->Store(SplitComma(value, true));
  Var(std::make_unique<StringList>(p), std::move(name), std::move(usage));
}
Cell<bool>* FlagSet::Bool(std::string name, bool value, std::string usage) {
  auto* c = newCell<bool>(value);
  BoolVar(c, std::move(name), value, std::move(usage));
  return c;
}
Cell<int64_t>* FlagSet::Int(std::string name, int64_t value, std::string usage) {
  auto* c = newCell<int64_t>(value);
  IntVar(c, std::move(name), value, std::move(usage));
  return c;
}
Cell<uint64_t>* FlagSet::Uint(std::string name, uint64_t value, std::string usage) {
  auto* c = newCell<uint64_t>(value);
  UintVar(c, std::move(name), value, std::move(usage));
  return c;
}
Cell<std::string>* FlagSet::String(std::string name, std::string value, std::string usage) {
  // value is copied into the new cell because StringVar still needs it on the next line, where it
  // is stored again and can be moved.
  auto* c = newCell<std::string>(value);
  StringVar(c, std::move(name), std::move(value), std::move(usage));
  return c;
}
Cell<double>* FlagSet::Float64(std::string name, double value, std::string usage) {
  auto* c = newCell<double>(value);
  Float64Var(c, std::move(name), value, std::move(usage));
  return c;
}
Cell<Duration>* FlagSet::DurationFlag(std::string name, Duration value, std::string usage) {
  auto* c = newCell<Duration>(value);
  DurationVar(c, std::move(name), value, std::move(usage));
  return c;
}

// Prints the message and then the usage before returning the error, so callers up the chain can
// exit or go on without printing it again.
platform::Error FlagSet::failf(std::string text) {
  Output() << text << "\n";
  Output().flush();
  if (Usage) Usage();
  return platform::Error(std::move(text));
}

// One argument; returns true when an argument was consumed and parsing goes on.
bool FlagSet::parseOne(Status& err) {
  std::string s;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (args_.empty()) return false;
    s = args_.front();
    // A word without a leading dash, a lone "-" or an empty argument does not stop parsing. It is
    // set aside in unknown_ and later flags are still read: in "run -v", run is recorded and -v is
    // parsed next.
    if (s.size() < 2 || s[0] != '-') {
      unknown_.push_back(s);
      args_.erase(args_.begin());
      return true;
    }
  }
  size_t numMinuses = 1;
  if (s[1] == '-') {
    numMinuses++;
    // A bare "--" is dropped and ends parsing without an error; what follows stays in args_ for
    // Args.
    if (s.size() == 2) {
      std::lock_guard<std::mutex> lk(mu_);
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(numMinuses);
  // Refuses forms such as "---x" and "-=x". The argument has not been removed yet, so after this
  // error it is still the first one in args_.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    err = std::unexpected(failf(platform::Sprintf("bad flag syntax: %s", s)));
    return false;
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    args_.erase(args_.begin());
  }
  bool hasValue = false;
  std::string value;
  // Starts at 1 because the first character is already known not to be "=". Only the first "="
  // splits: "-a=b=c" gives name a and value "b=c". "-a=" counts as having a value, the empty one,
  // so it does not take the next argument.
  for (size_t i = 1; i < name.size(); i++) {
    if (name[i] == '=') {
      value = name.substr(i + 1);
      hasValue = true;
      name.resize(i);
      break;
    }
  }
  Flag* flag = nullptr;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = formal_.find(name);
    if (it != formal_.end()) flag = it->second.get();
  }
  if (!flag) {
    // Reached only when no flag of that name is registered, so a program can define its own -h or
    // -help. Help prints the usage without an error message and is told apart by kHelpError.
    if (name == "help" || name == "h") {
      if (Usage) Usage();
      err = std::unexpected(ErrHelp());
      return false;
    }
    std::lock_guard<std::mutex> lk(mu_);
    // An unregistered flag is recorded, not refused. Whether it takes a value is unknown, so in
    // "-x 1" the 1 is handled as the next argument and lands in unknown_ too.
    unknown_.push_back(name);
    return true;
  }
  // A boolean flag never takes the next argument, since "-v file" would be ambiguous. Turning one
  // off needs "-v=false"; "-v false" sets it to true and puts false in unknown_.
  if (flag->Value_->IsBoolFlag()) {
    if (hasValue) {
      if (auto st = flag->Value_->Set(value); !st) {
        err = std::unexpected(
            failf(platform::Sprintf("invalid boolean value %q for -%s: %v", value, name, st.error())));
        return false;
      }
    } else {
      if (auto st = flag->Value_->Set("true"); !st) {
        err = std::unexpected(failf(platform::Sprintf("invalid boolean flag %s: %v", name, st.error())));
        return false;
      }
    }
  } else {
    if (!hasValue) {
      std::lock_guard<std::mutex> lk(mu_);
      // The next argument is taken whatever it looks like, so "-n -5" passes "-5" to n, and "-n
      // -v" uses up -v as the value.
      if (!args_.empty()) {
        hasValue = true;
        value = args_.front();
        args_.erase(args_.begin());
      }
    }
    if (!hasValue) {
      err = std::unexpected(failf(platform::Sprintf("flag needs an argument: -%s", name)));
      return false;
    }
    if (auto st = flag->Value_->Set(value); !st) {
      err = std::unexpected(
          failf(platform::Sprintf("invalid value %q for flag -%s: %v", value, name, st.error())));
      return false;
    }
  }
  std::lock_guard<std::mutex> lk(mu_);
  // Only an accepted value marks the flag as set. A repeated flag gets here again, and its last
  // value stays in the cell.
  actual_[flag->Name] = flag;
  return true;
}

// Each call replaces the arguments and clears unknown_, but actual_ and the cell values carry over
// from earlier calls. parsed_ becomes true before any work is done, so Parsed says that parsing
// was tried, not that it succeeded.
Status FlagSet::Parse(const std::vector<std::string>& arguments) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    parsed_ = true;
    unknown_.clear();
    args_ = arguments;
  }
  Status err;
  while (parseOne(err)) {
  }
  // A Status is true on success, and err stays in its default success state unless parseOne
  // assigns a failure.
  if (err) return platform::ok();
  switch (errorHandling_) {
    case ContinueOnError: return err;
    case ExitOnError:
      // A help request is a normal exit with code 0, while a bad command line exits with 2.
      // ParseOrExit uses the same codes.
      if (err.error().is(kHelpError)) std::exit(0);
      std::exit(2);
    case PanicOnError:
      std::fprintf(stderr, "panic: %s\n", err.error().text().c_str());
      std::abort();
  }
  return err;
}

// A part of the usage between backquotes names the flag's argument and stays in the text without
// the quotes: "read `path` first" gives path and "read path first". Without a closed pair the name
// is the value's type word.
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag) {
  std::string usage = flag.Usage;
  size_t i = usage.find('`');
  if (i != std::string::npos) {
    size_t j = usage.find('`', i + 1);
    if (j != std::string::npos) {
      std::string name = usage.substr(i + 1, j - i - 1);
      usage = usage.substr(0, i) + name + usage.substr(j + 1);
      return {name, usage};
    }
  }
  return {flag.Value_->TypeWord(), usage};
}

void FlagSet::PrintDefaults() const {
  std::ostream& out = Output();
  VisitAll([&](const Flag& f) {
    std::string b = "\n-" + f.Name;
    auto [name, usage] = UnquoteUsage(f);
    if (!name.empty()) b += " " + name;
    // The leading newline counts towards the 40 characters, so a padded flag has its usage start
    // after 39 columns. For "\n-port int", 10 characters long, 30 spaces are added.
    if (b.size() < 40) b.append(40 - b.size(), ' ');
    for (char c : usage) {
      if (c == '\n')
        b += "\n    \t";
      else
        b.push_back(c);
    }
    const std::string& d = f.DefValue;
    // Defaults that amount to no value are left out of the listing, including the type's own zero
    // text.
    bool zero = d.empty() || d == "0" || d == "false" || d == f.Value_->ZeroText();
    if (!zero) b += platform::Sprintf(" (default: \"%v\")", d);
    out << b << "\n";
  });
  out.flush();
  std::fputs("\n", stdout);
  std::fflush(stdout);
}

void FlagSet::defaultUsage() const {
  std::string n = Name();
  if (n.empty())
    Output() << "Usage:\n";
  else
    Output() << platform::Sprintf("Usage of %s:\n", n);
  PrintDefaults();
}

// ---- the process set ----

std::function<void()> UsageFunc = [] {
  // Uses CommandLine when called, not when this variable is initialised, so the process set need
  // not exist at that point.
  FlagSet& cl = CommandLine();
  cl.Output() << platform::Sprintf("Usage of %s:\n", std::string(program_invocation_name ? program_invocation_name : ""));
  cl.PrintDefaults();
};

FlagSet& CommandLine() {
  // Created on first use, so flags can be registered from static initialisers in any order. It is
  // never deleted, which keeps flags and their cells readable during static destruction.
  static FlagSet* set = [] {
    auto* s = new FlagSet(program_invocation_name ? program_invocation_name : "", ContinueOnError);
    // Wrapped in a lambda so that UsageFunc is looked up at each call, and a program that assigns
    // its own function later still gets it used.
    s->Usage = [] { UsageFunc(); };
    return s;
  }();
  return *set;
}

namespace {
std::mutex processArgsMu;
// Without a value until Parse or ParseOrExit has run, which callers can tell apart from a run with
// no arguments, an empty list.
std::optional<std::vector<std::string>> processArgs;

// The arguments without the program name, kept for ProcessArguments.
std::vector<std::string> ProcessArgs(int argc, char** argv) {
  // With argc 0 there is no program name to skip, and the range is empty. With argc 3 the result
  // holds argv[1] and argv[2].
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::lock_guard lk(processArgsMu);
  processArgs = args;
  return args;
}
}  // namespace

std::optional<std::vector<std::string>> ProcessArguments() {
  std::lock_guard lk(processArgsMu);
  return processArgs;
}

// Drops the result: after an error the program goes on with the flags read so far. Programs that
// must not start that way use ParseOrExit.
void Parse(int argc, char** argv) { (void)CommandLine().Parse(ProcessArgs(argc, argv)); }

void ParseOrExit(int argc, char** argv) {
  auto st = CommandLine().Parse(ProcessArgs(argc, argv));
  if (st) return;
  // The message and the usage are already printed. Going on would silently drop every later
  // argument (for example a later -enable-auth), so the process ends here.
  std::fflush(stdout);
  std::exit(st.error().is(kHelpError) ? 0 : 2);
}

std::vector<std::string> GetUnknownArgs() { return CommandLine().Unknown(); }
const Flag* Lookup(std::string_view name) { return CommandLine().Lookup(name); }
Status Set(std::string_view name, std::string_view value) { return CommandLine().Set(name, value); }
void Visit(const std::function<void(const Flag&)>& fn) { CommandLine().Visit(fn); }
void VisitAll(const std::function<void(const Flag&)>& fn) { CommandLine().VisitAll(fn); }
void PrintDefaults() { CommandLine().PrintDefaults(); }

Cell<bool>* Bool(std::string name, bool value, std::string usage) {
  return CommandLine().Bool(std::move(name), value, std::move(usage));
}
Cell<std::string>* String(std::string name, std::string value, std::string usage) {
  return CommandLine().String(std::move(name), std::move(value), std::move(usage));
}
Cell<Duration>* DurationFlag(std::string name, Duration value, std::string usage) {
  return CommandLine().DurationFlag(std::move(name), value, std::move(usage));
}
void BoolVar(Cell<bool>* p, std::string name, bool value, std::string usage) {
  CommandLine().BoolVar(p, std::move(name), value, std::move(usage));
}
void IntVar(Cell<int64_t>* p, std::string name, int64_t value, std::string usage) {
  CommandLine().IntVar(p, std::move(name), value, std::move(usage));
}
void StringVar(Cell<std::string>* p, std::string name, std::string value, std::string usage) {
  CommandLine().StringVar(p, std::move(name), std::move(value), std::move(usage));
}
void DurationVar(Cell<Duration>* p, std::string name, Duration value, std::string usage) {
  CommandLine().DurationVar(p, std::move(name), value, std::move(usage));
}
void Float64Var(Cell<double>* p, std::string name, double value, std::string usage) {
  CommandLine().Float64Var(p, std::move(name), value, std::move(usage));
}
void StringListVar(Cell<std::vector<std::string>>* p, std::string name, std::string value, std::string usage) {
  CommandLine().StringListVar(p, std::move(name), std::move(value), std::move(usage));
}

// For example, prefix "APP" and name "log-level" give "APP_LOG_LEVEL". The prefix is copied as it
// is, so it has to be upper case already if the variables are.
std::string FlagToEnv(std::string_view prefix, std::string_view name) {
  std::string out(prefix);
  out += "_";
  for (char c : name) out.push_back(c == '-' ? '_' : char(std::toupper(static_cast<unsigned char>(c))));
  return out;
}

Status SetFlagsFromEnv(std::string_view prefix, FlagSet& set) {
  Status err;
  std::set<std::string> alreadySet, usedEnvKey;
  // Taken before any variable is applied, so it holds only flags set earlier, normally on the
  // command line. Those win over the environment.
  set.Visit([&](const Flag& f) { alreadySet.insert(FlagToEnv(prefix, f.Name)); });
  set.VisitAll([&](const Flag& f) {
    std::string key = FlagToEnv(prefix, f.Name);
    if (alreadySet.count(key)) return;
    const char* v = std::getenv(key.c_str());
    // An empty variable counts as absent, so the environment cannot set a flag to the empty
    // string.
    if (!v || !*v) return;
    usedEnvKey.insert(key);
    // Goes through Set, so the flag then counts as set. A bad value does not stop the loop; the
    // remaining flags are still applied, and with several bad values the last error is the one
    // returned.
    if (auto st = set.Set(f.Name, v); !st)
      err = std::unexpected(platform::Error(platform::Sprintf("invalid value %q for %s: %v", v, key, st.error())));
  });
  // Walks the whole environment for variables that match a flag set earlier and so had no effect.
  // This only warns and does not change the returned status.
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    std::string name(kv.substr(0, kv.find('=')));
    if (alreadySet.count(name) && !usedEnvKey.count(name)) {
      std::fputs(platform::Sprintln("WARNING: conflicting environment variable ", name,
                                             " is shadowed by corresponding command-line flag (either unset "
                                             "environment variable or disable flag)")
                     .c_str(),
                 stdout);
    }
  }
  std::fflush(stdout);
  return err;
}

}  // namespace platform::flag
