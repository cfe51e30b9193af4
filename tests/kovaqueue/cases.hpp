// The table of record-encoding cases shared with the Go peer (tests/peers/gob/cases.go):
// the same names and values on both sides.
#pragma once

#include <functional>
#include <memory>
#include <string>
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

}  // namespace cases
