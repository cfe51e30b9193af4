// Payload texts of tasks: Go-made golden payloads, round trips, the registered names, and
// the inputs that must fail.
#include "kovaqueue/encoding.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kovaqueue/cases.hpp"
#include "kovaqueue/records.hpp"
#include "platform/gob/gob.hpp"
#include "platform/json/json.hpp"

namespace fake {
using namespace cent_common;

// A sender's StartVmRequest whose InstanceId is a number.
struct NumericStart : TaskRecord {
  KOVA_DYNAMIC(NumericStart)
  int64_t InstanceId = 0;
};
// A record sharing no field with the receiver's.
struct Foreign : TaskRecord {
  KOVA_DYNAMIC(Foreign)
  std::string Foo;
};
// A sender's NodeRegister with fields the receiver lacks, of every kind.
struct LongRegister : TaskRecord {
  KOVA_DYNAMIC(LongRegister)
  std::vector<VmInfo> Extra;
  std::string NodeId;
  std::shared_ptr<GoError> ExtraErr;
  std::map<std::string, platform::Any> ExtraMeta;
  platform::Time ExtraTime;
};
}  // namespace fake

KOVA_DECLARE_TYPE(fake::NumericStart);
KOVA_DECLARE_TYPE(fake::Foreign);
KOVA_DECLARE_TYPE(fake::LongRegister);
// The record goes out under the receiver's type name, and InstanceId keeps the receiver's field
// name, so only the kind of the value differs.
KOVA_DEFINE_RECORD(fake::NumericStart, "StartVmRequest", KOVA_EMBED(cent_common::HasRequestId),
                   KOVA_FIELD(InstanceId, ""));
// No HasRequestId is embedded here, unlike in the other two: a shared RequestId or Priority would
// count as a matching field and the decode would no longer fail.
KOVA_DEFINE_RECORD(fake::Foreign, "NodeRegister", KOVA_FIELD(Foo, ""));
KOVA_DEFINE_RECORD(fake::LongRegister, "NodeRegister", KOVA_EMBED(cent_common::HasRequestId),
                   KOVA_FIELD(Extra, ""), KOVA_FIELD(NodeId, ""), KOVA_FIELD(ExtraErr, ""),
                   KOVA_FIELD(ExtraMeta, ""), KOVA_FIELD(ExtraTime, ""));

namespace {

namespace r = platform::reflect;
using cent_common::Task;

// A file that can't be opened yields an empty string, not an error, so callers that need a payload
// must check for it. Trailing line ends are cut so that the text is the payload alone.
std::string Golden(const std::string& name) {
  std::ifstream f(std::string(KOVA_SOURCE_DIR) + "/tests/kovaqueue/golden/" + name + ".b64");
  std::stringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// A payload made by our encoder with another registry (a sender with other records).
std::string ForeignPayload(std::string_view name, const r::TypeInfo& type, std::shared_ptr<Task> task) {
  // A registry of its own lets the receiver's wire name stand for the fake type, while the default
  // registry, which Decode uses, keeps the real record under that name.
  platform::gob::Registry reg;
  EXPECT_TRUE(reg.Register(name, type));
  // Needed by LongRegister, whose ExtraErr holds an AgentError behind an interface pointer; such a
  // value is sent with its registered name.
  EXPECT_TRUE(reg.Register("*cent_common.AgentError", r::type_of<cent_common::AgentError>()));
  std::string bytes;
  // Encoded through a Task pointer, so the stream carries an interface value with the concrete
  // type's name, as a queue payload does.
  auto st = platform::gob::Encode(bytes, task, reg);
  EXPECT_TRUE(st) << st.error().text();
  return kovaqueue::Base64Encode(bytes);
}

TEST(Payload, DecodesGoMadeGoldenPayloads) {
  for (const auto& c : cases::All()) {
    std::string text = Golden(c.name);
    // Empty text is itself a valid payload, the absent task, so a missing golden file is caught
    // here by name.
    ASSERT_FALSE(text.empty()) << c.name;
    EXPECT_EQ(cases::DecodeAndCompare(c, text), "") << c.name;
  }
}

TEST(Payload, RoundTripsEveryCase) {
  for (const auto& c : cases::All()) {
    auto text = cases::Encode(c);
    ASSERT_TRUE(text) << c.name << ": " << text.error().text();
    EXPECT_EQ(cases::DecodeAndCompare(c, *text), "") << c.name;
  }
}

TEST(Payload, AbsentTaskIsTheEmptyText) {
  // Null and the empty text stand for each other in both directions, and neither is an error.
  auto text = kovaqueue::Encode(nullptr);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "");
  auto task = kovaqueue::Decode("");
  ASSERT_TRUE(task);
  EXPECT_EQ(*task, nullptr);
}

TEST(Payload, EachPayloadIsAStreamOfItsOwn) {
  auto all = cases::All();
  auto a = kovaqueue::Encode(all[0].task);
  auto b = kovaqueue::Encode(all[0].task);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);  // the second carries the type definitions again
  // Each text is decoded separately, which works only if neither relies on type definitions sent
  // in the other.
  for (const auto& text : {*a, *b}) {
    auto t = kovaqueue::Decode(text);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_TRUE(r::DeepEqual(*t, all[0].task));
  }
}

