/*
 * Ties the response structs of the HTTP interface to the field names they carry in JSON, so that a
 * handler can fill a struct and pass a reference to it as the reply body.
 */
#include "platform/reflect/reflect.hpp"
#include "registry/http_interface/http_interface.hpp"

KOVA_DEFINE_RECORD(registry::http_interface::StatusResponse, "StatusResponse", KOVA_FIELD(Status, "status"),
                   KOVA_FIELD(Version, "version"));
// NonNil covers the two maps, which the pull handler leaves empty for a version without images or
// state files.
KOVA_DEFINE_RECORD(registry::http_interface::VersionResponse, "VersionResponse", KOVA_FIELD(Number, "number"),
                   KOVA_FIELD(Tag, "tag"), KOVA_FIELD(ConfigFile, "config_file"), KOVA_FIELD(NvRamFile, "nvram"),
                   KOVA_FIELD(Images, "images", ::platform::reflect::NonNil),
                   KOVA_FIELD(StateFiles, "state_files", ::platform::reflect::NonNil));
KOVA_DEFINE_RECORD(registry::http_interface::DiskInfoResponse, "DiskInfoResponse", KOVA_FIELD(Total, "total"),
                   KOVA_FIELD(Free, "free"));
KOVA_DEFINE_RECORD(registry::http_interface::ApiVersionResponse, "ApiVersionResponse",
                   KOVA_FIELD(Version, "version"));
