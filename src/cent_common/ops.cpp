// Operations of the shared records: task header, metadata, error bridge.
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "cent_common/cent_common.hpp"
#include "utils/utils.hpp"

namespace cent_common {

namespace {

int64_t unix_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Go's Time.Unix(): seconds rounded toward minus infinity.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

platform::Result<std::string> CreateRequestID() { return utils::MakeUUID(); }

void HasRequestId::CreateTimestamp() {
  if (Timestamp == 0) Timestamp = floor_div(unix_now_ns(), 1000000000LL);
}

platform::Status HasRequestId::CreateTimestampAndID() {
  if (RequestId.empty()) {
    auto id = CreateRequestID();
    if (!id) return std::unexpected(id.error());
    RequestId = std::move(*id);
  }
  CreateTimestamp();
  return {};
}

void HasRequestId::SetReserveExpiry(platform::Duration timeout) {
  ReserveExpiryTimestamp = floor_div(unix_now_ns() + timeout.ns, 1000000000LL);
}

void HasRequestId::SetReserveExpiryFrom(platform::Time now, platform::Duration timeout) {
  ReserveExpiryTimestamp = floor_div(now.UnixNano() + timeout.ns, 1000000000LL);
}

platform::Result<PKGInstallRequest> NewPKGInstallRequest(std::string pkgPath, std::string controllerVersion) {
  auto id = CreateRequestID();
  if (!id) return std::unexpected(id.error());
  PKGInstallRequest r;
  r.RequestId = std::move(*id);
  r.Timestamp = floor_div(unix_now_ns(), 1000000000LL);
  r.PKGPath = std::move(pkgPath);
  r.ControllerVersion = std::move(controllerVersion);
  r.Force = false;
  r.StopAgent = true;
  return r;
}

// ---- metadata

namespace {

// Go's %v of a float64: the shortest digits, in %e form when the decimal exponent is below -4
// or at least 6 (Go decides with precision 6 for the shortest form), else in %f form.
std::string go_float_v(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string s(sci, r.ptr);
  size_t e = s.find('e');
  int exp = std::atoi(s.c_str() + e + 1);
  if (exp < -4 || exp >= 6) return s;  // to_chars writes "1e+06", "1.5e-07" as Go does
  char fix[64];
  auto f = std::to_chars(fix, fix + sizeof fix, v, std::chars_format::fixed);
  return std::string(fix, f.ptr);
}

// Go's %v of a value decoded from JSON into interface{}.
void any_text(std::ostringstream& os, const platform::Any& a) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          os << "<nil>";
        } else if constexpr (std::is_same_v<V, bool>) {
          os << (v ? "true" : "false");
        } else if constexpr (std::is_same_v<V, double>) {
          os << go_float_v(v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          os << v;
        } else if constexpr (std::is_same_v<V, platform::Any::Array>) {
          os << '[';
          for (size_t i = 0; i < v.size(); ++i) {
            if (i) os << ' ';
            any_text(os, v[i]);
          }
          os << ']';
        } else if constexpr (std::is_same_v<V, platform::Any::Object>) {
          os << "map[";
          bool first = true;
          for (const auto& [k, e] : v) {
            if (!first) os << ' ';
            first = false;
            os << k << ':';
            any_text(os, e);
          }
          os << ']';
        } else {
          os << v;
        }
      },
      a.v);
}

}  // namespace

platform::Status InstanceMetadata::Validate() const {
  for (const auto& [key, value] : *this) {
    bool ok = value.is<std::string>() || value.is<bool>() || value.is<double>() || value.is<int64_t>() ||
              value.is<uint64_t>();
    if (!ok) {
      std::ostringstream os;
      os << "Invalid metadata value ";
      any_text(os, value);
      os << " for key " << key << ". Only strings, booleans and numbers allowed";
      return platform::fail(os.str());
    }
  }
  return {};
}

void InstanceMetadata::Merge(const InstanceMetadata& incoming) {
  for (const auto& [key, value] : incoming) {
    if (value.is<std::string>() && value.as<std::string>().empty())
      erase(key);
    else
      (*this)[key] = value;
  }
}

bool IsStopped(const std::optional<VmInfo>& info) { return info && info->Status == "stopped"; }

int64_t VMConfig::GetRAMInGB() const { return utils::SpaceStringToGigaBytes(RAM); }

// ---- error bridge

platform::Error ToError(const GoError& e) {
  return platform::Error(e.Kind(), e.Error()).with_detail(std::shared_ptr<const GoError>(e.Clone()));
}

platform::Error ToError(const std::shared_ptr<GoError>& e) {
  if (!e) return platform::Error();
  return ToError(*e);
}

namespace {
bool is_record_kind(const platform::ErrorKind& k) {
  return &k == &kAgentError || &k == &kScriptError || &k == &kWrapperError || &k == &kBaseError ||
         &k == &kWrongStateError || &k == &kConfigurationError || &k == &kTemplateMissingError;
}
}  // namespace

const GoError* ErrorRecord(const platform::Error& e) {
  if (!e.detail()) return nullptr;
  // Only ToError attaches a GoError to these kinds, and to a TextError's kind when the record
  // is a TextError; the detail of any other kind is not ours.
  if (is_record_kind(e.kind())) return e.detail_as<GoError>().get();
  return nullptr;
}

std::shared_ptr<GoError> FromError(const platform::Error& e) {
  if (const GoError* r = ErrorRecord(e)) return r->Clone();
  return std::make_shared<TextError>(e.text(), e.kind());
}

}  // namespace cent_common
