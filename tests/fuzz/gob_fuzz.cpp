// libFuzzer target for the gob decoder: arbitrary bytes decoded as a task payload (a Task
// interface value) and as the stored records, with the real registered names. Whatever
// decodes is encoded again and that stream decoded again. Malformed input must only ever
// give an error: the sanitizers (address, undefined behaviour) turn anything else into a
// crash that libFuzzer reports.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cent_common/cent_common.hpp"
#include "kovaqueue/encoding.hpp"
#include "platform/gob/gob.hpp"

namespace {

template <class T>
void DecodeAndReencode(std::string_view in) {
  T value{};
  if (!platform::gob::Decode(in, value)) return;
  std::string again;
  if (!platform::gob::Encode(again, value)) return;
  T back{};
  auto st = platform::gob::Decode(again, back);
  if (!st) __builtin_trap();  // what we wrote must read back
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kovaqueue::RegisterTaskTypes();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  DecodeAndReencode<std::shared_ptr<cent_common::Task>>(in);
  DecodeAndReencode<cent_common::Instance>(in);
  DecodeAndReencode<cent_common::PostRequest>(in);
  DecodeAndReencode<cent_common::NodeGroup>(in);
  // A stream of several values, read until the first error.
  platform::gob::Decoder dec(in);
  for (int i = 0; i < 4; ++i) {
    std::shared_ptr<cent_common::Task> t;
    if (!dec.Decode(t)) break;
  }
  return 0;
}
