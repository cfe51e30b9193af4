// The table of record-encoding cases shared with the Go peer (tests/peers/gob/cases.go):
// the same names and values on both sides.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cent_common/cent_common.hpp"
#include "platform/errors/error.hpp"
#include "platform/reflect/reflect.hpp"

namespace cases {

struct Case {
  std::string name;
  // A task case travels as payload text (a Task interface value).
  std::shared_ptr<cent_common::Task> task;
  std::shared_ptr<cent_common::Task> want_task;  // null: arrives as task
  // A record case travels as the data-access object stores values: the record itself.
  const platform::reflect::TypeInfo* type = nullptr;
  std::shared_ptr<void> record;
  std::shared_ptr<void> want_record;  // null: arrives as record
  std::function<std::shared_ptr<void>()> make;  // a fresh record to decode into

  bool is_task() const { return task != nullptr; }
};

std::vector<Case> All();
// A start request, a node status report with 4 VMs, an instance.
std::vector<Case> Bench();

// Payload text of a case (standard base64 of one stream), as the Go peer writes it.
platform::Result<std::string> Encode(const Case& c);
// Decodes text as the case's kind and compares with what must arrive; "" when equal, else
// a description of the failure.
std::string DecodeAndCompare(const Case& c, const std::string& text);

// Whether the case's value reaches a map type. Go writes map entries in random order and
// names a declared map type by its name ("InstanceMetadata", where ours reads "map[string]
// interface {}"; readers ignore these names), so such a value has no byte form to compare
// with Go's.
bool ReachesMap(const Case& c);

// Go names a slice or map type after its element's package ("[]records.NodeGroup"); ours
// leaves the package out ("[]NodeGroup"), and readers ignore these names. A Go stream with
// the Go peer's package dropped from them (and its message lengths fixed), for comparing
// Go's bytes with ours.
std::string WithoutPeerPackage(std::string_view go_stream);

}  // namespace cases
