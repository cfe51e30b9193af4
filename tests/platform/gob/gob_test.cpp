// The gob layer on small records of its own: exact bytes against streams that Go's
// encoding/gob wrote (captured from go1.19), field matching, skipping, kind and range checks,
// and malformed input.
#include "platform/gob/gob.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace gt {
namespace r = platform::reflect;

struct Point {
  int64_t X = 0, Y = 0;
};

struct ErrI : r::Dynamic {
  static constexpr std::string_view kInterfaceName = "error";
};
struct Thing : r::Dynamic {
  static constexpr std::string_view kInterfaceName = "T";
};

struct E : ErrI {
  KOVA_DYNAMIC(E)
  std::string Message;
};
struct R : Thing {
  KOVA_DYNAMIC(R)
  int64_t A = 0;
  std::shared_ptr<ErrI> Err;
};

// The receiver's view of R: lacks Err, has a field the sender lacks.
struct RNarrow : Thing {
  KOVA_DYNAMIC(RNarrow)
  int64_t A = 0;
  std::string Extra;
};

struct Header {
  std::string RequestId;
  uint64_t Priority = 0;
};

struct Wide {
  Header Head;  // travels as a nested record
  bool B = false;
  int8_t I8 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint16_t U16 = 0;
  uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  std::string S;
  platform::Bytes Raw;
  std::vector<std::string> List;
  std::vector<Point> Points;
  std::map<std::string, platform::Any> Meta;
  std::optional<std::string> Opt;
  std::optional<Point> OptPoint;
  platform::Duration D;
  platform::Time T;
  std::vector<std::shared_ptr<ErrI>> Errors;
};

// Has R's field A but is an error record, not a T.
struct EA : ErrI {
  KOVA_DYNAMIC(EA)
  int64_t A = 0;
};

struct Lst {
  std::vector<std::string> List;
};

struct Wides {
  std::vector<Wide> Items;
};

// A chain of interface values.
struct Node : Thing {
  KOVA_DYNAMIC(Node)
  std::shared_ptr<Thing> Next;
};

// Same field names as Wide with narrower or different kinds.
struct NarrowInts {
  int8_t I64 = 0;
};
struct WrongKind {
  uint64_t I64 = 0;
};
struct NoCommon {
  std::string Unrelated;
};

}  // namespace gt

KOVA_DECLARE_TYPE(gt::Point);
KOVA_DECLARE_TYPE(gt::E);
KOVA_DECLARE_TYPE(gt::R);
KOVA_DECLARE_TYPE(gt::RNarrow);
KOVA_DECLARE_TYPE(gt::Header);
KOVA_DECLARE_TYPE(gt::Wide);
KOVA_DECLARE_TYPE(gt::NarrowInts);
KOVA_DECLARE_TYPE(gt::WrongKind);
KOVA_DECLARE_TYPE(gt::NoCommon);
KOVA_DECLARE_TYPE(gt::Lst);
KOVA_DECLARE_TYPE(gt::Wides);
KOVA_DECLARE_TYPE(gt::EA);
KOVA_DECLARE_TYPE(gt::Node);

KOVA_DEFINE_RECORD(gt::Point, "Point", KOVA_FIELD(X, ""), KOVA_FIELD(Y, ""));
KOVA_DEFINE_RECORD(gt::E, "E", KOVA_FIELD(Message, ""));
KOVA_DEFINE_RECORD(gt::R, "R", KOVA_FIELD(A, ""), KOVA_FIELD(Err, ""));
KOVA_DEFINE_RECORD(gt::RNarrow, "R", KOVA_FIELD(A, ""), KOVA_FIELD(Extra, ""));
KOVA_DEFINE_RECORD(gt::Header, "Header", KOVA_FIELD(RequestId, ""), KOVA_FIELD(Priority, ""));
KOVA_DEFINE_RECORD(gt::Wide, "Wide", KOVA_FIELD(Head, ""), KOVA_FIELD(B, ""), KOVA_FIELD(I8, ""),
                   KOVA_FIELD(I32, ""), KOVA_FIELD(I64, ""), KOVA_FIELD(U16, ""), KOVA_FIELD(U64, ""),
                   KOVA_FIELD(F32, ""), KOVA_FIELD(F64, ""), KOVA_FIELD(S, ""), KOVA_FIELD(Raw, ""),
                   KOVA_FIELD(List, ""), KOVA_FIELD(Points, ""), KOVA_FIELD(Meta, ""), KOVA_FIELD(Opt, ""),
                   KOVA_FIELD(OptPoint, ""), KOVA_FIELD(D, ""), KOVA_FIELD(T, ""), KOVA_FIELD(Errors, ""));
