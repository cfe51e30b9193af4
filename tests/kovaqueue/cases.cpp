/*
 * Builds a table of task and record values and runs single entries through the queue's encoding.
 * Tasks go through the kovaqueue functions as interface values, while records go straight to gob
 * with the type descriptor kept in their case and are wrapped in Base64 here. Encode produces the
 * text, and DecodeAndCompare reads text back and compares it deeply with the expected value. Two
 * helpers deal with streams from Go: one takes a package name out of the type names and mends the
 * lengths around it, the other tells whether a case involves a map, whose entries have no fixed
 * order in Go.
 */
#include "kovaqueue/cases.hpp"

#include "kovaqueue/encoding.hpp"
#include "platform/gob/gob.hpp"
#include "platform/gob/wire.hpp"

namespace cases {

using namespace cent_common;
namespace r = platform::reflect;

namespace {

HasRequestId Header(std::string id, uint64_t prio = 0, int64_t ts = 0, int64_t exp = 0) {
  HasRequestId h;
  h.RequestId = std::move(id);
  h.Priority = prio;
  h.Timestamp = ts;
  h.ReserveExpiryTimestamp = exp;
  return h;
}

// T must derive from HasRequestId. Only that base part is assigned, so the other fields keep their
// defaults until the caller sets them.
template <class T>
std::shared_ptr<T> WithHeader(HasRequestId h) {
  auto t = std::make_shared<T>();
  static_cast<HasRequestId&>(*t) = std::move(h);
  return t;
}

// Returns a new object on each call, so the table and the benchmark never share one. The header's
// expiry is 15 seconds after its timestamp, and the run condition is negative to take the signed
// path.
std::shared_ptr<StartVmRequest> MakeStartVmRequest() {
  auto t = WithHeader<StartVmRequest>(Header("0f8fad5b-d9cb-469f-a165-70867728950e", 5, 1700000000, 1700000015));
  t->InstanceId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  t->RegistryAddr = "https://registry.example:8089";
  t->SourceVmId = "macos-14";
  t->Tag = "latest";
  t->Version = 3;
  t->NodeId = "node-a";
  t->NameTemplate = "ci-{{.ID}}";
  t->Script = "#!/bin/sh\necho hi\n";
  t->ScriptRunCondition = -1;
  t->USBDevice = "yubikey";
  t->GroupID = "g-1";
  t->VCPU = 4;
  t->VRAM = 8192;
  t->MacAddress = "aa:bb:cc:dd:ee:ff";
  return t;
}

VmInfo MakeVmInfo(int i) {
  std::string n(1, char('0' + i));
  VmInfo v;
  v.Id = "vm-" + n;
  v.Name = "ci-" + n;
  v.Cpu = 4;
  v.Ram = "8G";
  v.Status = "running";
  v.NodeId = "node-a";
  v.VmIp = "192.168.64.1" + n;
  v.VncPort = 5900 + i;
  v.PortForwardingRules = std::vector<PortForwardingRule>{{22, 2200 + i, "tcp", "ssh"}};
  return v;
}

NodeGroup Group(std::string id, std::string name, std::string desc, std::optional<std::string> fallback) {
  NodeGroup g;
  g.GroupId = std::move(id);
  g.GroupName = std::move(name);
  g.Description = std::move(desc);
  g.FallbackGroupId = std::move(fallback);
  return g;
}

std::shared_ptr<NodeStatusUpdate> MakeNodeStatusUpdate() {
  auto t = WithHeader<NodeStatusUpdate>(Header("r10", 0, 1700000400));
  t->NodeId = "node-a";
  t->ProtocolVersion = 3;
  t->NodeName = "mini-a";
  t->CpuCount = 12;
  t->Ram = 64;
  t->VmCount = 4;
  t->VcpuCount = 16;
  t->Vram = 32768;
  // gob carries floats as 64-bit values. Widening 0.42f and narrowing it again is exact, so the
  // comparison needs no tolerance.
  t->CpuUtilization = 0.42f;
  t->RamUtilization = 0.5f;
  t->IpAddress = "10.0.0.2";
  t->VmUUID = {"vm-1", "vm-2", "vm-3", "vm-4"};
  t->VmLimit = 4;
  t->ConfigVersion = -3;
  t->KovaVersion = {"Kova", "4.1.0", "4100"};
  t->AgentVersion = "2.0.1";
  t->Membership = {Group("g-1", "ci", "CI pool", std::nullopt)};
  t->USBDevices = {{"yubikey", true}, {"token", false}};
  t->CapacityMode = "default";
  // Four entries, in step with VmCount and the four ids in VmUUID.
  t->VMs = {MakeVmInfo(1), MakeVmInfo(2), MakeVmInfo(3), MakeVmInfo(4)};
  t->FreeDiskSpace = 500000000000ULL;
  t->TotalDiskSize = 1000000000000ULL;
  t->KovaDiskUsage = 123456789;
  return t;
}

// `unix` is the instant itself, and the offset changes only the wall clock shown for it. An offset
// of 19800 means +05:30.
platform::Time Zoned(int64_t unix, int64_t nsec, int32_t offset) {
  platform::Time t = platform::Time::Unix(unix, nsec);
  t.utc = false;
  t.offset_sec = offset;
  return t;
}

std::shared_ptr<Instance> MakeInstanceUTC() {
  auto i = std::make_shared<Instance>();
  i->InstanceID = "i-1";
  i->State = "Started";
  i->RegistryAddr = "http://reg";
  i->SourceVMID = "macos-14";
  i->Tag = "latest";
  i->Version = 3;
  VmInfo v;
  v.Id = "vm-1";
  v.Status = "running";
  i->VMInfo = v;
  i->NodeId = "node-a";
  i->InFlightReqID = "r1";
  i->InFlightQueueKey = "queue/cmd/ready/1000/j1";
  i->Ts = platform::Time::Unix(1710498030, 123456789);
  // One second before 2024 begins in UTC.
  i->CrTime = platform::Time::Unix(1704067199, 0);
  i->Progress = 0.5f;
  i->GroupId = "g-1";
  i->Name = "build-1";
  i->ExternalID = "ext-1";
  // The values sit behind an interface, so each one's type travels with it. "zero" must come back
  // as a key holding 0.0, although gob leaves out a plain struct field that is zero.
  i->Metadata = {{"owner", platform::Any("alice")},
                 {"cost", platform::Any(2.5)},
                 {"urgent", platform::Any(true)},
                 {"zero", platform::Any(0.0)},
                 {"neg", platform::Any(-1.0)}};
  i->MacAddress = "aa:bb:cc:dd:ee:ff";
  return i;
}

// `want` is needed only where decoding rightly gives something other than what was encoded. Left
// null, the input itself is expected back.
template <class T>
Case TaskCase(std::string name, std::shared_ptr<T> t, std::shared_ptr<Task> want = nullptr) {
  Case c;
  c.name = std::move(name);
  c.task = std::move(t);
  c.want_task = std::move(want);
  return c;
}

// Erases the type: the descriptor tells gob and DeepEqual how to walk the void pointer. `make`
// supplies an empty T to decode into, and its shared_ptr<void> still destroys it as a T.
template <class T>
Case RecordCase(std::string name, std::shared_ptr<T> rec) {
  Case c;
  c.name = std::move(name);
  c.type = &r::type_of<T>();
  c.record = std::move(rec);
  c.make = [] { return std::shared_ptr<void>(std::make_shared<T>()); };
  return c;
}

}  // namespace

std::vector<Case> All() {
  std::vector<Case> all;
  all.push_back(TaskCase("task_StartVmRequest", MakeStartVmRequest()));
  {
    // gob does not send zero values, so the four fields set to empty or zero here come back as if
    // never set. The expected task therefore has only SourceVmId besides its header.
    auto in = WithHeader<StartVmRequest>(Header("r2"));
    in->SourceVmId = "macos-14";
    in->Tag = "";
    in->NodeId = "";
    in->Version = 0;
    in->VCPU = 0;
    auto want = WithHeader<StartVmRequest>(Header("r2"));
    want->SourceVmId = "macos-14";
    all.push_back(TaskCase("task_StartVmRequestEmptyOptionals", in, want));
  }
  {
    auto t = WithHeader<TerminateVmRequest>(Header("r3", 1000, 1700000100));
    t->InstanceId = "i-3";
    t->TargetVmId = "vm-3";
    t->NodeId = "node-b";
    all.push_back(TaskCase("task_TerminateVmRequest", t));
  }
  {
    // The priority is 2^63 + 5, which no signed 64-bit integer can hold.
    auto t = WithHeader<PullTemplateRequest>(Header("r4", 9223372036854775813ULL));
    t->RegistryAddr = "http://127.0.0.1:8085";
    t->TemplateId = "t-4";
    t->Tag = "v1";
    // The largest 64-bit value, which takes gob's longest integer form: a count byte and eight
    // more.
    t->Version = 18446744073709551615ULL;
    t->NodeId = "node-c";
    all.push_back(TaskCase("task_PullTemplateRequest", t));
  }
  {
    auto t = WithHeader<SaveImageRequest>(Header("r5", 0, 1700000200));
    t->RegistryAddr = "http://reg";
    t->VMID = "vm-5";
    t->InstanceID = "i-5";
    t->NodeID = "node-d";
    t->NewTemplateName = "golden";
    t->Tag = "t";
    t->Description = "desc \u00fc";
    t->Suspend = true;
    t->RevertBeforePush = true;
    t->RevertTag = "base";
    t->CancelOnScriptFailure = true;
    all.push_back(TaskCase("task_SaveImageRequest", t));
  }
  {
    auto t = WithHeader<NodeConfigRequest>(Header("r6", 1));
    t->Config.Version = 7;
    t->Config.MaxVMCount = 2;
    t->Config.Name = "mini-1";
    // One group with a fallback and one without, so a present and an absent optional are both
    // decoded within one slice.
    t->Config.Membership = {Group("g-1", "ci", "CI pool", "g-2"), Group("g-2", "spare", "", std::nullopt)};
    t->Config.HostName = "mini-1.local";
    t->Config.CapacityMode = "strict";
    t->Config.VCPUOverride = 8;
    t->Config.RAMOverride = 16;
    t->Config.LogServerAddr = "http://logs:8089";
    t->Config.UseLogServer = true;
    all.push_back(TaskCase("task_NodeConfigRequest", t));
  }
  {
    auto t = WithHeader<PKGInstallRequest>(Header("r7", 0, 1700000300));
    t->PKGPath = "/pkg/KovaAgent.pkg";
    t->ControllerVersion = "1.2.3";
    t->StopAgent = true;
    all.push_back(TaskCase("task_PKGInstallRequest", t));
  }
  {
    auto t = WithHeader<StartVmResponse>(Header("r1"));
    t->InstanceId = "i-1";
    t->RequestStatus = 1;
    VmInfo v;
    v.Id = "vm-1";
    v.Name = "ci-1";
    v.Cpu = 4;
    v.Ram = "8G";
    v.Status = "running";
    v.NodeId = "node-a";
    v.HostIp = "10.0.0.2";
    v.VmIp = "192.168.64.5";
    v.ImageId = "macos-14";
    v.Tag = "latest";
    v.VncPort = 5901;
    v.VncConnectionString = "vnc://10.0.0.2:5901";
    v.VncPassword = "secret";
    // The second rule has zero ports, which gob omits. The decoder must still produce the element,
    // with both ports 0.
    v.PortForwardingRules = std::vector<PortForwardingRule>{{22, 2222, "tcp", "ssh"}, {0, 0, "udp", "zero"}};
    t->VmInfo = v;
    t->NodeID = "node-a";
    // The response cases put different error types into Err, so the concrete type has to travel
    // along with its contents.
    t->Err = std::make_shared<AgentError>("disk full", -7);
    all.push_back(TaskCase("task_StartVmResponse", t));
  }
  {
    auto t = WithHeader<TerminateVmResponse>(Header("r3"));
    t->InstanceId = "i-3";
    t->RequestStatus = 1;
    t->Err = std::make_shared<ScriptError>("script failed", 2);
    all.push_back(TaskCase("task_TerminateVmResponse", t));
  }
  {
    auto t = WithHeader<PullTemplateResponse>(Header("r4"));
    t->RequestStatus = 1;
    t->Err = std::make_shared<WrapperError>("disk full", "io");
    t->NodeId = "node-c";
    all.push_back(TaskCase("task_PullTemplateResponse", t));
  }
  {
    auto t = WithHeader<SaveImageResponse>(Header("r5"));
    t->InstanceId = "i-5";
    t->NewTemplateID = "t-new";
    RunScriptResponse s;
    s.Stdout = "out\n";
    s.Stderr = "err\n";
    // The null entry must keep its place between the two errors; dropping it would shorten the
    // slice and move the last one.
    s.Errors = {std::make_shared<AgentError>("first", 1), nullptr, std::make_shared<WrapperError>("second", "")};
    s.ReturnCode = -1;
    t->ScriptResponse = s;
    all.push_back(TaskCase("task_SaveImageResponse", t));
  }
  {
    auto t = WithHeader<SaveImageProgress>(Header("r5"));
    t->InstanceID = "i-5";
    t->Status = "pushing";
    t->Progress = 0.3f;
    t->NodeID = "node-d";
    all.push_back(TaskCase("task_SaveImageProgress", t));
  }
  {
    auto t = WithHeader<PKGInstallResponse>(Header("r7"));
    t->RequestStatus = 1;
    t->Err = std::make_shared<WrongStateError>("wrong state");
    t->NodeID = "node-e";
    all.push_back(TaskCase("task_PKGInstallResponse", t));
  }
  {
    auto t = WithHeader<NodeConfigResponse>(Header("r6"));
    t->NodeId = "mini-1";
    t->RequestStatus = 1;
    t->Err = std::make_shared<TemplateMissingError>("t1");
    all.push_back(TaskCase("task_NodeConfigResponse", t));
  }
  {
    auto t = WithHeader<RequestProgressUpdate>(Header("r8"));
    t->OrigRequestID = "r1";
    t->Status = "pulling";
    t->NodeID = "node-a";
    t->Progress = 0.75f;
    all.push_back(TaskCase("task_RequestProgressUpdate", t));
  }
  {
    auto t = WithHeader<StatusUpdate>(Header("r9"));
    VmInfo v;
    v.Id = "vm-9";
    v.Status = "stopped";
    v.Cpu = -1;
    t->Info = v;
    all.push_back(TaskCase("task_StatusUpdate", t));
  }
  all.push_back(TaskCase("task_NodeStatusUpdate", MakeNodeStatusUpdate()));
  {
    auto t = WithHeader<NodeRegister>(Header("r11"));
    t->NodeId = "node-z";
    all.push_back(TaskCase("task_NodeRegister", t));
    auto u = WithHeader<NodeUnregister>(Header("r11"));
    u->NodeId = "node-z";
    all.push_back(TaskCase("task_NodeUnregister", u));
  }
  all.push_back(RecordCase("record_InstanceUTC", MakeInstanceUTC()));
  {
    auto i = std::make_shared<Instance>();
    i->InstanceID = "i-2";
    i->State = "Error";
    i->Message = "boom";
    // 02:30:00.5 UTC on 1 July 2024, shown as 08:00:00.5 at +05:30.
    i->Ts = Zoned(1719801000, 500000000, 19800);
    // 00:45:01 UTC on 1 July at -07:00, so the local date is still 30 June.
    i->CrTime = Zoned(1719794701, 0, -25200);
    all.push_back(RecordCase("record_InstanceZoned", i));
  }
  {
    // A zone offset with seconds travels in the 16-byte form (version 2).
    auto i = std::make_shared<Instance>();
    i->InstanceID = "i-3";
    i->State = "Pulling";
    // Taking the offset off first makes the local time 03:04:05 on 2 January 2024, at an offset of
    // one hour and one second.
    i->Ts = Zoned(1704164645 - 3601, 6, 3601);
    all.push_back(RecordCase("record_InstanceSecondsOffset", i));
  }
  {
    auto p = std::make_shared<PostRequest>();
    auto t = WithHeader<StartVmRequest>(Header("r12"));
    t->SourceVmId = "macos-14";
    // The task is an interface value inside a record, so this case needs the registered type names
    // even though it is not encoded as a task.
    p->Task = t;
    p->TTL = platform::Duration(90 * platform::Duration::Second);
    all.push_back(RecordCase("record_PostRequest", p));
  }
  all.push_back(RecordCase("record_NodeGroup", std::make_shared<NodeGroup>(Group("g-1", "ci", "", "g-2"))));
  return all;
}

// The values are built by the same functions as in the full table, but the names carry no "task_"
// or "record_" prefix.
std::vector<Case> Bench() {
  return {TaskCase("StartVmRequest", MakeStartVmRequest()), TaskCase("NodeStatusUpdate", MakeNodeStatusUpdate()),
          RecordCase("Instance", MakeInstanceUTC())};
}

platform::Result<std::string> Encode(const Case& c) {
  if (c.is_task()) return kovaqueue::Encode(c.task);
  // Must come before the gob call, because a record can hold interface values, which are written
  // under their registered names.
  kovaqueue::RegisterTaskTypes();
  std::string bytes;
  if (auto st = platform::gob::Encode(bytes, c.record.get(), *c.type); !st) return std::unexpected(st.error());
  return kovaqueue::Base64Encode(bytes);
}

// An empty result means a match; otherwise the text says which step failed. `text` may come from
// Encode or from another encoder of the same case.
std::string DecodeAndCompare(const Case& c, const std::string& text) {
  if (c.is_task()) {
    auto got = kovaqueue::Decode(text);
    if (!got) return "decode failed: " + got.error().text();
    const auto& want = c.want_task ? c.want_task : c.task;
    if (!r::DeepEqual(*got, want)) return "decoded task differs from the table";
    return "";
  }
  auto bytes = kovaqueue::Base64Decode(text);
  if (!bytes) return "base64: " + bytes.error().text();
  kovaqueue::RegisterTaskTypes();
  // A fresh object matters because gob leaves fields that are absent from the stream untouched, so
  // a reused one could hide a missing value.
  auto got = c.make();
  if (auto st = platform::gob::Decode(*bytes, got.get(), *c.type); !st) return "decode failed: " + st.error().text();
  const auto& want = c.want_record ? c.want_record : c.record;
  if (!r::DeepEqual(*c.type, got.get(), want.get())) return "decoded record differs from the table";
  return "";
}

namespace {

// Whether a value's type reaches a map: through records, slices and pointers by type (Go
// defines the types of absent values too), through interface values by the value held.
bool ReachesMap(const r::TypeInfo& t, const void* p, int depth = 0) {
  // Absent values are followed by type alone, so a type that contains itself through a slice or
  // pointer would never end without this bound.
  if (depth > 32) return false;  // a recursive type without a map
  switch (t.kind) {
    case r::Kind::Map:
      return true;
    case r::Kind::Struct:
      // With a null `p` the fields are still visited, each by its type only.
      for (const auto& f : t.fields)
        if (ReachesMap(f.type(), p ? f.caddr(p) : nullptr, depth + 1)) return true;
      return false;
    case r::Kind::Slice: {
      size_t n = p ? t.slice->size(p) : 0;
      // The element type is tried first, which settles an empty slice as well. The elements are
      // visited after that because interface elements show what they hold only by value.
      if (ReachesMap(t.elem(), nullptr, depth + 1)) return true;
      for (size_t i = 0; i < n; ++i)
        if (ReachesMap(t.elem(), t.slice->at(const_cast<void*>(p), i), depth + 1)) return true;
      return false;
    }
    case r::Kind::Optional:
      return ReachesMap(t.elem(), p ? t.optional->get(p) : nullptr, depth + 1);
    case r::Kind::Interface: {
      // A null interface, or one reached without a value, has no dynamic type and counts as
      // reaching no map.
      const r::TypeInfo* dt = p ? t.iface->dyn_type(p) : nullptr;
      return dt && ReachesMap(*dt, t.iface->dyn_ptr(p), depth + 1);
    }
    default:
      return false;
  }
}

}  // namespace

// Turns "[]records.VmInfo", 16 bytes, into "[]VmInfo", 8 bytes. Two lengths cover that text, the
// byte before the name and the prefix of the whole message, and both must shrink with it or the
// stream can no longer be read.
std::string WithoutPeerPackage(std::string_view go_stream) {
  static constexpr std::string_view kPackage = "records.";
  std::string out;
  size_t pos = 0;
  while (pos < go_stream.size()) {
    // The message length, a gob unsigned integer.
    uint8_t b0 = uint8_t(go_stream[pos]);
    uint64_t len = b0;
    size_t head = 1;
    // From 0x80 up, the byte holds the negated count of big-endian bytes that follow: FE 01 2C has
    // two of them and means 300.
    if (b0 >= 0x80) {
      size_t k = size_t(-int8_t(b0));
      // Leaves before `pos` moves, so the whole unread message is copied as it stands after the
      // loop.
      if (k > 8 || pos + 1 + k > go_stream.size()) break;
      len = 0;
      for (size_t i = 0; i < k; ++i) len = len << 8 | uint8_t(go_stream[pos + 1 + i]);
      head += k;
    }
    // The subtraction cannot wrap, since the prefix is known to fit. Adding `len` to `pos` instead
    // could overflow for a huge length.
    if (len > go_stream.size() - pos - head) break;
    std::string body(go_stream.substr(pos + head, len));
    pos += head + len;
    // Each name is a length byte and its text: "[]records.X" or "map[string]records.X".
    for (size_t i = 0; (i = body.find(kPackage, i)) != std::string::npos;) {
      size_t start = std::string::npos;
      // The bounds 3 here and 12 below leave room for the length byte in front of the name, so
      // `start - 1` is a valid index.
      if (i >= 3 && body.compare(i - 2, 2, "[]") == 0) start = i - 2;
      if (i >= 12 && body.compare(i - 11, 11, "map[string]") == 0) start = i - 11;
      // A length below 8 cannot cover the package name, so this is ordinary text and the search
      // moves on by one byte.
      if (start == std::string::npos || uint8_t(body[start - 1]) < kPackage.size()) {
        ++i;
        continue;
      }
      // The length byte lies before the erased part, so its index stays valid. `i` is kept, and
      // the search resumes right after the cut.
      body[start - 1] = char(uint8_t(body[start - 1]) - kPackage.size());
      body.erase(i, kPackage.size());
    }
    uint8_t lenbuf[9];
    // The prefix is written anew because its own size can change: a body of 130 bytes needs two
    // prefix bytes, and after losing 8 it needs one.
    out.append(reinterpret_cast<const char*>(lenbuf), platform::gob::wire::PutUint(lenbuf, body.size()));
    out += body;
  }
  out.append(go_stream.substr(pos));  // a malformed tail stays as it was
  return out;
}

// A task is examined as the interface value it is sent as, hence the address of the smart pointer
// itself. A record is examined directly through its stored type.
bool ReachesMap(const Case& c) {
  return c.is_task() ? ReachesMap(r::type_of<std::shared_ptr<cent_common::Task>>(), &c.task)
                     : ReachesMap(*c.type, c.record.get());
}

}  // namespace cases
