/*
 * Registers two small records with the reflection macros and then reads and changes their objects
 * through type descriptions alone. One test goes from a record's TypeInfo to a field, from the
 * field to an address and a type, and on to the operations for optionals, slices and maps; it then
 * checks the effect on the real members. The other builds an object from its description and
 * stores it behind an interface pointer.
 */
#include "platform/reflect/reflect.hpp"

#include <gtest/gtest.h>

namespace t {
struct Header {
  std::string RequestId;
  uint64_t Priority = 0;
};
struct Iface : platform::reflect::Dynamic {
  static constexpr std::string_view kInterfaceName = "Iface";
};
// Header is the second base, so its address need not equal the record's own.
struct Rec : Iface, Header {
  KOVA_DYNAMIC(Rec)
  std::optional<std::string> Tag;
  std::vector<int64_t> Nums;
  std::map<std::string, platform::Any> Meta;
  std::shared_ptr<Iface> Next;
};
}  // namespace t
KOVA_DECLARE_TYPE(t::Header);
KOVA_DECLARE_TYPE(t::Rec);

KOVA_DEFINE_RECORD(t::Header, "Header", KOVA_FIELD(RequestId, ""), KOVA_FIELD(Priority, ""));
// The order of these entries is the index order the tests rely on: Header is 0, Tag 1, Nums 2,
// Meta 3 and Next 4.
KOVA_DEFINE_RECORD(t::Rec, "Rec",
                   KOVA_EMBED(t::Header),
                   KOVA_FIELD(Tag, "tag", platform::reflect::OmitEmpty),
                   KOVA_FIELD(Nums, "nums"),
                   KOVA_FIELD(Meta, "meta"),
                   KOVA_FIELD(Next, "next"));

using namespace platform::reflect;

TEST(Reflect, WalksFieldsOfARecord) {
  const TypeInfo& ti = type_of<t::Rec>();
  ASSERT_EQ(ti.kind, Kind::Struct);
  EXPECT_EQ(ti.name, "Rec");
  // The embedded Header counts as one field; its two members are not flattened into the list.
  ASSERT_EQ(ti.fields.size(), 5u);
  EXPECT_TRUE(ti.fields[0].has(Embedded));
  EXPECT_EQ(ti.fields[1].key(), "tag");
  EXPECT_TRUE(ti.fields[1].has(OmitEmpty));

  t::Rec r;
  r.RequestId = "abc";
  // Reaching an embedded member takes two steps: the address of the Header inside the record, then
  // the member's address within that Header.
  void* hdr = ti.fields[0].addr(&r);
  const TypeInfo& hti = ti.fields[0].type();
  EXPECT_EQ(*static_cast<std::string*>(hti.fields[0].addr(hdr)), "abc");

  // Optional, slice and map through their operations.
  const TypeInfo& tag = ti.fields[1].type();
  EXPECT_TRUE(is_empty_value(tag, ti.fields[1].addr(&r)));
  *static_cast<std::string*>(tag.optional->emplace(ti.fields[1].addr(&r))) = "x";
  EXPECT_EQ(r.Tag, "x");
  const TypeInfo& nums = ti.fields[2].type();
  nums.slice->resize(ti.fields[2].addr(&r), 3);
  *static_cast<int64_t*>(nums.slice->at(ti.fields[2].addr(&r), 2)) = 7;
  // Growing to 3 left zeros in the slots not written.
  EXPECT_EQ(r.Nums, (std::vector<int64_t>{0, 0, 7}));
  EXPECT_EQ(nums.elem().kind, Kind::Int);
  const TypeInfo& meta = ti.fields[3].type();
  *static_cast<platform::Any*>(meta.map->insert(ti.fields[3].addr(&r), "k")) = true;
  EXPECT_TRUE(r.Meta["k"].as<bool>());
}

TEST(Reflect, InterfaceValuesCarryTheirDynamicType) {
  const TypeInfo& ti = type_of<t::Rec>();
  t::Rec r;
  const TypeInfo& next = ti.fields[4].type();
  EXPECT_EQ(next.kind, Kind::Interface);
  EXPECT_EQ(next.iface->dyn_type(&r.Next), nullptr);
  auto made = ti.make_dynamic();
  ASSERT_TRUE(made);
  ASSERT_TRUE(next.iface->assign(&r.Next, made));
  // Compares addresses, so a type must have a single TypeInfo object.
  EXPECT_EQ(next.iface->dyn_type(&r.Next), &ti);
  // The object address is the record's own start, so field accessors apply to it.
  const void* obj = next.iface->dyn_ptr(&r.Next);
  EXPECT_EQ(obj, static_cast<const void*>(static_cast<t::Rec*>(r.Next.get())));
}
