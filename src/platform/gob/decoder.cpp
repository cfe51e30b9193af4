// The gob decoder's public calls and the top of each value; the parts are listed in
// decoder_state.hpp.
#include "platform/gob/decoder_state.hpp"

namespace platform::gob {

// Decodes one top-level value per call from a byte span, going through its messages in order. Each
// call first jumps to the end of the current message, then type_sequence reads up to the value's
// type id and get_concrete fills the receiver. Type tables last until Reset, so later values can
// use earlier definitions. On a fresh stream, the opening definitions may come ready-made from a
// kept prefix.
bool Decoder::State::decode_top(void* p, const r::TypeInfo& t0) {
  pos = end;  // what is left of the last message is dropped, as Go's decoder does
  eof = false;
  spent = 0;
  // A 1,000-byte stream gives 64,000, raised to the 4 MiB floor; 8 MiB gives 512 MiB, cut to 256
  // MiB.
  budget = std::min<uint64_t>(kMaxDecoded, std::max<uint64_t>(kDecodedFloor, uint64_t(size) * kDecodedPerInputByte));
  int64_t id;
  const bool fresh = wt.empty();
  const size_t start = pos;
  const bool reused = fresh && reuse_prefix(t0, false, id);
  if (!type_sequence(false, id)) return false;
  const r::TypeInfo* t = &t0;
  while (t->kind == r::Kind::Optional) {
    p = t->optional->emplace(p);
    t = &t->elem();
  }
  // msg_start past start means definition messages preceded the value. The engine is compiled
  // first so that the kept tables include it.
  if (fresh && !reused && t->kind == r::Kind::Struct && msg_start > start) {
    int64_t idx;
    if (!engine(id, *t, idx) || !check_matched(idx, *t)) return false;
    keep_prefix(t0, false, 0, start, msg_start);
  }
  return get_concrete(*t, id, p, 0);
}

Decoder::Decoder(std::string_view stream, const Registry& registry) : s_(std::make_unique<State>(registry)) {
  s_->reset(stream);
}
Decoder::~Decoder() = default;

void Decoder::Reset(std::string_view stream) { s_->reset(stream); }

bool Decoder::AtEnd() const { return s_->pos >= s_->size; }

Status Decoder::Decode(void* value, const r::TypeInfo& type) {
  s_->err.clear();
  bool done = s_->decode_top(value, type);
  // Needed on failure too, since charge may already have taken shared bytes.
  s_->release();
  if (done) return ok();
  return fail(kGobError, std::move(s_->err));
}

Result<std::string> Decoder::NextTypeName() {
  s_->err.clear();
  s_->pos = s_->end;
  s_->eof = false;
  int64_t id;
  if (!s_->type_sequence(false, id)) return fail(kGobError, std::move(s_->err));
  // Drops the value unread, while its definitions stay in wt for type_string.
  s_->pos = s_->end;
  return s_->type_string(id);
}

Result<std::string> FirstTypeName(std::string_view stream, const Registry& registry) {
  Decoder dec(stream, registry);
  return dec.NextTypeName();
}

Status Decode(std::string_view stream, void* value, const r::TypeInfo& type, const Registry& registry) {
  if (&registry == &Registry::Default()) {
    thread_local Decoder dec;  // keeps its tables between calls
    dec.Reset(stream);
    return dec.Decode(value, type);
  }
  Decoder dec(stream, registry);
  return dec.Decode(value, type);
}

}  // namespace platform::gob