TEST(Payload, RegistersTheThirtyOneNamesInOrder) {
  // These names travel inside payloads, so changing one breaks exchange with a peer that still
  // uses the old name. Count, ends and two inner places are pinned; index 19 shows a name with a
  // path and no leading star.
  const auto& names = kovaqueue::RegisteredTaskTypes();
  ASSERT_EQ(names.size(), 31u);
  EXPECT_EQ(names[0].first, "*kovaqueue.StandardResponse");
  EXPECT_EQ(names[1].first, "*cent_common.Task");
  EXPECT_EQ(names[19].first, "kova/kovaqueue.PostResponse");
  EXPECT_EQ(names[30].first, "*cent_common.WrapperError");
  kovaqueue::RegisterTaskTypes();
  kovaqueue::RegisterTaskTypes();  // again: changes nothing
  auto& reg = platform::gob::Registry::Default();
  for (const auto& [name, type] : names) {
    // Both directions must agree: decoding looks up the type by name, encoding the name by type.
    EXPECT_EQ(reg.TypeFor(name), type) << name;
    EXPECT_EQ(reg.NameFor(*type), name);
  }
}

TEST(Payload, DropsFieldsTheReceiverLacks) {
  auto sent = std::make_shared<fake::LongRegister>();
  sent->RequestId = "r1";
  sent->Priority = 3;
  sent->NodeId = "node-z";
  // Two elements with different fields set, one of them holding a nested list, so the decoder has
  // to walk real nested data in order to skip it.
  sent->Extra = {cent_common::VmInfo{}, cent_common::VmInfo{}};
  sent->Extra[0].Id = "vm";
  sent->Extra[1].PortForwardingRules = std::vector<cent_common::PortForwardingRule>{{1, 2, "tcp", "x"}};
  sent->ExtraErr = std::make_shared<cent_common::AgentError>("nested", 3);
  sent->ExtraMeta = {{"k", platform::Any(1.5)}};
  sent->ExtraTime = platform::Time::Unix(1700000000, 5);
  auto text = ForeignPayload("*cent_common.NodeRegister", r::type_of<fake::LongRegister>(), sent);
  auto got = kovaqueue::Decode(text);
  ASSERT_TRUE(got) << got.error().text();
  // The name in the stream is resolved in the receiver's registry, so the sent LongRegister
  // arrives as a NodeRegister.
  auto* reg = dynamic_cast<cent_common::NodeRegister*>(got->get());
  ASSERT_NE(reg, nullptr);
  // NodeId lies between unknown fields, after Extra and before ExtraErr. It arrives whole only if
  // skipping Extra consumed exactly its bytes.
  EXPECT_EQ(reg->NodeId, "node-z");
  EXPECT_EQ(reg->RequestId, "r1");
  EXPECT_EQ(reg->Priority, 3u);
}

