/*
 * Turns a task into payload text and back: a gob stream wrapped in base64. Encode and Decode
 * mirror each other, and both first make sure the type names are registered, since the stream
 * names the concrete type of the task it holds. The base64 half depends on no gob state and
 * follows Go's rules, including the byte positions in its errors.
 */
#include "kovaqueue/encoding.hpp"

#include <array>
#include <mutex>

#include "kovaqueue/records.hpp"
#include "cent_common/interfaces.hpp"
#include "platform/gob/gob.hpp"

namespace kovaqueue {

namespace r = platform::reflect;
using namespace cent_common;

// These names are written into the payloads, so changing one makes stored texts with the old name
// undecodable. Add new types with the exact name the other side uses.
const std::vector<std::pair<std::string_view, const r::TypeInfo*>>& RegisteredTaskTypes() {
  // Built on the first call, so it is ready even when asked for during static initialisation.
  static const std::vector<std::pair<std::string_view, const r::TypeInfo*>> names = {
      {"*kovaqueue.StandardResponse", &r::type_of<StandardResponse>()},
      {"*cent_common.Task", &r::type_of<std::shared_ptr<Task>>()},
      {"*cent_common.StartVmRequest", &r::type_of<StartVmRequest>()},
      {"*cent_common.StartVmResponse", &r::type_of<StartVmResponse>()},
      {"*cent_common.TerminateVmRequest", &r::type_of<TerminateVmRequest>()},
      {"*cent_common.TerminateVmResponse", &r::type_of<TerminateVmResponse>()},
      {"*cent_common.StatusUpdate", &r::type_of<StatusUpdate>()},
      {"*cent_common.NodeStatusUpdate", &r::type_of<NodeStatusUpdate>()},
      {"*cent_common.NodeUnregister", &r::type_of<NodeUnregister>()},
      {"*cent_common.NodeRegister", &r::type_of<NodeRegister>()},
      {"*cent_common.PullTemplateRequest", &r::type_of<PullTemplateRequest>()},
      {"*cent_common.PullTemplateResponse", &r::type_of<PullTemplateResponse>()},
      {"*cent_common.AgentError", &r::type_of<AgentError>()},
      {"*cent_common.ScriptError", &r::type_of<ScriptError>()},
      {"*cent_common.RequestProgressUpdate", &r::type_of<RequestProgressUpdate>()},
      {"*cent_common.NodeConfigRequest", &r::type_of<NodeConfigRequest>()},
      {"*cent_common.NodeConfigResponse", &r::type_of<NodeConfigResponse>()},
      {"*cent_common.TemplateMissingError", &r::type_of<TemplateMissingError>()},
      {"*cent_common.WrongStateError", &r::type_of<WrongStateError>()},
      // A plain record, registered under the package's import path.
      {"kova/kovaqueue.PostResponse", &r::type_of<PostResponse>()},
      {"*cent_common.ReserveRequest", &r::type_of<ReserveRequest>()},
      {"*kovaqueue.DoneRequest", &r::type_of<DoneRequest>()},
      {"*kovaqueue.ReleaseRequest", &r::type_of<ReleaseRequest>()},
      {"*kovaqueue.TaskResponse", &r::type_of<TaskResponse>()},
      {"*cent_common.PostRequest", &r::type_of<PostRequest>()},
      {"*cent_common.PKGInstallRequest", &r::type_of<PKGInstallRequest>()},
      {"*cent_common.PKGInstallResponse", &r::type_of<PKGInstallResponse>()},
      {"*cent_common.SaveImageRequest", &r::type_of<SaveImageRequest>()},
      {"*cent_common.SaveImageResponse", &r::type_of<SaveImageResponse>()},
      {"*cent_common.SaveImageProgress", &r::type_of<SaveImageProgress>()},
      {"*cent_common.WrapperError", &r::type_of<WrapperError>()},
  };
  return names;
}

void RegisterTaskTypes() {
  auto& reg = platform::gob::Registry::Default();
  for (const auto& [name, type] : RegisteredTaskTypes()) {
    auto st = reg.Register(name, *type);
    (void)st;  // the table holds distinct pairs; registering them again changes nothing
  }
}

namespace {
// Lets concurrent first calls of Encode and Decode wait until one of them has finished
// registering.
void EnsureRegistered() {
  static std::once_flag once;
  std::call_once(once, RegisterTaskTypes);
}

// Package start: the names are registered before main runs, so that code which decodes
// stored records holding interface values finds them too.
[[maybe_unused]] const bool kRegisteredAtStart = (EnsureRegistered(), true);
}  // namespace

platform::Result<std::string> Encode(const std::shared_ptr<Task>& task) {
  if (!task) return std::string();
  EnsureRegistered();
  // Kept per thread so that its memory is reused. It still holds the previous payload on entry,
  // hence the clear.
  thread_local std::string buf;
  buf.clear();
  if (auto st = platform::gob::Encode(buf, task); !st) return std::unexpected(st.error());
  return Base64Encode(buf);
}

// Bad base64 and a bad gob stream both come back as errors; an absent task is returned for empty
// text.
platform::Result<std::shared_ptr<Task>> Decode(std::string_view text) {
  if (text.empty()) return std::shared_ptr<Task>();
  EnsureRegistered();
  auto bytes = Base64Decode(text);
  if (!bytes) return std::unexpected(bytes.error());
  std::shared_ptr<Task> task;
  if (auto st = platform::gob::Decode(*bytes, task); !st) return std::unexpected(st.error());
  return task;
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a character to its 6-bit value, 'A' to 0 and '/' to 63. All others give -1, including '='
// and line breaks, which the decoder handles itself.
constexpr std::array<int8_t, 256> MakeDecodeMap() {
  std::array<int8_t, 256> m{};
  for (auto& v : m) v = -1;
  for (int i = 0; i < 64; ++i) m[uint8_t(kAlphabet[i])] = int8_t(i);
  return m;
}
constexpr auto kDecodeMap = MakeDecodeMap();

platform::Error Corrupt(size_t at) {
  return platform::Error("illegal base64 data at input byte " + std::to_string(at));
}
}  // namespace

// Every started group of 3 bytes takes 4 characters, so 3 bytes give 4, 4 bytes give 8 and empty
// input gives "".
std::string Base64Encode(std::string_view in) {
  std::string out;
  out.resize((in.size() + 2) / 3 * 4);
  const auto* s = reinterpret_cast<const uint8_t*>(in.data());
  size_t n = in.size(), o = 0, i = 0;
  for (; i + 3 <= n; i += 3) {
    // "Man" packs into 24 bits that split into 19, 22, 5 and 46, giving "TWFu".
    uint32_t v = uint32_t(s[i]) << 16 | uint32_t(s[i + 1]) << 8 | s[i + 2];
    out[o++] = kAlphabet[v >> 18 & 63];
    out[o++] = kAlphabet[v >> 12 & 63];
    out[o++] = kAlphabet[v >> 6 & 63];
    out[o++] = kAlphabet[v & 63];
  }
  // One or two bytes are left, padded with zero bits: "M" gives "TQ==" and "Ma" gives "TWE=".
  if (size_t rest = n - i; rest > 0) {
    uint32_t v = uint32_t(s[i]) << 16 | (rest == 2 ? uint32_t(s[i + 1]) << 8 : 0);
    out[o++] = kAlphabet[v >> 18 & 63];
    out[o++] = kAlphabet[v >> 12 & 63];
    out[o++] = rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out[o++] = '=';
  }
  return out;
}

// Go's decoder (padding required, line breaks skipped, trailing bits not checked).
platform::Result<std::string> Base64Decode(std::string_view src) {
  std::string out;
  // Enough for the whole result, since line breaks and padding can only make it shorter.
  out.reserve(src.size() / 4 * 3);
  size_t si = 0;
  auto newline = [&](size_t k) { return src[k] == '\n' || src[k] == '\r'; };
  while (true) {
    uint8_t q[4] = {0, 0, 0, 0};
    size_t dlen = 4;
    bool last = false;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        // Input may end between groups only. "TWF" stops inside one and is reported at byte 0,
        // where the group began.
        if (j == 0) return out;
        return std::unexpected(Corrupt(si - j));
      }
      uint8_t c = uint8_t(src[si++]);
      if (int8_t v = kDecodeMap[c]; v >= 0) {
        q[j] = uint8_t(v);
        continue;
      }
      if (c == '\n' || c == '\r') {
        // Undoes the loop's increment so the line break takes no place in the group. At j = 0 the
        // unsigned value wraps round and the increment brings it back to 0.
        --j;
        continue;
      }
      if (c != '=') return std::unexpected(Corrupt(si - 1));
      // One character carries 6 bits, less than a byte, so padding cannot start before the third
      // place.
      if (j < 2) return std::unexpected(Corrupt(si - 1));
      if (j == 2) {
        while (si < src.size() && newline(si)) ++si;
        // Padding in the third place needs a second '=', possibly after line breaks: "TQ=" fails
        // at byte 3.
        if (si == src.size()) return std::unexpected(Corrupt(src.size()));
        if (src[si] != '=') return std::unexpected(Corrupt(si - 1));
        ++si;
      }
      while (si < src.size() && newline(si)) ++si;
      // Padding ends the text: anything but line breaks after it is an error, so two padded
      // payloads cannot be joined.
      if (si < src.size()) return std::unexpected(Corrupt(si));
      // The number of real characters: 2 yield one byte, 3 yield two.
      dlen = j;
      last = true;
      break;
    }
    // Places not filled are still zero. The spare low bits are dropped, so "TR==" decodes to "M"
    // just as "TQ==" does.
    uint32_t v = uint32_t(q[0]) << 18 | uint32_t(q[1]) << 12 | uint32_t(q[2]) << 6 | q[3];
    out.push_back(char(v >> 16));
    if (dlen >= 3) out.push_back(char(v >> 8));
    if (dlen == 4) out.push_back(char(v));
    if (last) return out;
  }
}

}  // namespace kovaqueue
