#include "controllermain/options.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <variant>

#include "cfgfile/cfgfile.hpp"
#include "sevlog/sevlog.hpp"

namespace controllermain {

flag::Cell<bool> print_version;
flag::Cell<std::vector<std::string>> etcdEndpointsInput;
flag::Cell<int64_t> numWorkers;
flag::Cell<platform::Duration> schedulerInterval;
flag::Cell<bool> enableAuth;
flag::Cell<std::string> rootToken;
flag::Cell<std::string> etcdPassword;

namespace {

using Var = std::variant<flag::Cell<bool>*, flag::Cell<int64_t>*, flag::Cell<double>*, flag::Cell<platform::Duration>*,
                         flag::Cell<std::string>*, flag::Cell<std::vector<std::string>>*>;

// One option: name, variable, default in its text form, help text, and whether its value is
// a credential (masked wherever option values are logged).
struct OptionRow {
  const char* name;
  Var var;
  const char* def;
  const char* usage;
  bool secret = false;
};

const std::vector<OptionRow>& Table() {
  static const std::vector<OptionRow> rows = {
      {"version", &print_version, "false", "Prints controller version and exits"},
      {"etcd-endpoints", &etcdEndpointsInput, "127.0.0.1:2379",
       "A comma seperated list of ETCD addresses the controller will connect to (only available in standalone mode)"},
      {"num-workers", &numWorkers, "2", "The number of concurrent workers (node task handlers)"},
      {"scheduler-interval", &schedulerInterval, "30m", "The interval for checking scheduled tasks"},
      {"enable-auth", &enableAuth, "false", "Enable Authentication (Root Token, Certificate, SSO/OpenID or API Keys)"},
      {"root-token", &rootToken, "", "Sets the root token that will be used for accessing the Controller UI", true},
      {"etcd-password", &etcdPassword, "", "(Etcd Certificate Authentication) Etcd Password to use for login", true},
  };
  return rows;
}

}  // namespace

void RegisterOptions(flag::FlagSet& set) {
  for (const auto& row : Table()) {
    std::unique_ptr<flag::Value> v = std::visit(
        [&](auto* cell) -> std::unique_ptr<flag::Value> {
          using C = std::remove_pointer_t<decltype(cell)>;
          if constexpr (std::is_same_v<C, flag::Cell<bool>>) return std::make_unique<flag::BoolValue>(cell);
          else if constexpr (std::is_same_v<C, flag::Cell<int64_t>>) return std::make_unique<flag::IntValue>(cell);
          else if constexpr (std::is_same_v<C, flag::Cell<double>>) return std::make_unique<flag::Float64Value>(cell);
          else if constexpr (std::is_same_v<C, flag::Cell<platform::Duration>>)
            return std::make_unique<flag::DurationValue>(cell);
          else if constexpr (std::is_same_v<C, flag::Cell<std::string>>) return std::make_unique<flag::StringValue>(cell);
          else return nullptr;
        },
        row.var);
    if (v) {
      if (auto st = v->Set(row.def); !st) {
        std::fprintf(stderr, "bad default %s for option %s\n", row.def, row.name);
        std::abort();
      }
      set.Var(std::move(v), row.name, row.usage);
    } else {
      set.StringListVar(std::get<flag::Cell<std::vector<std::string>>*>(row.var), row.name, row.def, row.usage);
    }
    if (row.secret) set.MarkSecret(row.name);
  }
}

void DoInit(int argc, char** argv) {
  sevlog::InitFlags();
  RegisterOptions(flag::CommandLine());
  cfgfile::Parse(argc, argv);
  (void)flag::SetFlagsFromEnv("KOVA", flag::CommandLine());
}

}  // namespace controllermain
