// Our JSON writer against Go's encoding/json on the shared records: the same records built on
// both sides must give the same bytes, and Go's JSON must read back into equal records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <random>

#include "cent_common/cent_common.hpp"
#include "go_peer.hpp"
#include "platform/json/json.hpp"

using namespace cent_common;
using platform::Any;
using platform::Duration;
using platform::Time;
namespace json = platform::json;
namespace reflect = platform::reflect;

namespace {

// Builds a time from wall-clock fields as read at the given offset, in seconds east of UTC. timegm
// takes the fields as UTC, so subtracting the offset gives the true instant: 23:59:59 at +7200
// becomes 21:59:59 UTC.
Time mk(int y, int mo, int d, int h, int mi, int s, int ns, int offset) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  int64_t local = timegm(&tm);
  Time t = Time::Unix(local - offset, ns);
  // The offset changes only how the time is written, not the instant. It must be kept, because the
  // JSON text shows local time with its offset.
  t.offset_sec = offset;
  t.utc = offset == 0;
  return t;
}

// The three times cover different shapes of text: a fraction with trailing zeros in UTC, a whole
// second at a positive offset, and a single nanosecond on a leap day at a negative offset with a
// half hour.
const Time t1 = mk(2024, 3, 5, 7, 8, 9, 123456000, 0);
const Time t2 = mk(2023, 12, 31, 23, 59, 59, 0, 2 * 3600);
const Time t3 = mk(2020, 2, 29, 1, 2, 3, 1, -(7 * 3600 + 30 * 60));

// The Go peer builds the same record, so a value changed here must change there too or the byte
// comparison fails.
VmInfo fullVmInfo() {
  VmInfo v;
  v.Id = "vm-1";
  v.Name = "mac-1";
  v.Cpu = 4;
  v.Ram = "8G";
  v.Status = "running";
  v.NodeId = "n1";
  v.HostIp = "10.1.2.3";
  v.VmIp = "192.168.64.2";
  v.ImageId = "tmpl";
  v.Tag = "latest";
  v.VncPort = 5901;
  v.VncConnectionString = "vnc://10.1.2.3:5901";
  v.VncPassword = "pw<&>";
  v.PortForwardingRules = std::vector<PortForwardingRule>{{22, 2222, "tcp", "ssh"}, {5900, 15900, "tcp", "vnc"}};
  return v;
}

// Works on any record with the four header fields, whatever its type. Records that skip this call
// test the header at its defaults.
template <class T>
void header(T& r) {
  r.RequestId = "req-1";
  r.Priority = 5;
  r.Timestamp = 1700000000;
  r.ReserveExpiryTimestamp = 1700000015;
}

// Derives the name from the id, so "g1" is called "name g1". A missing fallback and an empty one
// remain different values.
NodeGroup group(const std::string& id, std::optional<std::string> fb) {
  return NodeGroup{id, "name " + id, "desc", std::move(fb)};
}

Instance fullInstance() {
  Instance in;
  in.InstanceID = "i-2";
  in.State = "Error";
  in.Message = "boom";
  in.RegistryAddr = "http://reg";
  in.SourceVMID = "tmpl";
  in.Tag = "v1";
  in.Version = 7;
  in.VMInfo = fullVmInfo();
  in.NodeId = "n1";
  in.InFlightReqID = "r1";
  // Set although it is never written: if the writer let this key out, the bytes would differ from
  // Go's.
  in.InFlightQueueKey = "q";
  in.Ts = t2;
  in.CrTime = t3;
  // 0.1f must print as 0.1, the shortest text that gives back the same float; widened to double
  // first, it would print as 0.10000000149011612.
  in.Progress = 0.1f;
  in.GroupId = "g";
  in.Name = "name";
  in.ExternalID = "ext";
  // The keys are listed out of order because Go writes map keys sorted. 1e21 and 1e-7 fall in the
  // ranges that Go prints with an exponent, the other numbers in the range printed plainly.
  in.Metadata = {{"s", Any("x")}, {"n", Any(1.5)}, {"b", Any(true)}, {"big", Any(1e21)},
                 {"small", Any(1e-7)}, {"int", Any(123456789.0)}, {"neg", Any(-0.25)}};
  in.MacAddress = "aa:bb:cc:dd:ee:ff";
  return in;
}