KOVA_DEFINE_RECORD(gt::NarrowInts, "Wide", KOVA_FIELD(I64, ""));
KOVA_DEFINE_RECORD(gt::WrongKind, "Wide", KOVA_FIELD(I64, ""));
KOVA_DEFINE_RECORD(gt::NoCommon, "Wide", KOVA_FIELD(Unrelated, ""));
KOVA_DEFINE_RECORD(gt::Lst, "Lst", KOVA_FIELD(List, ""));
KOVA_DEFINE_RECORD(gt::Wides, "Wides", KOVA_FIELD(Items, ""));
KOVA_DEFINE_RECORD(gt::EA, "EA", KOVA_FIELD(A, ""));
KOVA_DEFINE_RECORD(gt::Node, "Node", KOVA_FIELD(Next, ""));

namespace {

using platform::gob::Decoder;
using platform::gob::Encoder;
using platform::gob::Registry;
namespace r = platform::reflect;

std::string Hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size() + 1;) {
    while (i < hex.size() && hex[i] == ' ') ++i;
    if (i >= hex.size()) break;
    out.push_back(char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

Registry& TestRegistry() {
  static Registry* reg = [] {
    auto* r = new Registry();
    EXPECT_TRUE(r->Register("*main.E", r::type_of<gt::E>()));
    EXPECT_TRUE(r->Register("*main.R", r::type_of<gt::R>()));
    EXPECT_TRUE(r->Register("*main.Node", r::type_of<gt::Node>()));
    return r;
  }();
  return *reg;
}

// Go: gob.NewEncoder(&b).Encode(Point{22, 33}) (the example of the package documentation).
const char* kGoPoint =
    "1f ff 81 03 01 01 05 50 6f 69 6e 74 01 ff 82 00 01 02 01 01 58 01 04 00 01 01 59 01 04 00 00 00"
    " 07 ff 82 01 2c 01 42 00";
// Go: var t T = &R{A: 5, Err: &E{Message: "hi"}}; Encode(&t), with *main.R and *main.E
// registered: the inner interface value brings its type definition along mid-value.
const char* kGoNested =
    "27 10 00 07 2a 6d 61 69 6e 2e 52 ff 81 03 01 01 01 52 01 ff 82 00 01 02 01 01 41 01 04 00 01 03 45 72 72 01"
    " 10 00 00 00 33 ff 82 26 01 0a 01 07 2a 6d 61 69 6e 2e 45 ff 83 03 01 01 01 45 01 ff 84 00 01 01 01 07 4d 65"
    " 73 73 61 67 65 01 0c 00 00 00 09 ff 84 05 01 02 68 69 00 00";

TEST(Gob, WritesTheBytesGoWrites) {
  std::string out;
  ASSERT_TRUE(platform::gob::Encode(out, gt::Point{22, 33}));
  EXPECT_EQ(out, Hex(kGoPoint));

  std::shared_ptr<gt::Thing> t = std::make_shared<gt::R>();
  auto& rec = static_cast<gt::R&>(*t);
  rec.A = 5;
  auto e = std::make_shared<gt::E>();
  e->Message = "hi";
  rec.Err = e;
  out.clear();
  ASSERT_TRUE(platform::gob::Encode(out, t, TestRegistry()));
  EXPECT_EQ(out, Hex(kGoNested));
}

TEST(Gob, ReadsGoStreamsWithNestedDefinitions) {
  gt::Point p;
  ASSERT_TRUE(platform::gob::Decode(Hex(kGoPoint), p));
  EXPECT_EQ(p.X, 22);
  EXPECT_EQ(p.Y, 33);

  std::string bytes = Hex(kGoNested);
  std::shared_ptr<gt::Thing> t;
  auto st = platform::gob::Decode(bytes, t, TestRegistry());
  ASSERT_TRUE(st) << st.error().text();
  auto* rec = dynamic_cast<gt::R*>(t.get());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->A, 5);
  auto* e = dynamic_cast<gt::E*>(rec->Err.get());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Message, "hi");
}

