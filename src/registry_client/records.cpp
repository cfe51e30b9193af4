// Field tables of the registry's records.
#include "registry_client/records.hpp"

namespace registry_client {

// Entries the registry sent as null are skipped, so they match no tag, not even the empty one.
bool VM::HasTag(const std::string& tag) const {
  for (const auto& v : Versions)
    if (v && v->Tag == tag) return true;
  return false;
}

// The comparison is unsigned: a stored Number of -1 becomes 18446744073709551615 and so cannot
// match a small number by accident. Null entries are skipped here too.
bool VM::HasVersionNumber(uint64_t number) const {
  for (const auto& v : Versions)
    if (v && static_cast<uint64_t>(v->Number) == number) return true;
  return false;
}

}  // namespace registry_client

KOVA_DEFINE_RECORD(registry_client::RegistryStatusResponse, "RegistryStatusResponse",
                   KOVA_FIELD(Status, "status"),
                   KOVA_FIELD(Version, "version"));

KOVA_DEFINE_RECORD(registry_client::RegistryDiskResponse, "RegistryDiskResponse",
                   KOVA_FIELD(Total, "total"),
                   KOVA_FIELD(Free, "free"));

// The quoted names are the keys of the registry's reply and must stay as they are there; note that
// NvRamFile is read from "nvram", without the "_file" that config_file has.
KOVA_DEFINE_RECORD(registry_client::VmVersion, "VmVersion",
                   KOVA_FIELD(Number, "number"),
                   KOVA_FIELD(Tag, "tag"),
                   KOVA_FIELD(ConfigFile, "config_file"),
                   KOVA_FIELD(NvRamFile, "nvram"),
                   KOVA_FIELD(Images, "images"),
                   KOVA_FIELD(StateFiles, "state_files"),
                   KOVA_FIELD(Description, "description"),
                   KOVA_FIELD(StateFile, "state_file"),
                   KOVA_FIELD(Size, "size"));

KOVA_DEFINE_RECORD(registry_client::VM, "VM",
                   KOVA_FIELD(Id, "id"),
                   KOVA_FIELD(Name, "name"),
                   KOVA_FIELD(Versions, "versions"));

// Each payload type makes its own envelope type, so each needs its own field table; a new payload
// needs a line below and a matching declaration in the header.
#define REGISTRY_ENVELOPE(T)                                                  \
  KOVA_DEFINE_RECORD(registry_client::RegistryResponse<T>, "RegistryResponse", \
                     KOVA_FIELD(Status, "status"),                            \
                     KOVA_FIELD(Body, "body"),                                \
                     KOVA_FIELD(Message, "message"))

REGISTRY_ENVELOPE(registry_client::RegistryStatusResponse);
REGISTRY_ENVELOPE(registry_client::VM);
// The alias is needed here: written out, the comma inside std::map<std::string, std::string> would
// split the macro's argument in two.
REGISTRY_ENVELOPE(registry_client::FirstFormList);
REGISTRY_ENVELOPE(registry_client::SecondFormList);
REGISTRY_ENVELOPE(registry_client::RegistryDiskResponse);
REGISTRY_ENVELOPE(platform::Any);
REGISTRY_ENVELOPE(registry_client::ApiVersionBody);