TEST(Payload, RefusesBadInput) {
  std::string start = Golden("task_StartVmRequest");
  auto bytes = kovaqueue::Base64Decode(start);
  ASSERT_TRUE(bytes);
  std::string renamed = *bytes;
  auto at = renamed.find("*cent_common.StartVmRequest");
  ASSERT_NE(at, std::string::npos);
  // Both names are 27 bytes long, so every length in the stream stays right and only the name
  // lookup can fail.
  renamed.replace(at, 27, "*cent_common.StartVmRequesX");

  std::string agent_error;
  {
    // Held as a GoError pointer so that it too is encoded as a named interface value. The name is
    // registered, and the decode must still fail because the type is no Task.
    std::shared_ptr<cent_common::GoError> e = std::make_shared<cent_common::AgentError>("x", 1);
    // The Encode call below is given no registry, so the default one must hold the names by then.
    kovaqueue::RegisterTaskTypes();
    std::string b;
    ASSERT_TRUE(platform::gob::Encode(b, e));
    agent_error = kovaqueue::Base64Encode(b);
  }
  auto numeric = std::make_shared<fake::NumericStart>();
  numeric->InstanceId = 7;
  auto foreign = std::make_shared<fake::Foreign>();
  foreign->Foo = "bar";

  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // An empty want asks only that decoding fails, whatever the text. In "not base64!" the reported
  // byte 3 is the space, counted from 0.
  std::vector<Case> bad = {
      {"not base64", "not base64!", "illegal base64 data at input byte 3"},
      {"missing padding", start.substr(0, start.size() - 1), ""},
      {"unregistered name", kovaqueue::Base64Encode(renamed),
       "gob: name not registered for interface: \"*cent_common.StartVmRequesX\""},
      {"error record as payload", agent_error, "gob: *cent_common.AgentError is not assignable to type Task"},
      {"kind mismatch", ForeignPayload("*cent_common.StartVmRequest", r::type_of<fake::NumericStart>(), numeric),
       "gob: wrong type (string) for received field StartVmRequest.InstanceId"},
      {"no matching field", ForeignPayload("*cent_common.NodeRegister", r::type_of<fake::Foreign>(), foreign),
       "gob: type mismatch: no fields matched compiling decoder for NodeRegister"},
  };
  for (const auto& c : bad) {
    auto got = kovaqueue::Decode(c.text);
    ASSERT_FALSE(got) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(got.error().text(), c.want) << c.name;
    }
  }
}

TEST(Payload, EveryTruncationFails) {
  for (const auto& name : {"task_StartVmResponse", "task_NodeStatusUpdate", "task_SaveImageResponse"}) {
    std::string text = Golden(name);
    // Starts at 1 because the prefix of length 0 is the empty text, which decodes successfully as
    // an absent task.
    for (size_t n = 1; n < text.size(); ++n)
      EXPECT_FALSE(kovaqueue::Decode(text.substr(0, n))) << name << " text prefix " << n;
    auto bytes = kovaqueue::Base64Decode(text);
    ASSERT_TRUE(bytes);
    // Cut bytes are encoded again, so the base64 is well formed at every length and the failure
    // has to come from the gob decoder. The loop above cuts the text itself, where most lengths
    // already break the base64.
    for (size_t n = 1; n < bytes->size(); ++n)
      EXPECT_FALSE(kovaqueue::Decode(kovaqueue::Base64Encode(bytes->substr(0, n)))) << name << " byte prefix " << n;
  }
}

TEST(Base64, MatchesGoStdEncoding) {
  struct Case {
    std::string in, enc;
  };
  // The last pair needs the "/" of the standard alphabet, which the URL alphabet replaces with
  // "_": ff fe 00 gives the six-bit values 63, 63, 56, 0, hence "//4A". Its length is given so
  // that the zero byte is kept.
  for (const auto& c : std::vector<Case>{{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
                                        {std::string("\xff\xfe\x00", 3), "//4A"}}) {
    EXPECT_EQ(kovaqueue::Base64Encode(c.in), c.enc);
    auto d = kovaqueue::Base64Decode(c.enc);
    ASSERT_TRUE(d) << c.enc;
    EXPECT_EQ(*d, c.in);
  }
  auto d = kovaqueue::Base64Decode("Zm9v\r\nYmFy\n");  // line breaks are skipped
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, "foobar");
  struct Bad {
    const char* in;
    const char* want;
  };
  // The offsets follow Go's rules: an unfinished group without padding is reported at its start (0
  // for "Zg"), missing padding at the end of the input (3 for "Zg="), and data after complete
  // padding at its first byte (4 for "Zg==Zg==").
  for (const auto& b : std::vector<Bad>{{"Zg", "illegal base64 data at input byte 0"},
                                       {"Zg=", "illegal base64 data at input byte 3"},
                                       {"Z===", "illegal base64 data at input byte 1"},
                                       {"Zg==Zg==", "illegal base64 data at input byte 4"},
                                       {"Zm9v*", "illegal base64 data at input byte 4"}}) {
    auto r = kovaqueue::Base64Decode(b.in);
    ASSERT_FALSE(r) << b.in;
    EXPECT_EQ(r.error().text(), b.want) << b.in;
  }
}