TEST(Gob, SkipsFieldsTheReceiverLacksIncludingInterfacesWithDefinitions) {
  // The receiver registers its own R without Err: the interface value inside, which carries
  // a type definition in the middle of the outer value, must be skipped by structure.
  Registry reg;
  ASSERT_TRUE(reg.Register("*main.R", r::type_of<gt::RNarrow>()));
  ASSERT_TRUE(reg.Register("*main.E", r::type_of<gt::E>()));
  std::shared_ptr<gt::Thing> t;
  std::string bytes = Hex(kGoNested);
  auto st = platform::gob::Decode(bytes, t, reg);
  ASSERT_TRUE(st) << st.error().text();
  auto* rec = dynamic_cast<gt::RNarrow*>(t.get());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->A, 5);
  EXPECT_EQ(rec->Extra, "");
}

gt::Wide FullWide() {
  gt::Wide w;
  w.Head = {"req-1", 7};
  w.B = true;
  w.I8 = -128;
  w.I32 = -70000;
  w.I64 = INT64_MIN;
  w.U16 = 65535;
  w.U64 = UINT64_MAX;
  w.F32 = 1.5f;
  w.F64 = -2.25e300;
  w.S = "text \xff\x00 with nul";
  w.Raw.data = std::string("\x00\x01\x02", 3);
  w.List = {"a", "", "c"};
  w.Points = {{1, 2}, {0, 0}, {-3, 4}};
  w.Meta = {{"s", platform::Any("v")}, {"f", platform::Any(2.5)}, {"b", platform::Any(true)}, {"n", platform::Any()}};
  w.Opt = "set";
  w.OptPoint = gt::Point{0, 9};
  w.D = platform::Duration(-1500);
  w.T = platform::Time{63000000000, 123456789, 5 * 3600 + 30 * 60, false};
  auto e = std::make_shared<gt::E>();
  e->Message = "boom";
  w.Errors = {e, nullptr, e};
  return w;
}

void ExpectSameWide(const gt::Wide& a, const gt::Wide& b) {
  EXPECT_EQ(a.Head.RequestId, b.Head.RequestId);
  EXPECT_EQ(a.Head.Priority, b.Head.Priority);
  EXPECT_EQ(a.B, b.B);
  EXPECT_EQ(a.I8, b.I8);
  EXPECT_EQ(a.I32, b.I32);
  EXPECT_EQ(a.I64, b.I64);
  EXPECT_EQ(a.U16, b.U16);
  EXPECT_EQ(a.U64, b.U64);
  EXPECT_EQ(a.F32, b.F32);
  EXPECT_EQ(a.F64, b.F64);
  EXPECT_EQ(a.S, b.S);
  EXPECT_EQ(a.Raw, b.Raw);
  EXPECT_EQ(a.List, b.List);
  ASSERT_EQ(a.Points.size(), b.Points.size());
  for (size_t i = 0; i < a.Points.size(); ++i) {
    EXPECT_EQ(a.Points[i].X, b.Points[i].X);
    EXPECT_EQ(a.Points[i].Y, b.Points[i].Y);
  }
  EXPECT_EQ(a.Meta, b.Meta);
  EXPECT_EQ(a.Opt, b.Opt);
  EXPECT_EQ(a.OptPoint.has_value(), b.OptPoint.has_value());
  if (a.OptPoint && b.OptPoint) {
    EXPECT_EQ(a.OptPoint->Y, b.OptPoint->Y);
  }
  EXPECT_EQ(a.D, b.D);
  EXPECT_EQ(a.T, b.T);
  ASSERT_EQ(a.Errors.size(), b.Errors.size());
  for (size_t i = 0; i < a.Errors.size(); ++i) {
    ASSERT_EQ(a.Errors[i] == nullptr, b.Errors[i] == nullptr) << i;
    if (a.Errors[i]) {
      EXPECT_EQ(static_cast<gt::E&>(*a.Errors[i]).Message, static_cast<gt::E&>(*b.Errors[i]).Message);
    }
  }
}

