// Operations of the shared records: task header, metadata, error bridge.
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "cent_common/cent_common.hpp"
#include "platform/gofmt/gofmt.hpp"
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
  int64_t now = unix_now_ns();
  SetReserveExpiryFrom(platform::Time::Unix(0, now), timeout);
}

// In seconds and nanoseconds, as Go's time arithmetic: the largest timeout gives an expiry
// centuries ahead, never one that wrapped into the past.
void HasRequestId::SetReserveExpiryFrom(platform::Time now, platform::Duration timeout) {
  ReserveExpiryTimestamp = now.Add(timeout).UnixSec();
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

platform::Status InstanceMetadata::Validate() const {
  for (const auto& [key, value] : *this) {
    bool ok = value.is<std::string>() || value.is<bool>() || value.is<double>() || value.is<int64_t>() ||
              value.is<uint64_t>();
    if (!ok)
      return platform::fail(platform::Sprintf(
          "Invalid metadata value %v for key %s. Only strings, booleans and numbers allowed", value, key));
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
