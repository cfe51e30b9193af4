/*
 * Exercises the shared task, error, metadata and VM records in process, with no peer program.
 * Header tests take a clock reading on each side of a call and expect the stored second to lie
 * between them, then store small fixed values to show that these survive a second call. Error
 * tests send each record through ToError and back through FromError and compare type, text and
 * fields. Metadata and merge rules run from tables of input and expected result. The tests share
 * only a clock helper and an identifier pattern, so they can run in any order.
 */
#include "cent_common/cent_common.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>

#include "utils/failing_random.hpp"

using namespace cent_common;
using platform::Any;

namespace {
// Whole seconds with the fraction cut off, so two readings around a call may be equal. The range
// checks below therefore include both ends.
int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
// Accepts only lower-case version 4 identifiers: the third group starts with 4, and the fourth
// with 8, 9, a or b, which carries the variant bits.
const std::regex kUUID("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
}  // namespace

TEST(TaskHeader, CreateTimestampKeepsAnExistingValue) {
  StartVmRequest r;
  // The second may change during the call, so the stored time is checked against a range and not
  // against one reading.
  int64_t before = unix_now();
  r.CreateTimestamp();
  int64_t after = unix_now();
  EXPECT_GE(r.GetTimestamp(), before);
  EXPECT_LE(r.GetTimestamp(), after);
  // 42 lies decades before the current time, so a second call that overwrote it would be noticed
  // at once.
  r.Timestamp = 42;
  r.CreateTimestamp();
  EXPECT_EQ(r.Timestamp, 42);
}

TEST(TaskHeader, CreateTimestampAndIDKeepsAnExistingId) {
  SaveImageRequest r;
  ASSERT_TRUE(r.CreateTimestampAndID());
  EXPECT_TRUE(std::regex_match(r.RequestId, kUUID)) << r.RequestId;
  EXPECT_NE(r.Timestamp, 0);
  // Identifier and time are both replaced by fixed values, so the second call has nothing to fill
  // in and must still report success.
  r.RequestId = "mine";
  r.Timestamp = 7;
  ASSERT_TRUE(r.CreateTimestampAndID());
  EXPECT_EQ(r.RequestId, "mine");
  EXPECT_EQ(r.Timestamp, 7);
}

TEST(TaskHeader, SetReserveExpiryThroughTheInterface) {
  struct Case {
    int64_t timeout_s;
  };
  // Zero expires at the current second, and a negative timeout is not clamped: -3 gives an expiry
  // three seconds in the past.
  for (Case c : {Case{0}, Case{15}, Case{-3}}) {
    std::shared_ptr<Task> t = std::make_shared<TerminateVmRequest>();
    int64_t before = unix_now();
    t->SetReserveExpiry(platform::Duration(c.timeout_s * platform::Duration::Second));
    int64_t after = unix_now();
    EXPECT_GE(t->GetReserveExpiry(), before + c.timeout_s);
    EXPECT_LE(t->GetReserveExpiry(), after + c.timeout_s);
  }
  // With an explicit clock the fraction is dropped.
  HasRequestId h;
  // 1000.999999999 s plus 15 s is 1015.999999999 s, stored as 1015; rounding to the nearest second
  // would give 1016.
  h.SetReserveExpiryFrom(platform::Time::Unix(1000, 999999999), platform::Duration(15 * platform::Duration::Second));
  EXPECT_EQ(h.ReserveExpiryTimestamp, 1015);
  // The fraction is dropped after the sum: 1000.6 + 0.5 = 1001.1 gives 1001, while cutting the
  // start time to 1000 first would give 1000.
  h.SetReserveExpiryFrom(platform::Time::Unix(1000, 600000000), platform::Duration(500 * platform::Duration::Millisecond));
  EXPECT_EQ(h.ReserveExpiryTimestamp, 1001);
}

TEST(TaskHeader, TaskOperationsReadTheHeader) {
  auto r = std::make_shared<NodeConfigRequest>();
  r->RequestId = "rid";
  r->Priority = 1;
  r->Timestamp = 5;
  r->ReserveExpiryTimestamp = 9;
  std::shared_ptr<Task> t = r;
  EXPECT_EQ(t->GetRequestId(), "rid");
  EXPECT_EQ(t->GetPriority(), 1u);
  EXPECT_EQ(t->GetTimestamp(), 5);
  EXPECT_EQ(t->GetReserveExpiry(), 9);
  // Compares addresses, not names: the call through the Task pointer must reach the one descriptor
  // of the concrete record type.
  EXPECT_EQ(&t->dynamic_type(), &platform::reflect::type_of<NodeConfigRequest>());
}

TEST(TaskRecords, NewPKGInstallRequest) {
  std::set<std::string> ids;
  // Repeats the call so that the set can catch an identifier handed out twice; insert reports
  // false for a duplicate.
  for (int i = 0; i < 50; ++i) {
    auto r = NewPKGInstallRequest("/pkg/KovaAgent.pkg", "1.2.3");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(r->Force);
    EXPECT_TRUE(r->StopAgent);
    EXPECT_EQ(r->Host, "");
    EXPECT_EQ(r->Priority, 0u);
    EXPECT_EQ(r->PKGPath, "/pkg/KovaAgent.pkg");
    EXPECT_EQ(r->ControllerVersion, "1.2.3");
    // The clock is read only after the record was made, so a difference of up to two seconds is
    // allowed.
    EXPECT_NEAR(double(r->Timestamp), double(unix_now()), 2);
    EXPECT_TRUE(std::regex_match(r->RequestId, kUUID));
    EXPECT_TRUE(ids.insert(r->RequestId).second) << "repeated id " << r->RequestId;
  }
}

TEST(TaskRecords, EmbeddedHeaderIsAFieldNamedAfterItsType) {
  const auto& ti = platform::reflect::type_of<StartVmResponse>();
  ASSERT_FALSE(ti.fields.empty());
  EXPECT_EQ(ti.fields[0].name, "HasRequestId");
  EXPECT_TRUE(ti.fields[0].has(platform::reflect::Embedded));
  const auto& se = platform::reflect::type_of<ScriptError>();
  EXPECT_EQ(se.fields[0].name, "AgentError");
  StartVmResponse r;
  r.RequestId = "x";
  // The reflected address must point at the header inside r itself; reading back the "x" written
  // through r proves it.
  auto* hdr = static_cast<HasRequestId*>(ti.fields[0].addr(&r));
  EXPECT_EQ(hdr->RequestId, "x");
}

TEST(ErrorRecords, Texts) {
  struct Case {
    std::shared_ptr<GoError> err;
    std::string text;
    const platform::ErrorKind* kind;
  };
  // A WrapperError's text is its message followed by the second argument in parentheses, which
  // stay even when that argument is empty: "odd ()".
  std::vector<Case> cases = {
      {std::make_shared<AgentError>("boom", 3), "boom", &kAgentError},
      {std::make_shared<ScriptError>("script failed", 127), "script failed", &kScriptError},
      {std::make_shared<WrapperError>("disk full", "io"), "disk full (io)", &kWrapperError},
      {std::make_shared<WrapperError>("odd", ""), "odd ()", &kWrapperError},
      {std::make_shared<BaseError>("base"), "base", &kBaseError},
      {std::make_shared<WrongStateError>("wrong state"), "wrong state", &kWrongStateError},
      {std::make_shared<ConfigurationError>("No authentication methods configured"),
       "No authentication methods configured", &kConfigurationError},
      {std::make_shared<TemplateMissingError>("t1"), "template t1 was not found", &kTemplateMissingError},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err->Error(), c.text);
    platform::Error e = ToError(c.err);
    EXPECT_EQ(e.text(), c.text);
    EXPECT_TRUE(e.is(*c.kind)) << c.text;
    // And back: the same record (type and fields), not the same object.
    auto back = FromError(e);
    ASSERT_TRUE(back);
    EXPECT_NE(back.get(), c.err.get());
    EXPECT_EQ(&back->dynamic_type(), &c.err->dynamic_type());
    // The two pointers differ, as checked above, so equality here can only come from comparing the
    // records they point to.
    EXPECT_TRUE(platform::reflect::DeepEqual(platform::reflect::type_of<std::shared_ptr<GoError>>(), &back, &c.err));
  }
}