TEST(Gob, RoundTripsEveryKind) {
  gt::Wide in = FullWide();
  std::string bytes;
  auto st = platform::gob::Encode(bytes, in, TestRegistry());
  ASSERT_TRUE(st) << st.error().text();
  gt::Wide out;
  st = platform::gob::Decode(bytes, out, TestRegistry());
  ASSERT_TRUE(st) << st.error().text();
  ExpectSameWide(in, out);
}

TEST(Gob, LeavesZeroValuesOutAndOptionalEmptyTextArrivesAbsent) {
  gt::Wide empty;
  std::string zero;
  ASSERT_TRUE(platform::gob::Encode(zero, empty, TestRegistry()));
  gt::Wide w;
  w.Opt = "";                 // present but empty: travels as nothing
  w.OptPoint = gt::Point{};   // a record is always sent, even when zero
  std::string bytes;
  ASSERT_TRUE(platform::gob::Encode(bytes, w, TestRegistry()));
  gt::Wide back;
  ASSERT_TRUE(platform::gob::Decode(bytes, back, TestRegistry()));
  EXPECT_FALSE(back.Opt.has_value());
  EXPECT_TRUE(back.OptPoint.has_value());
  // Only OptPoint (field delta and record end) adds bytes to the value message.
  EXPECT_EQ(bytes.size(), zero.size() + 2);
}

// Decodes bytes into a fresh T; the error text, or "ok".
template <class T>
std::string DecodeOnce(const std::string& bytes, T& out) {
  auto st = platform::gob::Decode(bytes, out, TestRegistry());
  return st ? std::string("ok") : st.error().text();
}

// A decoder reuses the definitions it has parsed for the opening bytes of an earlier stream of
// the same kind. Every stream here must decode exactly as on a thread that has seen nothing:
// the same ones, others sharing only their definitions, values cut short, definitions cut.
template <class T>
void ExpectAsFresh(const std::vector<std::string>& streams) {
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < streams.size(); ++i) {
      SCOPED_TRACE("stream " + std::to_string(i) + ", round " + std::to_string(round));
      T fresh{}, here{};
      std::string fresh_text;
      std::thread([&] { fresh_text = DecodeOnce(streams[i], fresh); }).join();
      EXPECT_EQ(DecodeOnce(streams[i], here), fresh_text);
      EXPECT_TRUE(r::DeepEqual(here, fresh));
    }
  }
}

