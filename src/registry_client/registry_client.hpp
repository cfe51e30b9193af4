// The controller's client of a template registry: one operation per registry route, each
// taking the registry's base address ("http://host:port", no trailing slash). Only the
// reply envelope's "status" decides success, never the HTTP status code. Header arguments are
// the caller's request headers (may be null): a non-empty Authorization value is copied onto
// the request, nothing else.
//
// Every operation is safe to call from many tasks at once. They share one HTTP client
// (http_clients::GetRegistryClient, obtained on first use; when none can be made the call
// fails and a later call asks again) and the remembered API version of the registry.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "cent_common/records.hpp"
#include "platform/errors/error.hpp"
#include "platform/httpserver/header.hpp"
#include "registry_client/records.hpp"

namespace registry_client {

using Header = platform::httpserver::Header;

// GET /registry/status; absent on any failure.
std::optional<RegistryStatusResponse> GetRegistryStatus(const std::string& address, const Header* header = nullptr);

// GET /registry/vm?id=ID; absent on any failure. The header sets are applied in turn, so the
// last one with a non-empty Authorization wins.
std::optional<VM> GetRegistryVm(const std::string& address, const std::string& templateId,
                                std::initializer_list<const Header*> headers = {});

// The template list in the registry's newer form when it speaks it (see isRegistryV2), else in
// the first form (one {id: name} object per template; sizes 0). Absent on any failure.
std::optional<std::vector<cent_common::VMListItem>> GetRegistryVmList(const std::string& address,
                                                                      const Header* header = nullptr);

// GET /registry/v2/vm; absent on any failure, and for an "OK" reply whose payload is null.
std::optional<std::vector<cent_common::VMListItem>> GetRegistryVmListV2(const std::string& address,
                                                                        const Header* header = nullptr);

// DELETE /registry/vm?id=ID: true only on "OK", and then the event "DeleteRegistryVm" goes to
// the event agent; false for any other status; an error when the request could not be sent or
// the reply not decoded.
platform::Result<bool> DeleteRegistryVm(const std::string& address, const std::string& templateId,
                                        const Header* header = nullptr);

// GET /registry/disk: the figures on "OK"; absent for any other status; an error when the
// request could not be sent or the reply not decoded.
platform::Result<std::optional<RegistryDiskResponse>> RegistryDiskInfo(const std::string& address,
                                                                       const Header* header = nullptr);

// GET /registry/apiVersion: the version text on "OK" ("v2" for the newer list form); the
// empty text for any other status; an error when the request could not be sent, the reply
// not decoded, or an "OK" payload has no "version".
platform::Result<std::string> GetRegistryApiVersion(const std::string& address, const Header* header = nullptr);

// Whether to list in the newer form. Asks the registry at most once per 300 seconds, and never
// again once one registry answered "v2" (the state is process-wide, whatever the address).
// A check that fails to reach the registry or to read its reply is not counted.
bool isRegistryV2(const std::string& address, const Header* header = nullptr);

// For tests: the clock of the version check (Unix seconds), and a fresh version state.
void SetClockForTesting(std::function<int64_t()> now);
void ResetApiVersionStateForTesting();

}  // namespace registry_client