// One case: our record, its JSON text, and how it reads back.
struct Case {
  // Gives the JSON text, or "ERROR: " and the reason, so that a failed write shows up as an
  // ordinary mismatch with Go's line.
  std::function<std::string()> marshal;
  // Reads JSON into a fresh record; returns the decode error ("" for none) and whether the
  // record equals ours (after `fix`, for cases whose text is lossy on purpose).
  std::function<std::pair<std::string, bool>(const std::string&)> read_back;
};

// Type-erases a record so that cases of different types fit in one table. The optional fix adjusts
// the expected record where its JSON can't restore it in full.
template <class T>
Case make_case(T value, std::function<void(T&)> fix = nullptr) {
  // Both functions outlive this call and share ownership of the record, so copies of the Case stay
  // valid and refer to the same value.
  auto v = std::make_shared<T>(std::move(value));
  Case c;
  c.marshal = [v] {
    auto r = json::Marshal(*v);
    return r ? *r : "ERROR: " + r.error().text();
  };
  c.read_back = [v, fix](const std::string& text) {
    T fresh{};
    auto st = json::Unmarshal(text, fresh);
    // The fix works on a copy; applied to *v it would also change what marshal writes.
    T want = *v;
    if (fix) fix(want);
    // What JSON cannot carry: the never-written queue key.
    if constexpr (std::is_same_v<T, Instance>) want.InFlightQueueKey.reset();
    // The comparison runs even when decoding failed, since some cases expect an error and still
    // check which fields were filled in.
    return std::make_pair(st ? std::string() : st.error().text(), reflect::DeepEqual(fresh, want));
  };
  return c;
}