TEST(Gob, StreamsOfOneKindDecodeAsFreshOnes) {
  std::string point = Hex(kGoPoint);
  std::string other_point = point;
  other_point[other_point.size() - 4] = 0x10;  // X = 8
  ExpectAsFresh<gt::Point>({point, other_point, point.substr(0, point.size() - 1), point.substr(0, 20),
                            point + point.substr(0, 33)});

  // The definitions arrive inside the interface value, some in messages of their own.
  std::string nested = Hex(kGoNested);
  std::string other_nested = nested;
  other_nested[other_nested.size() - 3] = 'o';  // "ho"
  std::string cut_inner = nested.substr(0, nested.size() - 12);
  std::string cut_defs = nested.substr(0, 30);
  ExpectAsFresh<std::shared_ptr<gt::Thing>>({nested, other_nested, cut_inner, cut_defs});

  gt::Wide w = FullWide();
  std::string wide;
  ASSERT_TRUE(platform::gob::Encode(wide, w, TestRegistry()));
  w.S = "another text";
  w.List.clear();
  std::string wide2;
  ASSERT_TRUE(platform::gob::Encode(wide2, w, TestRegistry()));
  ExpectAsFresh<gt::Wide>({wide, wide2, wide.substr(0, wide.size() - 5)});
}

TEST(Gob, OneStreamCarriesEachDefinitionOnce) {
  Encoder enc(TestRegistry());
  ASSERT_TRUE(enc.Encode(gt::Point{1, 2}));
  size_t first = enc.bytes().size();
  ASSERT_TRUE(enc.Encode(gt::Point{3, 4}));
  EXPECT_EQ(enc.bytes().size() - first, Hex("07 ff 82 01 06 01 08 00").size());
  std::string stream = enc.take();
  Decoder dec(stream, TestRegistry());
  gt::Point a, b, c;
  ASSERT_TRUE(dec.Decode(a));
  ASSERT_TRUE(dec.Decode(b));
  EXPECT_EQ(b.X, 3);
  EXPECT_EQ(b.Y, 4);
  auto st = dec.Decode(c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "EOF");
}

TEST(Gob, ChecksKindsAndRanges) {
  gt::Wide w;
  w.I64 = 300;
  std::string bytes;
  ASSERT_TRUE(platform::gob::Encode(bytes, w, TestRegistry()));

  struct Case {
    const char* name;
    std::function<platform::Status()> decode;
    std::string want;
  };
  std::vector<Case> cases = {
      {"narrowing out of range",
       [&] {
         gt::NarrowInts n;
         return platform::gob::Decode(bytes, n, TestRegistry());
       },
       "gob: value for \"I64\" out of range"},
      {"signed into unsigned",
       [&] {
         gt::WrongKind n;
         return platform::gob::Decode(bytes, n, TestRegistry());
       },
       "gob: wrong type (uint) for received field Wide.I64"},
      {"no field in common",
       [&] {
         gt::NoCommon n;
         return platform::gob::Decode(bytes, n, TestRegistry());
       },
       "gob: type mismatch: no fields matched compiling decoder for Wide"},
      {"record into a number",
       [&] {
         int64_t n;
         return platform::gob::Decode(bytes, n, TestRegistry());
       },
       "gob: decoding into local type int, received remote type Wide"},
  };
  for (const auto& c : cases) {
    auto st = c.decode();
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().is(platform::gob::kGobError)) << c.name;
    EXPECT_EQ(st.error().text(), c.want) << c.name;
  }
  // In range, the narrow receiver takes it.
  w.I64 = -100;
  bytes.clear();
  ASSERT_TRUE(platform::gob::Encode(bytes, w, TestRegistry()));
  gt::NarrowInts n;
  ASSERT_TRUE(platform::gob::Decode(bytes, n, TestRegistry()));
  EXPECT_EQ(n.I64, -100);
}

TEST(Gob, InterfaceValuesNeedRegisteredAssignableNames) {
  // Encoding an unregistered record fails and leaves nothing behind.
  Registry empty;
  std::shared_ptr<gt::Thing> t = std::make_shared<gt::R>();
  Encoder enc(empty);
  auto st = enc.Encode(t);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "gob: type not registered for interface: R");
  EXPECT_TRUE(enc.bytes().empty());

  // A name the decoder does not hold.
  std::string bytes = Hex(kGoNested);
  std::shared_ptr<gt::Thing> back;
  st = platform::gob::Decode(bytes, back, empty);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "gob: name not registered for interface: \"*main.R\"");

  // A registered record that is not of the receiving interface.
  Registry swapped;
  ASSERT_TRUE(swapped.Register("*main.R", r::type_of<gt::EA>()));
  ASSERT_TRUE(swapped.Register("*main.E", r::type_of<gt::E>()));
  st = platform::gob::Decode(bytes, back, swapped);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "gob: *main.R is not assignable to type T");
}