TEST(ErrorRecords, PlainErrorsBecomeTextErrors) {
  auto back = FromError(platform::Error("just text"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Error(), "just text");
  EXPECT_EQ(&back->dynamic_type(), &platform::reflect::type_of<TextError>());
  EXPECT_TRUE(ToError(back).is(platform::kGenericError));
  // ErrorRecord gives null for an error that carries no record, whereas FromError wraps the same
  // kind of error in a TextError.
  EXPECT_EQ(ErrorRecord(platform::Error("x")), nullptr);
  EXPECT_EQ(ToError(std::shared_ptr<GoError>()).text(), "");
}

TEST(InstanceMetadata, Validate) {
  struct Case {
    InstanceMetadata md;
    std::string err;  // "" = valid
  };
  // The expected texts use Go's value formatting: null prints as <nil>, 1.0 as 1, 2e6 as 2e+06,
  // and a nested object as map[...].
  std::vector<Case> cases = {
      {{}, ""},
      {{{"s", Any("text")}, {"n", Any(1.5)}, {"b", Any(true)}}, ""},
      {{{"a", Any("ok")}, {"k", Any(nullptr)}},
       "Invalid metadata value <nil> for key k. Only strings, booleans and numbers allowed"},
      {{{"l", Any(Any::Array{Any(1.0), Any("x")})}},
       "Invalid metadata value [1 x] for key l. Only strings, booleans and numbers allowed"},
      {{{"m", Any(Any::Object{{"a", Any(true)}, {"b", Any(2e6)}})}},
       "Invalid metadata value map[a:true b:2e+06] for key m. Only strings, booleans and numbers allowed"},
  };
  for (const auto& c : cases) {
    auto st = c.md.Validate();
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.err);
    }
  }
}