// The keys must match the names the Go peer prints, because the test pairs records by name and not
// by position. A case added here needs its counterpart there.
std::map<std::string, Case> cases() {
  std::map<std::string, Case> m;
  {
    // Optional fields are left unset here, in contrast to the case below that sets them to empty
    // values.
    Instance in;
    in.InstanceID = "i-1";
    in.State = "Scheduling";
    in.RegistryAddr = "http://reg:8089";
    in.SourceVMID = "tmpl";
    in.Ts = t1;
    m["instance_minimal"] = make_case(in);
  }
  m["instance_full"] = make_case(fullInstance());
  {
    Instance in;
    in.InstanceID = "i-3";
    in.State = "Pulling";
    // An optional that holds "" or 0 is not the same as an absent one. Both the text and the
    // record read back must keep the two apart.
    in.Tag = "";
    in.Version = 0;
    in.VMInfo = VmInfo{};
    in.InFlightReqID = "";
    in.Name = "";
    in.ExternalID = "";
    in.MacAddress = "";
    in.Progress = 1;
    m["instance_empty_optionals"] = make_case(in);
  }
  {
    Instance in;
    in.InstanceID = "i-4";
    in.State = "Error";
    // Mixes characters that Go escapes (markup, U+2028 and U+2029, control characters, quotes and
    // backslash) with ones it writes as they are, such as accented letters and the emoji.
    in.Message = "<b>Tom & Jerry</b>\u2028\u2029 \"q\" \\ \t\n\r\x01\x1f\x7f é ☃ 😀 \ufffd";
    // Invalid UTF-8 of several kinds: stray bytes, sequences cut short after one and two bytes, an
    // encoded surrogate, an overlong form, and a code point above U+10FFFF.
    in.Name = std::string("\xff\xfeok\xc3 \xe2\x82 \xed\xa0\x80 \xc0\x80 \xf4\x90\x80\x80 end");
    in.Ts = t3;
    in.CrTime = t2;
    in.Metadata = {{"<key>", Any("a&b")}, {"", Any("empty key")}};
    // Each invalid byte reads back as U+FFFD.
    m["instance_text"] = make_case<Instance>(in, [](Instance& w) {
      // Counts one mark per byte, not per broken sequence: two for ff fe, one for c3, two for e2
      // 82, three for the surrogate, two for the overlong form and four for the last.
      std::string r;
      for (int i = 0; i < 2; ++i) r += "\ufffd";
      r += "ok\ufffd \ufffd\ufffd \ufffd\ufffd\ufffd \ufffd\ufffd \ufffd\ufffd\ufffd\ufffd end";
      w.Name = r;
    });
  }
  m["nodegroup_nofallback"] = make_case(NodeGroup{"g1", "n", "d", std::nullopt});
  // An empty fallback is present and has to survive the round trip; the case above has none at
  // all.
  m["nodegroup_fallback_empty"] = make_case(NodeGroup{"g1", "n", "d", ""});
  {
    NodeConfig c;
    c.Version = 3;
    c.MaxVMCount = 2;
    c.Name = "n";
    c.Membership = {group("g1", "g2"), group("g2", std::nullopt)};
    c.CapacityMode = "strict";
    c.VCPUOverride = 8;
    c.RAMOverride = 16;
    c.LogServerAddr = "http://l";
    c.UseLogServer = true;
    m["nodeconfig"] = make_case(c);
    // A record left at its defaults shows how empty lists and strings are written, where null, an
    // empty list and a left-out field are easily confused.
    m["nodeconfig_empty"] = make_case(NodeConfig{});
  }
  m["config_node_request"] = make_case(ConfigNodeRequest{"n1", 3, std::nullopt, "h", "c", 1, 2, true});
  {
    SaveImageRequest r;
    header(r);
    r.RegistryAddr = "http://r";
    r.VMID = "vm";
    r.InstanceID = "i";
    r.NodeID = "n";
    r.TemplateID = "t";
    r.NewTemplateName = "new";
    r.Tag = "tag";
    r.Description = "d";
    r.Suspend = true;
    r.Script = "echo hi > /tmp/x";
    r.DoSuspendTest = true;
    r.RevertBeforePush = true;
    r.RevertTag = "rt";
    r.CancelOnScriptFailure = true;
    m["save_image_request"] = make_case(r);
  }
  {
    RequestProgressUpdate r;
    r.OrigRequestID = "o";
    r.Status = "s";
    // make_case takes its argument by value, so the changes to r that follow don't reach this
    // stored case.
    m["request_progress_zero"] = make_case(r);
    header(r);
    r.Status = "pulling";
    r.NodeID = "n";
    // One third has no exact float, so this checks that both sides choose the same shortest digits
    // for 32 bits.
    r.Progress = float(1.0 / 3);
    m["request_progress"] = make_case(r);
  }
  {
    SaveImageProgress r;
    header(r);
    r.InstanceID = "i";
    r.Status = "s";
    // Below 1e-6 Go changes to the exponent form, and it writes the exponent without a leading
    // zero: 1e-7, not 1e-07.
    r.Progress = 1e-7f;
    r.NodeID = "n";
    m["save_image_progress"] = make_case(r);
  }
  {
    NodeStatusUpdate r;
    header(r);
    r.NodeId = "n1";
    r.ProtocolVersion = 2;
    r.NodeName = "mac";
    r.CpuCount = 12;
    r.Ram = 64;
    r.VmCount = 2;
    r.VcpuCount = 8;
    r.Vram = 16384;
    r.CpuUtilization = 12.5f;
    r.RamUtilization = 0.7f;
    r.IpAddress = "10.0.0.5";
    r.VmUUID = {"a", "b"};
    r.VmLimit = 2;
    r.ConfigVersion = 3;
    r.KovaVersion = {"Kova", "1.2.3", "456"};
    r.AgentVersion = "2.0.0";
    r.Membership = {group("g1", std::nullopt)};
    r.USBDevices = {{"yubikey", true}, {"phone", false}};
    r.CapacityMode = "vcpu";
    r.VCPUOverride = 16;
    r.RAMOverride = 32;
    r.LogServerAddr = "http://l";
    r.UseLogServer = true;
    // Nearly empty next to a full one, so that a list with differently filled elements is covered.
    VmInfo second;
    second.Id = "vm-2";
    second.Status = "stopped";
    r.VMs = {fullVmInfo(), second};
    // 18446744073709551615 has no exact double, so it survives only if writer and reader treat it
    // as an integer all the way.
    r.FreeDiskSpace = UINT64_MAX;
    r.TotalDiskSize = uint64_t(1) << 40;
    r.KovaDiskUsage = 123;
    m["node_status_update"] = make_case(r);
    m["node_status_update_empty"] = make_case(NodeStatusUpdate{});
  }
  {
    StartVmRequest r;
    header(r);
    r.InstanceId = "i";
    r.RegistryAddr = "r";
    r.SourceVmId = "s";
    m["start_vm_request_min"] = make_case(r);
    // A new record without the header, so the case below has default header fields next to filled
    // optional ones.
    StartVmRequest f;
    f.InstanceId = "i";
    f.RegistryAddr = "r";
    f.SourceVmId = "s";
    f.Tag = "";
    f.Version = 0;
    f.NodeId = "n";
    f.NameTemplate = "vm-{id}";
    f.Script = "#!/bin/sh";
    f.ScriptRunCondition = -1;
    f.USBDevice = "u";
    f.GroupID = "g";
    f.VCPU = 4;
    f.VRAM = 8192;
    f.MacAddress = "02:00:00:00:00:01";
    m["start_vm_request_full"] = make_case(f);
  }
  {
    StartVmResponse r;
    header(r);
    r.InstanceId = "i";
    r.RequestStatus = 1;
    r.VmInfo = fullVmInfo();
    r.NodeID = "n";
    r.Err = std::make_shared<AgentError>("failed", 2);
    // Go cannot decode into a nil error either: the record reads back without it.
    m["start_vm_response"] = make_case<StartVmResponse>(r, [](StartVmResponse& w) { w.Err.reset(); });
  }
  {
    TerminateVmResponse r;
    r.InstanceId = "i";
    m["terminate_vm_response_nil_err"] = make_case(r);
  }
  {
    SaveImageResponse r;
    header(r);
    r.InstanceId = "i";
    r.RequestStatus = 1;
    r.NewTemplateID = "t";
    r.Err = std::make_shared<WrapperError>("disk full", "io");
    // Nests a response holding one error of each of several kinds; the last one starts as a plain
    // error and becomes a record through FromError.
    RunScriptResponse s;
    s.Stdout = "out";
    s.Stderr = "err";
    s.ReturnCode = 1;
    s.Errors = {std::make_shared<ScriptError>("script", 1), std::make_shared<TemplateMissingError>("t1"),
                std::make_shared<WrongStateError>("ws"), std::make_shared<ConfigurationError>("cfg"),
                FromError(platform::Error("plain"))};
    r.ScriptResponse = s;
    m["save_image_response"] = make_case<SaveImageResponse>(r, [](SaveImageResponse& w) {
      w.Err.reset();
      // Decoding can't tell which error type to create, but the list keeps its length: five
      // entries read back as five null pointers.
      w.ScriptResponse->Errors.assign(5, nullptr);
    });
  }
  {
    PullTemplateResponse r;
    r.RequestStatus = 1;
    r.Err = std::make_shared<TemplateMissingError>("t9");
    r.NodeId = "n";
    m["pull_template_response"] = make_case<PullTemplateResponse>(r, [](PullTemplateResponse& w) { w.Err.reset(); });
  }
  {
    PullTemplateRequest r;
    header(r);
    r.RegistryAddr = "r";
    r.TemplateId = "t";
    r.Version = 3;
    m["pull_template_request"] = make_case(r);
  }
  {
    TerminateVmRequest r;
    r.InstanceId = "i";
    r.TargetVmId = "vm";
    r.NodeId = "n";
    m["terminate_vm_request"] = make_case(r);
  }
  {
    PKGInstallRequest r;
    header(r);
    r.PKGPath = "/pkg/KovaAgent.pkg";
    r.ControllerVersion = "1.0.0";
    r.StopAgent = true;
    m["pkg_install_request"] = make_case(r);
    PKGInstallResponse p;
    p.NodeID = "n";
    m["pkg_install_response"] = make_case(p);
  }
  {
    NodeConfigRequest r;
    header(r);
    r.Config.Version = 1;
    m["node_config_request"] = make_case(r);
    NodeConfigResponse p;
    p.NodeId = "n";
    p.RequestStatus = 1;
    p.Err = std::make_shared<BaseError>("b");
    m["node_config_response"] = make_case<NodeConfigResponse>(p, [](NodeConfigResponse& w) { w.Err.reset(); });
  }
  {
    m["status_update_nil"] = make_case(StatusUpdate{});
    StatusUpdate s;
    VmInfo v;
    v.Id = "x";
    v.Status = "failed";
    s.Info = v;
    m["status_update"] = make_case(s);
    NodeRegister nr;
    nr.NodeId = "n";
    m["node_register"] = make_case(nr);
    NodeUnregister nu;
    header(nu);
    nu.NodeId = "n";
    m["node_unregister"] = make_case(nu);
  }
  {
    VMConfig c;
    c.UUID = "u";
    c.Description = "d";
    c.Name = "n";
    c.Version = 2;
    c.Firmware = {"efi"};
    c.USB = {1, 2, 3};
    c.RAM = "8G";
    // Free-form values go through Any: 1920.0 must be written as 1920, with no decimal point.
    c.Display.FramBuffer = {{"width", Any(1920.0)}, {"height", Any(1080.0)}, {"retina", Any(true)}};
    c.NVRAM = true;
    // The dictionary holds a list with a null in it and an empty object, so nesting and emptiness
    // are tested inside untyped values too.
    c.HardDrives = {Dict{{"size", Any("64G")},
                         {"path", Any("disk.img")},
                         {"opts", Any(Any::Array{Any(1.0), Any("x"), Any()})},
                         {"nested", Any(Any::Object{})}}};
    c.NetworkCards = {NetworkCard{"m", "nat", 3, {{1, 2, "udp", "r"}}}};
    c.StateFile = "state.bin";
    c.CPU = {8};
    m["vmconfig"] = make_case(c);
    m["vmconfig_empty"] = make_case(VMConfig{});
  }
  m["vmlistitem"] = make_case(VMListItem{"t", "n", -1});
  m["usbdevice"] = make_case(USBDevice{"u", true});
  m["kovaversion"] = make_case(KovaVersion{"p", "v", "b"});
  {
    auto task = std::make_shared<StartVmRequest>();
    header(*task);
    task->InstanceId = "i";
    task->Tag = "t";
    PostRequest p{task, Duration(90 * Duration::Second)};
    // The task is written in full through its interface pointer, but the reader can't pick a
    // concrete type for it, so the record reads back with no task.
    m["post_request"] = make_case<PostRequest>(p, [](PostRequest& w) { w.Task.reset(); });
    m["post_request_nil"] = make_case(PostRequest{nullptr, Duration(1)});
  }
  m["reserve_request"] = make_case(ReserveRequest{Duration(15 * Duration::Second)});
  // Covers a filled list, an empty one, one with markup in its text, and a negative duration.
  m["queue_query"] = make_case(QueueQuery{{"g"}, {}, {"u<1>"}, "n", Duration(-Duration::Millisecond)});
  m["timeout_extension"] = make_case(TimoutExtensionRequst{"state/1000/x", Duration(Duration::Hour)});
  m["dbevent"] = make_case(DBEvent{"PUT", "instances/i", Any("encoded")});
  // An event whose value is null, as opposed to the encoded text in the case above.
  m["dbevent_nil"] = make_case(DBEvent{"DELETE", "k", Any()});
  m["kvpair"] = make_case(KVPair{"k", "v"});
  m["hand"] = make_case(HandReqPayload{"key"});
  m["shake_req"] = make_case(ShakeReqPayload{"key", "s"});
  // 1.7e9 lies well below 1e21, so it is written as 1700000000 without an exponent.
  m["shake_resp"] = make_case(ShakeResp{
      "key", Any(Any::Object{{"token", Any("abc")}, {"exp", Any(1.7e9)}, {"list", Any(Any::Array{Any(true), Any()})}})});
  m["script_error"] = make_case(ScriptError("script <failed>", 127));
  m["wrong_state_error"] = make_case(WrongStateError("ws"));
  return m;
}