TEST(Gob, RegistryBindsEachNameAndTypeOnce) {
  Registry reg;
  EXPECT_TRUE(reg.Register("*main.E", r::type_of<gt::E>()));
  EXPECT_TRUE(reg.Register("*main.E", r::type_of<gt::E>()));  // the same pair again
  EXPECT_FALSE(reg.Register("*main.E", r::type_of<gt::R>()));
  EXPECT_FALSE(reg.Register("*main.Other", r::type_of<gt::E>()));
  EXPECT_EQ(reg.TypeFor("*main.E"), &r::type_of<gt::E>());
  EXPECT_EQ(reg.NameFor(r::type_of<gt::E>()), "*main.E");
  EXPECT_EQ(reg.TypeFor("*main.R"), nullptr);
}

TEST(Gob, EveryTruncationAndCorruptionIsAnErrorNotACrash) {
  gt::Wide in = FullWide();
  std::string bytes;
  ASSERT_TRUE(platform::gob::Encode(bytes, in, TestRegistry()));
  for (size_t n = 0; n < bytes.size(); ++n) {
    gt::Wide out;
    auto st = platform::gob::Decode(std::string_view(bytes).substr(0, n), out, TestRegistry());
    EXPECT_FALSE(st) << "prefix of " << n << " bytes decoded";
  }
  // Every single-byte change either decodes or fails cleanly (the sanitizer build and the
  // fuzzer look for crashes; here the run must simply finish).
  size_t failures = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    for (int delta : {1, 0x40, 0x80, 0xff}) {
      std::string b = bytes;
      b[i] = char(uint8_t(b[i]) + delta);
      gt::Wide out;
      failures += !platform::gob::Decode(b, out, TestRegistry());
    }
  }
  EXPECT_GT(failures, 0u);
}

TEST(Gob, RefusesHostileCountsIdsAndNesting) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* want;  // start of the error text
  };
  std::vector<Case> cases = {
      {"empty", "", "EOF"},
      {"message longer than input", Hex("7f ff 81"), "gob: unexpected EOF"},
      {"huge message length", Hex("f8 7f ff ff ff ff ff ff ff"), "gob: invalid message length"},
      {"nine-byte count", Hex("f7 00 00 00 00 00 00 00 00 00"), "gob: encoded unsigned integer out of range"},
      // A definition of id 64 twice.
      {"duplicate type id", Hex("0a ff 81 03 01 01 01 50 00 00 00") + Hex("0a ff 81 03 01 01 01 50 00 00 00"),
       "gob: duplicate type received"},
      {"reserved type id", Hex("09 0f 03 01 01 01 50 00 00 00"), "gob: duplicate type received"},
      // A record whose field refers to a type that is never defined.
      {"undefined field type",
       Hex("13 ff 81 03 01 01 01 50 00 01 01 01 01 58 01 ff fe 00 00 00") + Hex("03 ff 82 00"),
       "gob: bad data: undefined type"},
      {"definition without a kind", Hex("03 ff 81 00"), "gob: bad data: empty type definition"},
      {"field number out of bounds", std::string(Hex(kGoPoint)).substr(0, 32) + Hex("05 ff 82 01 2c 05"),
       "gob: bad data: field numbers out of bounds"},
  };
  for (const auto& c : cases) {
    gt::Point p;
    auto st = platform::gob::Decode(c.bytes, p, TestRegistry());
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text().rfind(c.want, 0), 0u) << c.name << ": " << st.error().text();
  }

  // A list count far beyond the bytes behind it is refused before any allocation.
  std::string bytes;
  ASSERT_TRUE(platform::gob::Encode(bytes, gt::Lst{{"x"}}, TestRegistry()));
  std::string tail = Hex("07 ff 82 01 01 01 78 00");
  ASSERT_EQ(bytes.substr(bytes.size() - tail.size()), tail);
  std::string hostile = bytes.substr(0, bytes.size() - tail.size()) + Hex("0b ff 82 01 fc 7f ff ff ff 01 78 00");
  gt::Lst out;
  auto st = platform::gob::Decode(hostile, out, TestRegistry());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "gob: decoding array or slice: length exceeds input size (2147483647 elements)");
  hostile = bytes.substr(0, bytes.size() - tail.size()) + Hex("07 ff 82 01 01 09 78 00");
  st = platform::gob::Decode(hostile, out, TestRegistry());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "gob: invalid string length 9: exceeds input size 2");
}