TEST(QueueRecords, JSONKeysOfTheProtocol) {
  // A null body leaves the "body" key out, whereas the empty TaskResponse further down keeps it,
  // with both of its fields as empty strings. Clients can thus tell no body from an empty one.
  kovaqueue::StandardResponse none{"OK", "running", nullptr};
  auto j = platform::json::Marshal(none);
  ASSERT_TRUE(j) << j.error().text();
  EXPECT_EQ(*j, R"({"status":"OK","message":"running"})");

  kovaqueue::StandardResponse empty{"OK", "", std::make_shared<kovaqueue::TaskResponse>()};
  j = platform::json::Marshal(empty);
  ASSERT_TRUE(j) << j.error().text();
  EXPECT_EQ(*j, R"({"status":"OK","message":"","body":{"task":"","id":""}})");

  auto post = std::make_shared<kovaqueue::PostResponse>();
  post->ID = "ready/1000/j<1>";
  j = platform::json::Marshal(kovaqueue::StandardResponse{"OK", "", post});
  ASSERT_TRUE(j) << j.error().text();
  EXPECT_EQ(*j, R"({"status":"OK","message":"","body":{"id":"ready/1000/j\u003c1\u003e"}})");

  kovaqueue::PostHTTPRequest req;
  // The ttl is a plain number of nanoseconds, here 1.5 s, and the unknown key "other" is ignored,
  // not refused.
  ASSERT_TRUE(platform::json::Unmarshal(R"({"task":"QUJD","ttl":1500000000,"priority":5,"other":1})", req));
  EXPECT_EQ(req.Task, "QUJD");
  EXPECT_EQ(req.TTL.ns, 1500000000);
  EXPECT_EQ(req.Priority, 5);
  j = platform::json::Marshal(kovaqueue::PostHTTPRequest{"t", platform::Duration(2), 0});
  ASSERT_TRUE(j);
  EXPECT_EQ(*j, R"({"task":"t","ttl":2})");  // priority 0 left out

  kovaqueue::ReleaseRequest rel;
  kovaqueue::DoneRequest done;
  ASSERT_TRUE(platform::json::Unmarshal(R"({"id":"ready/1/x"})", rel));
  ASSERT_TRUE(platform::json::Unmarshal(R"({"id":"ready/2/y"})", done));
  EXPECT_EQ(rel.ID, "ready/1/x");
  EXPECT_EQ(done.ID, "ready/2/y");
  EXPECT_EQ(empty.GetStatus(), "OK");
  EXPECT_EQ(none.GetMessage(), "running");
}

TEST(MalformedKey, TextIsTheMessage) {
  auto e = kovaqueue::MalformedKey("queue/cmd/x");
  EXPECT_TRUE(e.is(kovaqueue::kMalformedKeyError));
  EXPECT_EQ(e.text(), "could not understand key queue/cmd/x");
  // The typed detail stays reachable from the general error and gives the same text; asserted
  // first because the next line dereferences it.
  ASSERT_NE(e.detail_as<kovaqueue::MalformedKeyError>(), nullptr);
  EXPECT_EQ(e.detail_as<kovaqueue::MalformedKeyError>()->Error(), e.text());
  EXPECT_EQ(kovaqueue::MalformedPriority("queue/cmd/ready/x/1").text(),
            "could not understand priority for key queue/cmd/ready/x/1");
}

}  // namespace