// All tests of the suite share one peer, so the program is set up once and each run only replaces
// its input file.
class GoJson : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new testpeer::GoPeer(); }
  // Deleting the peer also removes its temporary directory, so this must wait until the last test
  // has run.
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  static testpeer::GoPeer* peer_;
};
testpeer::GoPeer* GoJson::peer_ = nullptr;

TEST_F(GoJson, RecordsWriteTheSameBytesAndReadBack) {
  auto ours = cases();
  auto lines = testpeer::GoPeer::Lines(peer_->Run("cases"));
  // Equal counts, together with the lookup of each Go name below, reveal a case that exists on one
  // side only, provided the names are distinct.
  ASSERT_EQ(lines.size(), ours.size()) << "the Go and C++ case tables differ in length";
  for (const auto& line : lines) {
    // A line holds name, JSON and error text, split by tabs. JSON escapes tabs inside strings, so
    // the first two tabs are the separators.
    size_t a = line.find('\t'), b = line.find('\t', a + 1);
    // Checking b covers both: with no tab at all, a is npos, a + 1 wraps to 0, and the second
    // search finds nothing either.
    ASSERT_NE(b, std::string::npos) << line;
    std::string name = line.substr(0, a), go_json = line.substr(a + 1, b - a - 1), go_err = line.substr(b + 1);
    auto it = ours.find(name);
    ASSERT_NE(it, ours.end()) << "no C++ case " << name;
    EXPECT_EQ(it->second.marshal(), go_json) << name;
    // Reads Go's text and not our own, so that a mistake made alike by our writer and reader can't
    // cancel out.
    auto [err, equal] = it->second.read_back(go_json);
    EXPECT_TRUE(equal) << name << " does not read back into an equal record";
    // Where Go's decoder fails (JSON of a nil error field), ours fails with the same text;
    // Go names its own package in interface types, ours does not.
    if (go_err.find("records.") == std::string::npos)
      EXPECT_EQ(err, go_err) << name;
    else
      EXPECT_NE(err, "") << name;
  }
}