TEST(Gob, BoundsTheNestingOfInterfaceValues) {
  auto chain = [](int depth) {
    std::shared_ptr<gt::Thing> head;
    for (int i = 0; i < depth; ++i) {
      auto n = std::make_shared<gt::Node>();
      n->Next = head;
      head = n;
    }
    return head;
  };
  for (int depth : {10, 500}) {
    std::string bytes;
    ASSERT_TRUE(platform::gob::Encode(bytes, chain(depth), TestRegistry()));
    std::shared_ptr<gt::Thing> back;
    auto st = platform::gob::Decode(bytes, back, TestRegistry());
    if (depth == 10) {
      ASSERT_TRUE(st) << st.error().text();
      int n = 0;
      for (auto* p = back.get(); p; p = static_cast<gt::Node*>(p)->Next.get()) ++n;
      EXPECT_EQ(n, 10);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), "gob: invalid nesting depth");
    }
  }
}

}  // namespace

// Zero elements cost one byte each on the wire and their full size in memory: the decoder
// refuses a value that would take far more memory than its stream, and still reads large
// records whose bytes are real data.
TEST(Gob, RefusesValuesThatDecodeFarBeyondTheirInput) {
  ASSERT_GT(sizeof(gt::Wide), 256u);
  gt::Wides zeros;
  zeros.Items.resize(200000);
  std::string bytes;
  ASSERT_TRUE(platform::gob::Encode(bytes, zeros, TestRegistry()));
  ASSERT_LT(bytes.size(), 4 * zeros.Items.size());  // a few bytes per element
  gt::Wides back;
  auto st = platform::gob::Decode(bytes, back, TestRegistry());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("gob: decoded value too large: more than ", 0), 0u) << st.error().text();

  // Real data of the same count, and a single large text, decode.
  gt::Wides full;
  full.Items.resize(20000);
  for (size_t i = 0; i < full.Items.size(); ++i) {
    auto& w = full.Items[i];
    w.Head.RequestId = "req-" + std::to_string(i);
    w.S = "some text of the element";
    w.I64 = int64_t(i);
    w.List = {"a", "b"};
  }
  full.Items[7].S.assign(8 << 20, 'x');
  bytes.clear();
  ASSERT_TRUE(platform::gob::Encode(bytes, full, TestRegistry()));
  gt::Wides got;
  ASSERT_TRUE(platform::gob::Decode(bytes, got, TestRegistry()));
  ASSERT_EQ(got.Items.size(), full.Items.size());
  EXPECT_EQ(got.Items[7].S.size(), size_t(8) << 20);
  EXPECT_EQ(got.Items[19999].Head.RequestId, "req-19999");
}

namespace {

int64_t StatusKB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::strlen(field)));
  return -1;
}

// Resets the peak resident size (VmHWM) to the current one, after the allocator gave its
// free pages back, and returns it.
int64_t ResetPeakKB() {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  return StatusKB("VmHWM:");
}

