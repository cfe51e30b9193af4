// Texts of records for log lines, without the VNC secrets a node reports.
#include "controller/controller.hpp"
#include "kovaqueue/encoding.hpp"
#include "platform/gob/gob.hpp"
#include "platform/gofmt/gofmt.hpp"

namespace controller {

namespace {

namespace rf = platform::reflect;

// The fixed length keeps the length of the secret out of the log.
constexpr std::string_view kMask = "********";

// Matches the exact, case-sensitive field name in the record's type description; a secret field
// under another name needs adding here.
bool SecretField(std::string_view name) { return name == "VncPassword" || name == "VncConnectionString"; }

// Masks the secret text fields anywhere inside the value.
void Mask(const rf::TypeInfo& t, void* v) {
  switch (t.kind) {
    case rf::Kind::Struct:
      for (const auto& f : t.fields) {
        const rf::TypeInfo& ft = f.type();
        void* fv = f.addr(v);
        if (ft.kind == rf::Kind::String && SecretField(f.name)) {
          auto& s = *static_cast<std::string*>(fv);
          // An empty secret stays empty, so the log still shows that none was set.
          if (!s.empty()) s = kMask;
        } else {
          Mask(ft, fv);
        }
      }
      break;
    case rf::Kind::Slice: {
      size_t n = t.slice->size(v);
      for (size_t i = 0; i < n; ++i) Mask(t.elem(), t.slice->at(v, i));
      break;
    }
    case rf::Kind::Optional:
      // The accessor returns a const pointer, but the value belongs to the writable copy made in
      // TaskText, so casting const away is valid.
      if (const void* p = t.optional->get(v)) Mask(t.elem(), const_cast<void*>(p));
      break;
    case rf::Kind::Map:
      // Only the map's values are visited; keys are printed as they are.
      t.map->for_each(v, [&](const std::string&, const void* e) {
        Mask(t.elem(), const_cast<void*>(e));
        return true;
      });
      break;
    case rf::Kind::Interface:
      // An interface holding nothing has no dynamic type and is skipped; otherwise the walk
      // follows the type actually held.
      if (const rf::TypeInfo* dt = t.iface->dyn_type(v)) Mask(*dt, const_cast<void*>(t.iface->dyn_ptr(v)));
      break;
    default:
      break;
  }
}

std::string Print(const rf::TypeInfo& t, const void* v) {
  // The argument is built by hand because the type is known only at run time. It borrows the type
  // and object pointers, so both must outlive the formatting call.
  platform::fmtdetail::Arg a;
  a.kind = platform::fmtdetail::Arg::kComposite;
  a.rtype = &t;
  a.type = t.name.data();
  a.obj = v;
  std::string out;
  platform::fmtdetail::AppendSprintArgs(out, std::span<const platform::fmtdetail::Arg>(&a, 1));
  return out;
}

}  // namespace

std::string TaskText(const cent_common::Task& task) {
  // A static initializer runs once, even with concurrent callers, and before the first encoding
  // below.
  static const bool registered = (kovaqueue::RegisterTaskTypes(), true);  // error records in replies
  (void)registered;
  const rf::TypeInfo& t = task.dynamic_type();
  // Casting to void pointer yields the start of the most derived object, which is what the dynamic
  // type describes; the address of the Task base may differ.
  const void* orig = dynamic_cast<const void*>(&task);
  // A copy through the record encoding, masked; the record itself is left as it is.
  std::shared_ptr<rf::Dynamic> copy = t.make_dynamic ? t.make_dynamic() : nullptr;
  std::string bytes;
  // If the copy cannot be made, only the type name is returned, never the unmasked original.
  if (!copy || !platform::gob::Encode(bytes, orig, t) ||
      !platform::gob::Decode(bytes, dynamic_cast<void*>(copy.get()), t))
    return "{" + std::string(t.name) + " record that cannot be printed}";
  void* c = dynamic_cast<void*>(copy.get());
  Mask(t, c);
  return Print(t, c);
}

}  // namespace controller