TEST_F(GoJson, FloatsFormatAsGoFormatsThem) {
  // A fixed seed gives the same numbers on each run, so a mismatch can be reproduced.
  std::mt19937_64 rng(20241216);
  std::vector<std::pair<int, uint64_t>> values;
  // Values are kept as width and raw bits, which carries negative zero and NaN to the peer
  // exactly, with no decimal text in between.
  auto f32 = [&](float f) { uint32_t b; std::memcpy(&b, &f, 4); values.emplace_back(32, b); };
  auto f64 = [&](double d) { uint64_t b; std::memcpy(&b, &d, 8); values.emplace_back(64, b); };
  // Edges around Go's switch between 'f' and 'e' forms, and special values.
  for (double d : {0.0, -0.0, 1.0, -1.0, 0.1, 0.2, 0.3, 1e-6, 9.999999e-7, 1e-7, 1e20, 1e21, 9.99999e20, 1e22, 123456789.0,
                   1.5e300, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 100.0, 1e15, 1e16, 0.000001,
                   0.0000012345, 33.333333333333336, double(NAN), double(INFINITY), -double(INFINITY)}) {
    f64(d);
    f32(float(d));
  }
  // These sit at the limits of float: the first integer it can't hold (16777217 becomes 16777216),
  // its largest value and its smallest subnormal.
  for (float f : {1e-6f, 9.9999994e-7f, 1e21f, 9.999999e20f, 16777216.0f, 16777217.0f, 3.4028235e38f, 1.4e-45f, 0.33333334f}) f32(f);
  // Whole numbers on both sides of 1e15 and of 2^53.
  for (double d : {2.0, -7.0, 1e15 - 1, -(1e15 - 1), 1e15 + 1, 9007199254740991.0, 9007199254740993.0, 4503599627370497.0})
    f64(d);
  // Random bit patterns and random magnitudes.
  std::uniform_real_distribution<double> exp10(-30, 30);
  // Each round adds five values: raw bits as double and as float, a random magnitude in both
  // widths, and that magnitude rounded to a whole number.
  for (int i = 0; i < 3000; ++i) {
    uint64_t bits = rng();
    values.emplace_back(64, bits);
    values.emplace_back(32, bits & 0xffffffffu);
    // Drawing the exponent evenly from -30 to 30 spreads values over both switches to the exponent
    // form; raw bits alone would seldom land near them.
    double d = std::pow(10.0, exp10(rng)) * (rng() % 2 ? 1 : -1);
    f64(d);
    f32(float(d));
    f64(std::round(d));
  }
  std::string input;
  char buf[64];
  for (auto [bits, v] : values) {
    // One value per line, width and then bits in hexadecimal; 1.0 as a float is sent as "32
    // 3f800000".
    std::snprintf(buf, sizeof buf, "%d %llx\n", bits, (unsigned long long)v);
    input += buf;
  }
  auto lines = testpeer::GoPeer::Lines(peer_->Run("floats", input));
  // Answers are matched by position from here on, so one missing line would shift all the later
  // comparisons.
  ASSERT_EQ(lines.size(), values.size());
  int mismatches = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    auto [bits, v] = values[i];
    platform::Result<std::string> ours;
    if (bits == 32) {
      float f;
      uint32_t b = uint32_t(v);
      std::memcpy(&f, &b, 4);
      ours = json::Marshal(f);
    } else {
      double d;
      std::memcpy(&d, &v, 8);
      ours = json::Marshal(d);
    }
    // NaN and the infinities have no JSON form, so our writer fails on them; the peer's line must
    // then be the word error as well.
    std::string got = ours ? *ours : "error";
    // Reports the first ten mismatches in detail and only counts the rest, which keeps a broad
    // failure readable.
    if (got != lines[i] && ++mismatches <= 10)
      ADD_FAILURE() << "float" << bits << " bits " << std::hex << v << ": ours " << got << ", Go " << lines[i];
  }
  EXPECT_EQ(mismatches, 0);
}