// Runs fn on n threads released at once.
void AllAtOnce(int n, const std::function<void(int)>& fn) {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::vector<std::thread> ts;
  for (int i = 0; i < n; ++i)
    ts.emplace_back([&, i] {
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return go; });
      }
      fn(i);
    });
  {
    std::lock_guard lk(mu);
    go = true;
  }
  cv.notify_all();
  for (auto& t : ts) t.join();
}

}  // namespace

// Many decodes at once: a stream whose element count alone passes its bound is refused before
// any element is decoded, and the memory that decodes in progress hold together is bounded,
// while an ordinary record decodes beside them.
TEST(Gob, ConcurrentDecodesShareOneMemoryBudget) {
  gt::Wides small;
  small.Items.resize(3);
  small.Items[1].S = "ordinary";
  std::string ordinary;
  ASSERT_TRUE(platform::gob::Encode(ordinary, small, TestRegistry()));

  // A million empty elements in about a megabyte: the count claims hundreds of megabytes.
  gt::Wides zeros;
  zeros.Items.resize(1000000);
  std::string claims;
  ASSERT_TRUE(platform::gob::Encode(claims, zeros, TestRegistry()));
  zeros = {};
  int64_t base = ResetPeakKB();
  std::atomic<int> refused{0}, ordinary_ok{0};
  AllAtOnce(40, [&](int i) {
    gt::Wides back;
    auto st = platform::gob::Decode(claims, back, TestRegistry());
    if (!st && st.error().text().rfind("gob: decoded value too large: ", 0) == 0) ++refused;
    gt::Wides o;
    if (i % 4 == 0 && platform::gob::Decode(ordinary, o, TestRegistry()) && o.Items.size() == 3) ++ordinary_ok;
  });
  EXPECT_EQ(refused.load(), 40);
  EXPECT_EQ(ordinary_ok.load(), 10);
  EXPECT_LT(StatusKB("VmHWM:") - base, 64 * 1024) << "refused streams took memory before they were refused";

  // Real elements within each stream's own bound (about 70 MB each): together they may hold
  // the shared budget (256 MB) and little more; those that would pass it fail.
  gt::Wides real;
  real.Items.resize(200000);
  for (auto& w : real.Items) w.I64 = int64_t(1) << 40;
  std::string heavy;
  ASSERT_TRUE(platform::gob::Encode(heavy, real, TestRegistry()));
  real = {};
  base = ResetPeakKB();
  std::atomic<int> decoded{0}, exhausted{0}, other{0};
  AllAtOnce(24, [&](int i) {
    {
      gt::Wides back;
      auto st = platform::gob::Decode(heavy, back, TestRegistry());
      if (st && back.Items.size() == 200000) ++decoded;
      else if (!st && st.error().text().rfind("gob: decoding memory exhausted: ", 0) == 0) ++exhausted;
      else ++other;
    }
    gt::Wides o;
    if (i % 4 == 0 && platform::gob::Decode(ordinary, o, TestRegistry()) && o.Items.size() == 3) ++ordinary_ok;
  });
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(decoded.load() + exhausted.load(), 24);
  EXPECT_EQ(ordinary_ok.load(), 16);
  // The budget and allowances, what a growing list holds while it moves to a larger block
  // (half as much again), and decoded values that are still alive after their decode gave its
  // share back: a thread that has finished its decode may wait for the processor before its
  // value (about 70 MB) is freed, and on a loaded machine several do at once, so the bound
  // leaves room for a few of them (1 GiB was passed by 30 MB once). Unbounded, the 24 decodes
  // take about 2.3 GB.
  EXPECT_LT(StatusKB("VmHWM:") - base, 1536 * 1024);
  // All of it is given back: one such decode alone succeeds.
  gt::Wides alone;
  EXPECT_TRUE(platform::gob::Decode(heavy, alone, TestRegistry()));
}