TEST(InstanceMetadata, Merge) {
  struct Case {
    InstanceMetadata base, incoming, want;
  };
  // An empty string deletes its key, so {a:1, b:2} merged with {a:""} leaves {b:2}. Other values,
  // false included, replace or add, and an empty string for an absent key adds nothing.
  std::vector<Case> cases = {
      {{{"a", Any("1")}, {"b", Any("2")}}, {{"a", Any("")}}, {{"b", Any("2")}}},
      {{{"a", Any("1")}}, {{"n", Any(3.0)}}, {{"a", Any("1")}, {"n", Any(3.0)}}},
      {{{"a", Any("1")}}, {}, {{"a", Any("1")}}},
      {{{"a", Any("1")}}, {{"a", Any(false)}, {"gone", Any("")}}, {{"a", Any(false)}}},
  };
  // Merge changes base in place, so the loop variable can't be const.
  for (auto& c : cases) {
    c.base.Merge(c.incoming);
    EXPECT_EQ(c.base, c.want);
  }
}

TEST(Records, Operations) {
  EXPECT_TRUE(IsStopped(std::optional<VmInfo>(VmInfo{.Status = "stopped"})));
  EXPECT_FALSE(IsStopped(std::optional<VmInfo>(VmInfo{.Status = "Stopped"})));
  EXPECT_FALSE(IsStopped(std::optional<VmInfo>()));
  Instance in;
  in.State = "Scheduling";
  EXPECT_TRUE(in.IsScheduling());
  in.State = "Pulling";
  EXPECT_FALSE(in.IsScheduling());
  // An instance whose group was never set counts as a member of the group with the empty name.
  EXPECT_TRUE(in.IsInGroup(""));
  in.GroupId = "g";
  EXPECT_TRUE(in.IsInGroup("g"));
  EXPECT_FALSE(in.IsInGroup("G"));
  // Megabytes are divided by 1024 and rounded down: 4096M gives 4, and 512M gives 0.
  for (auto [ram, gb] : std::vector<std::pair<std::string, int64_t>>{{"8G", 8}, {"4096M", 4}, {"512M", 0}}) {
    VMConfig c;
    c.RAM = ram;
    EXPECT_EQ(c.GetRAMInGB(), gb) << ram;
  }
}

TEST(TaskRecords, FailedRandomSourceFailsTheOperation) {
  testrand::FailingRandom failing;
  auto r = NewPKGInstallRequest("/pkg/KovaAgent.pkg", "1.0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("can't create uuids, error: ", 0), 0u);
  EXPECT_FALSE(CreateRequestID());
  SaveImageRequest s;
  // The identifier fails before the timestamp is stored, so the caller gets the record back
  // untouched and can try again.
  auto st = s.CreateTimestampAndID();
  ASSERT_FALSE(st);
  EXPECT_EQ(s.RequestId, "");
  EXPECT_EQ(s.Timestamp, 0);  // nothing changed
  s.RequestId = "given";
  EXPECT_TRUE(s.CreateTimestampAndID());  // no identifier needed
  EXPECT_NE(s.Timestamp, 0);
}