TEST_F(GoJson, StringsEscapeAsGoEscapesThem) {
  std::mt19937_64 rng(7);
  // The zero byte needs an explicit length, as the literal would otherwise end there. f4 8f bf bf
  // is the last valid code point; the sequences starting with ed, f5 and e0 break the rules for
  // surrogates, range and overlong forms.
  std::vector<std::string> values = {"", "plain", "<>&", "\u2028\u2029", "\x7f", std::string("\0", 1), "\xf0\x9f\x98",
                                     "\xef\xbf\xbd", "\xed\xbf\xbf", "\xf4\x8f\xbf\xbf", "\xf5\x80\x80\x80", "\xe0\x9f\xbf",
                                     "\"\\/\b\f\n\r\t"};
  // Random bytes, biased towards the interesting ranges.
  const std::string pool = std::string("aZ<>&\"\\/\x01\x1f\x7f\x80\xbf\xc2\xdf\xe0\xe2\x80\xa8\xa9\xed\xef\xf0\xf4\xf5\xff") + '\0';
  for (int i = 0; i < 2000; ++i) {
    std::string s;
    // Lengths run from 0 to 11, enough for several broken or whole sequences in a row.
    size_t n = rng() % 12;
    for (size_t k = 0; k < n; ++k) s.push_back(pool[rng() % pool.size()]);
    values.push_back(s);
  }
  std::string input;
  static const char* hex = "0123456789abcdef";
  for (const auto& s : values) {
    // Sent as hexadecimal so that newlines and zero bytes can't break the line format: "<" becomes
    // 3c. The unsigned type matters, since a negative char would give a negative index into the
    // digits.
    for (unsigned char c : s) {
      input.push_back(hex[c >> 4]);
      input.push_back(hex[c & 15]);
    }
    input.push_back('\n');
  }
  auto lines = testpeer::GoPeer::Lines(peer_->Run("strings", input));
  ASSERT_EQ(lines.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    ASSERT_EQ(json::Quote(values[i]), lines[i]) << "case " << i;
    // Go's text reads back to the string itself when it was valid UTF-8, and otherwise to the
    // string with each invalid byte replaced by U+FFFD.
    std::string back;
    ASSERT_TRUE(json::Unmarshal(lines[i], back));
    if (lines[i].find("\\ufffd") == std::string::npos) {
      EXPECT_EQ(back, values[i]) << "case " << i;
    } else {
      // Reading turned the invalid bytes into real U+FFFD characters, which Quote writes raw.
      // Turning them back into escapes allows a comparison with Go's line. This holds as long as
      // no input mixes a real U+FFFD with invalid bytes; the pool lacks the byte bd needed to form
      // one.
      std::string requoted = json::Quote(back), marked;
      for (size_t k = 0; k < requoted.size(); ++k) {
        if (requoted.compare(k, 3, "\xEF\xBF\xBD") == 0) {
          marked += "\\ufffd";
          // Together with the loop's own step this moves past all three bytes of the character.
          k += 2;
        } else {
          marked.push_back(requoted[k]);
        }
      }
      EXPECT_EQ(marked, lines[i]) << "case " << i;
    }
  }
}

