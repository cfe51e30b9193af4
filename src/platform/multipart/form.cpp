/*
 * Drains a multipart reader into one in-memory form, part by part, until the reader gives a null
 * part. A part without a form name is read through and dropped, one without a file name becomes a
 * text value, and the rest become file entries whose content is stored only when the caller's
 * predicate asks for it. The running totals span the whole form, not one part, and the first error
 * or exceeded limit abandons everything gathered so far.
 */
#include "platform/multipart/multipart.hpp"

namespace platform::multipart {

Result<Form> ReadForm(Reader& reader, const FormOptions& options) {
  Form form;
  size_t kept = 0, values = 0, parts = 0;
  auto tooLarge = [] { return fail(kMessageTooLarge, "multipart: message too large"); };
  for (;;) {
    auto next = reader.NextPart();
    if (!next) return std::unexpected(next.error());
    Part* p = *next;
    if (!p) return form;
    if (++parts > options.max_parts) return tooLarge();
    // Names and headers count against the value budget, as the parts themselves do.
    size_t headerBytes = p->FormName().size() + p->FileName().size();
    for (auto& [k, v] : p->header().Fields()) headerBytes += k.size() + v.size();
    values += headerBytes;
    if (values > options.max_value_bytes) return tooLarge();
    if (p->FormName().empty()) {
      while (true) {
        auto c = p->ReadView();
        if (!c) return std::unexpected(c.error());
        if (c->empty()) break;
      }
      continue;
    }
    if (p->FileName().empty()) {
      std::string v;
      while (true) {
        auto c = p->ReadView();
        if (!c) return std::unexpected(c.error());
        if (c->empty()) break;
        values += c->size();
        if (values > options.max_value_bytes) return tooLarge();
        v.append(*c);
      }
      form.Value[p->FormName()].push_back(std::move(v));
      continue;
    }
    FileHeader fh;
    fh.Filename = p->FileName();
    fh.Header = p->header();
    fh.Kept = options.keep && options.keep(p->FormName());
    while (true) {
      auto c = p->ReadView();
      if (!c) return std::unexpected(c.error());
      if (c->empty()) break;
      // Counted for dropped content too, so Size is the full length even when Content stays empty.
      fh.Size += static_cast<int64_t>(c->size());
      if (fh.Kept) {
        kept += c->size();
        if (kept > options.max_memory) return tooLarge();
        fh.Content.append(*c);
      }
    }
    form.File[p->FormName()].push_back(std::move(fh));
  }
}

}  // namespace platform::multipart