// Our reader against Go's decoder: the same inputs decoded into an Instance must give the same
// error text and the same record (compared through its JSON).
TEST_F(GoJson, DecodingFollowsGosDecoder) {
  std::vector<std::string> inputs = {
      R"({"instance_id":"a","INSTANCE_STATE":"Started","Progress":0.5,"Kova_Registry":"r"})",
      R"({"instance_id":1,"vmid":"x"})",
      R"({"progress":"x","vmid":"still read"})",
      R"({"version":-1})",
      R"({"version":1.5})",
      R"({"version":18446744073709551616})",
      R"({"version":18446744073709551615,"tag":"t"})",
      R"({"tag":null,"version":null,"instance_state":null})",
      R"({"metadata":{"a":1,"b":[1,2,"x"],"c":{"d":null},"e":false,"f":"s"}})",
      R"({"metadata":null,"vminfo":null})",
      R"({"metadata":{"k":1e400}})",
      R"({"vminfo":{"uuid":"u","cpu_cores":"4","status":"running"}})",
      R"({"vminfo":{"port_forwarding":[{"guest_port":1,"protocol":"tcp"},{"guest_port":"x"}]}})",
      R"({"vminfo":{"port_forwarding":[]}})",
      R"({"vminfo":[]})",
      R"({"ts":"2024-01-02T03:04:05.5+01:00","cr_time":"1999-12-31T23:59:59.123456789Z"})",
      R"({"ts":"2024-01-02T03:04:05-00:30"})",
      R"({"unknown":{"deep":[1,2,{"x":null}]},"instance_id":"z"})",
      R"({"message":"\ud83d\ude00 \ud800 x \u00e9\/\b\f\n\r\t\"\\ \u2028"})",
      "{\"message\":\"raw \xff\xfe bytes \xc3\"}",
      R"({"mac_address":"m","MAC_ADDRESS":"n"})",
      R"({"\u212aova_regi\u017ftry":"kelvin and long s","VMİD":"dotted I is no i"})",
      R"({"progress":1e40})",
      R"({"progress":1e-50,"instance_id":"tiny"})",
      R"({"progress":-0.0})",
      R"({"inflight_reqid":"r","InFlightQueueKey":"never read","in_flight_reqid":"no"})",
      R"(null)",
      R"([1,2])",
      R"("text")",
      R"({"instance_id":"a")",
      R"({"a" 1})",
      R"({"a":1,})",
      R"({"a":[1 2]})",
      R"({"a":tru})",
      R"({"a":nulx})",
      R"({"a":-})",
      R"({"a":1.})",
      R"({"a":1e})",
      R"({"a":"\x"})",
      R"({"a":"\u12G4"})",
      "{\"a\":\"tab\there\"}",
      R"({"a":01})",
      R"({} x)",
      R"()",
      R"(   )",
      R"(nul)",
      R"({'a':1})",
      R"({"a":1}})",
      R"({"a":+1})",
      R"({"a":.5})",
  };
  std::string input;
  // The peer reads one input per line, so no entry may contain a raw newline.
  for (const auto& s : inputs) input += s + "\n";
  auto lines = testpeer::GoPeer::Lines(peer_->Run("decode", input));
  ASSERT_EQ(lines.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    size_t tab = lines[i].find('\t');
    ASSERT_NE(tab, std::string::npos) << lines[i];
    std::string go_err = lines[i].substr(0, tab), go_json = lines[i].substr(tab + 1);
    // Go names the records' package in record types; ours are bare.
    for (size_t p; (p = go_err.find("records.")) != std::string::npos;) go_err.erase(p, 8);
    // A new record for each input, so that fields from an earlier one can't hide a difference.
    Instance in;
    auto st = json::Unmarshal(inputs[i], in);
    std::string err = st ? "" : st.error().text();
    // For malformed times only the start of the message has to agree; other errors must match word
    // for word.
    if (go_err.rfind("parsing time", 0) == 0)
      EXPECT_EQ(err.rfind("parsing time", 0), 0u) << inputs[i] << ": " << err;
    else
      EXPECT_EQ(err, go_err) << inputs[i];
    // Compared after errors too, since a value of the wrong type doesn't stop the decoder: in
    // {"progress":"x","vmid":"still read"} the second field is still stored.
    EXPECT_EQ(*json::Marshal(in), go_json) << inputs[i];
  }
}

}  // namespace
