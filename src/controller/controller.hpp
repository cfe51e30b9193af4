// The controller core: one object, made once at start-up, whose operations implement what the
// REST API asks of the fleet and what the nodes report. Its worker loops take the nodes'
// replies from the queue "controller" one at a time, hand each to the handler of its record
// type, and mark it done only when the handler succeeds; a reply left reserved comes back
// when the queue's sweep finds its reservation expired.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cent_common/interfaces.hpp"
#include "controller/distribution.hpp"
#include "controller/errors.hpp"
#include "controller/save_image.hpp"
#include "controller/node.hpp"
#include "platform/errors/error.hpp"
#include "platform/gotime/gotime.hpp"

namespace kovaqueue {
class Runtime;
}
namespace macAddressManager {
class MacAddressManager;
}
namespace macaddressprovider {
class Provider;
}

namespace controller {

class GroupCounts;
class VMReportPool;

struct StartVMRequest;  // controller/start_request.hpp

using platform::Duration;
using platform::Result;
using platform::Status;

// The settings the start-up hands to NewController.
struct Config {
  int64_t NumWorkers = 2;
  std::string LocalRegistryAddress;   // where the controller itself asks the registry
  std::string RemoteRegistryAddress;  // the registry address handed to nodes
  std::string Version;
  std::string AgentPath;  // "/pkg/KovaAgent.pkg"
  Duration InstanceExpirationTimeout{60 * Duration::Second};
  std::vector<std::string> PushRegistries;
  Duration InstanceActiveTimeout{120 * Duration::Second};
  Duration NodeActiveTimeout{120 * Duration::Second};
  bool ManageMacAddresses = false;
  bool UseMacAddrRange = false;
};

// Settings-store keys of the runtime settings.
inline constexpr const char* kLocalRegistryAddressKey = "config/LocalRegistryAddress";
inline constexpr const char* kRemoteRegistryAddressKey = "config/RemoteRegistryAddress";
inline constexpr const char* kEventLogUrlKey = "config/EventLogUrl";
// Store prefix of the persisted settings, and of node groups.
inline constexpr std::string_view kConfigPrefix = "config/";
inline constexpr std::string_view kGroupsPrefix = "groups/";
inline constexpr std::string_view kInstancesPrefix = "instances/";

// The listing view of an instance: a "Started" instance not refreshed for longer than
// `activeTimeout` shows "Error" with "Instance stopped communicating". True when it applied.
bool ApplyInstanceView(cent_common::Instance& instance, platform::Time now, Duration activeTimeout);

// The instances under "instances/", decoded and with the listing view applied, read from the
// store in pages as the consumer takes them. One consumer; Close may come from any thread and
// ends the store stream (a consumer that goes early leaves nothing waiting).
class InstanceStream {
 public:
  ~InstanceStream();
  // The next instance; nullopt at the end (or after Close). Records that do not decode are
  // logged and skipped.
  std::optional<cent_common::Instance> Recv();
  void Close();
  // After the end: the store failure that cut the stream short, or success.
  Status Err() const;

 private:
  friend class Controller;
  InstanceStream(cent_common::ObjectStream s, std::shared_ptr<cent_common::DAO> dao, std::function<platform::Time()> now,
                 Duration activeTimeout);
  cent_common::ObjectStream stream_;
  std::shared_ptr<cent_common::DAO> dao_;
  std::function<platform::Time()> now_;
  Duration activeTimeout_;
};

struct VMStream {
  std::shared_ptr<InstanceStream> stream;
  int64_t total = 0;  // records under "instances/" when the stream opened
};

class Controller {
 public:
  // Handles one reply; an error leaves it reserved (for types whose handler reports failure).
  using TaskHandler = std::function<Status(const cent_common::Task&)>;

  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Sets the queue manager and the data-access object of an existing controller.
  void Initialize(std::shared_ptr<cent_common::KovaQueueManager> queueManager, std::shared_ptr<cent_common::DAO> dao);

  // Starts the worker loops (numWorkers of them; none for 0 or less) and returns at once.
  void Listen();
  // Stops the worker loops and the work pool and joins them. The process never calls it (the
  // controller lives as long as the process); tests do. A worker waiting in the queue returns
  // when its wait ends, at once when the queue manager was stopped first.
  void Stop();

  // Replaces the handler of a reply type by record name, for tests that observe the dispatch.
  // A null handler removes the override.
  void SetTaskHandler(std::string_view recordName, TaskHandler handler);

  // Runs fn on the controller's shared work pool (task times, events and other steps whose
  // result nobody waits for).
  void Go(std::function<void()> fn);

  // ---- runtime settings
  std::string LocalRegAddr() const;   // the local address, else the remote one
  std::string RemoteRegAddr() const;
  std::string EventLogUrl() const;
  void SetEventLogUrl(const std::string& url);  // in memory only
  // Sets "config/<name>" in the settings store and persists it at the store key config/<name>.
  Status PersistConfigParam(const std::string& name, const std::string& value);
  // The persisted settings by name (a value that does not decode shows empty).
  Result<std::map<std::string, std::string>> GetConfig();
  // Copies every persisted setting into the settings store; the number imported.
  Result<int64_t> ImportPersistedConfig();

  // ---- nodes
  // Fills node from "nodes/" + id with the Offline view; "Node not found" when there is no
  // record (or it does not decode).
  Status GetNode(const std::string& nodeId, Node& node);
  // Every stored node with its identifier from its key and the Offline view; empty when the
  // store cannot be read.
  std::vector<Node> ListNodes();
  Result<std::vector<std::string>> ListNodeIDS();
  // Removes the node's record and sends the event "DeleteNode"; "No such node" when absent.
  Status DeleteNode(const std::string& nodeId);
  std::map<std::string, AggregatedUSBDevice> ListUsbDevices();

  // Edits the stored node record (never the Offline view) in one store transaction, re-run
  // from a fresh read when another writer changed the record meanwhile. The edit gets the
  // stored record (a new one when `found` is false: no record, or one that does not decode)
  // and returns whether to write it; an error ends the edit without writing. Yields whether
  // it wrote.
  using NodeEdit = std::function<Result<bool>(Node& node, bool found)>;
  Result<bool> EditNode(const std::string& nodeId, const NodeEdit& edit);

  // ---- node status reports, configuration, agent upgrade and unregistering
  // Handles one node's periodic report: creates or refreshes its record, hands its virtual
  // machines on, and sends the node its configuration or an agent upgrade when it needs one.
  void processNodeStatus(const cent_common::NodeStatusUpdate& report);
  // Raises the node's configuration version and applies the request's given fields; the node
  // gets the change with its next report. "No such node" when there is no record.
  Status ConfigNode(const std::string& nodeId, const cent_common::ConfigNodeRequest& request);
  Status SetNodeLogging(bool flag, const std::string& nodeId);
  // Whether a configuration (upgrade) request to the node is still pending: a marker of that
  // node exists.
  Result<bool> nodeConfigPending(const std::string& nodeId);
  Result<bool> nodeUpgradePending(const std::string& nodeId);
  Status processNodeConfigRespose(const cent_common::NodeConfigResponse& reply);
  // Sets the stored node "Updating" and writes the upgrade marker in one transaction, then
  // posts the PKGInstallRequest on the node's queue (removing the marker when that fails).
  Status sendNodeUpgradeRequest(const std::string& nodeId, const std::string& version, bool forced);
  Status processNodeUpgradeResponse(const cent_common::PKGInstallResponse& reply);
  // A forced upgrade request to every stored node; a MultiError of every failure.
  Status ForceUpdateAllAgents();
  Status processUnregisterNode(const cent_common::NodeUnregister& request);
  // The loop over the queue "node-unregister" that Listen starts; returns when Stop is called.
  void ListenForNodeUnregister();

  // ---- node groups
  Result<cent_common::NodeGroup> CreateNodeGroup(cent_common::NodeGroup group);
  std::vector<cent_common::NodeGroup> ListNodeGroups();
  Result<std::optional<cent_common::NodeGroup>> GetNodeGroup(const std::string& id);
  Status UpdateNodeGroup(const std::string& id, cent_common::NodeGroup group);
  Status DeleteNodeGroup(const std::string& id);
  Status AddNodesToGroups(const std::vector<std::string>& nodes, const std::vector<std::string>& groups);
  Status RemoveNodeFromGroup(const std::vector<std::string>& nodes, const std::vector<std::string>& groups);
  static bool groupInSlice(const std::vector<cent_common::NodeGroup>& list, const cent_common::NodeGroup& group);
  uint64_t GetGroupCapactiy(const std::string& id);
  // Fails when the instance stream cannot be opened or breaks off.
  Result<uint64_t> GetNumInstanceForGroup(const std::string& id);
  // The same counted by reading every instance record, whatever the kept counts say.
  Result<uint64_t> ScanNumInstanceForGroup(const std::string& id);
  // The instance counts per group kept from a store watch (null where the store client
  // cannot watch); started on first use.
  std::shared_ptr<GroupCounts> groupCounts();
  Result<bool> IsGroupAtFullCapacity(const std::string& id);
  // The group to start in: along the fallback chain from id, the first group that is not
  // full, else the last one. A chain that comes back to a group already visited ends there,
  // yielding the last group visited. Absent when id (or a fallback) names no group.
  Result<std::optional<cent_common::NodeGroup>> getFallbackGroup(const std::string& id);
  std::map<std::string, std::vector<Node>> MapNodeGroups();

  // ---- instances
  Result<VMStream> StreamVMs();
  // The stored record (no listing view); NotFoundError "Not found" when there is none.
  Result<cent_common::Instance> GetVMInstance(const std::string& instanceId);
  // Every instance at once, identifiers and records position by position, with the listing
  // view; two empty lists when the store cannot be read.
  std::pair<std::vector<std::string>, std::vector<cent_common::Instance>> ListVMs();
  // The user's edit: name, external identifier and metadata (merged) of the current record,
  // in one store transaction that keeps the record's lease.
  Status UpdateInstance(const cent_common::Instance& input);
  // Writes the whole record (Ts set to now) and its virtual machine's index, in one store
  // transaction, with the leases its state calls for (instanceLease).
  Status updateInstance(const std::string& instanceID, cent_common::Instance instance);
  // Writes the record as it is, without lease and without touching the index.
  Status setInstance(const cent_common::Instance& instance);
  // Writes the instance inside a transaction: Ts set to now, the record with the lease of its
  // state, and, when it has a virtual machine, the index uuid/ -> instance identifier.
  Status putInstance(cent_common::InstanceTxn& txn, cent_common::Instance& instance);
  // The lease of an instance record in its state: instance-time-out while "Terminating" or
  // "Terminated"; SchedulingLease while "Scheduling" before its queue key is recorded (a
  // start that died before posting then goes by itself); none otherwise.
  Duration instanceLease(const cent_common::Instance& instance) const;

  // ---- start, termination and virtual-machine reports
  Result<std::string> StartVM(const StartVMRequest& request);
  Status processStartVMResponse(const cent_common::StartVmResponse& response);
  Status processProgressUpdate(const cent_common::RequestProgressUpdate& update);
  Status TerminateVM(const std::string& instanceId);
  Result<std::string> sendTermination(const std::string& nodeID, const std::string& vmUUID,
                                      const std::string& instanceID);
  void processStatusUpdate(const cent_common::StatusUpdate& update);
  Status processVMUpdate(const cent_common::VmInfo& vm);
  Status processTerminateVMResponse(const cent_common::TerminateVmResponse& response);

  // ---- MAC addresses (over MacManager and MacProvider)
  // Cleans stale reservations, then adds to the pool every address of the range that no
  // instance holds. "Not configured with mac address range" outside range mode (MAC
  // management off included).
  Status FillMacAddressRangeIfDefined();
  // Cleans stale reservations and empties the pool.
  Status PurgeMacAddresses();
  // Up to limit free addresses after `last` (from the first when empty).
  Result<std::vector<std::string>> ListMacAddresses(int64_t limit, const std::string& last);
  Result<int64_t> CountMacAddresses();
  // The stored instances (any state) that hold a MAC address.
  Result<int64_t> CountInUse();
  // True when addresses come from the pool (MAC management on and a range configured).
  bool UseMacAddrRange() const;

  // ---- template distribution
  // Posts a pull request for the template to every candidate node that is "Active" (and a
  // member of the group, when one is given): the listed nodes when a list is given (an empty
  // list chooses none), otherwise all nodes. Yields the distribution's request identifier.
  Result<std::string> DistributeTemplateToNodes(const std::string& templateId, const std::optional<std::string>& tag,
                                                const std::optional<uint64_t>& version,
                                                const std::optional<std::string>& groupId,
                                                const std::optional<std::vector<std::string>>& nodeIds);
  // A node's reply to a pull request: its entry gets the outcome. Failures are logged; the
  // reply is done whatever happened.
  void processDistributeTaskUpdate(const cent_common::PullTemplateResponse& reply);
  // A node's progress on a distribution, for a progress report whose request is no start
  // request: nothing when update.OrigRequestID names no distribution; a store failure reading
  // the request is returned. The entry takes the progress only while it holds no outcome, so
  // a late report never undoes a reply; a failed write is logged, not returned.
  Status processPullTemplateProgress(const cent_common::RequestProgressUpdate& update);
  // Absent for an unknown request, one without node entries, or a store failure (logged).
  std::optional<TemplateDistributionStatus> GetDistributeStatus(const std::string& requestId);
  // Every distribution still stored, newest request first.
  Result<std::vector<TemplateDistributionStatus>> GetAllDistributeStatuses();

  // ---- saving an instance as a template
  // Checks the instance ("Started", with a virtual machine) and the target template at the
  // local registry, records the request "pending" and posts it to the instance's node. Yields
  // the request identifier. A failed post records the request as "error".
  Result<std::string> SaveImage(const SaveImageRequest& request);
  // Writes the status record: without lease for a zero lease, else renewing the record's lease
  // (or giving it a new one of that length).
  Status setSaveImageStatus(const SaveImageStatus& status, Duration lease);
  // Absent when missing or when the store cannot be read (logged).
  std::optional<SaveImageStatus> GetSaveImageStatus(const std::string& requestId);
  Result<std::vector<SaveImageStatus>> ListSaveImageStatus();
  // The instance becomes "Pushing" (never from "Terminating" or "Terminated").
  Status processSaveImageProgress(const cent_common::SaveImageProgress& report);
  // The status record gets the node's outcome; the instance ends "Terminated", or "Error" for
  // status 1.
  Status processSaveImageResponse(const cent_common::SaveImageResponse& reply);

  // ---- fields
  std::shared_ptr<cent_common::KovaQueueManager> queueManager;
  std::shared_ptr<cent_common::DAO> dao;
  int64_t numWorkers = 0;
  Duration instanceExpirationTimeout{};
  std::string Version;
  std::string AgentPath;
  std::vector<std::string> PushRegistries;
  Config config;
  // Held by the one worker that waits in the "controller" queue for a record; a worker that
  // can take a record at once takes it without the lock, and one that finds the lock held
  // sleeps until that wait ends (waitsEnded_), then looks again.
  std::mutex controllerQueueReserveLock;
  // The reservation manager (null while MAC management is off) and the pool (null outside
  // range mode); start-up sets them from the process-wide instances.
  std::shared_ptr<macAddressManager::MacAddressManager> MacManager;
  std::shared_ptr<macaddressprovider::Provider> MacProvider;

  // The clock of the Offline and listing views.
  std::function<platform::Time()> Now = [] { return platform::Time::Now(); };
  // Reservation of a reply taken from "controller".
  Duration ReserveTimeout{15 * Duration::Second};
  // Whether a worker moves its next reply while it handles one, when more replies are ready
  // than workers are free (see workerLoop); off, it moves the next only after (the start
  // benchmark compares the two).
  bool ReserveAhead = true;
  // Replies that a worker moved while it handled the one before.
  uint64_t RepliesTakenAhead() const { return repliesTakenAhead_; }
  // Pause before the reserve that follows a failed one: doubles from the first to the last
  // value while reserves keep failing, none after a success. Shared by the workers.
  Duration ReserveBackoffMin{100 * Duration::Millisecond};
  Duration ReserveBackoffMax{5 * Duration::Second};
  // Lease of a new instance until its start request is on the queue.
  Duration SchedulingLease{5 * 60 * Duration::Second};
  // Lease of request records: the age at which the queue's clean drops the request.
  Duration RequestRecordLease{24 * 60 * 60 * Duration::Second};
  // A start response looks this often for its request record, this long apart, before it is
  // dropped.
  int StartRequestLooks = 10;
  Duration StartRequestLookPause{2 * Duration::Second};
  // Lifetime of a pending-request marker: a node that does not answer gets the request again
  // once it is over.
  Duration NodeRequestMarkerTTL{300 * Duration::Second};

 private:
  friend Result<std::shared_ptr<Controller>> NewController(std::shared_ptr<cent_common::KovaQueueManager>,
                                                           std::shared_ptr<cent_common::DAO>, Config);
  Controller();
  void setLocalRegAddr(const std::string& address);
  void setRemoteRegAddr(const std::string& address);
  void workerLoop(int worker);
  // Handles one reserved reply (reserved at `reservedAt`) and marks it done unless its
  // handler failed or committed it done itself.
  void handle(cent_common::KovaQueue& queue, const cent_common::QueuedTask& reply, platform::Time reservedAt);
  // A reply reserved ahead by a worker that stops goes back to the queue.
  void giveBack(cent_common::KovaQueue& queue, std::future<Result<cent_common::QueuedTask>>& ahead);
  // Marks a handled record done, trying again after failures until `until` (the end of its
  // reservation) or the stop.
  void finish(cent_common::KovaQueue& queue, const std::string& id, platform::Time until);
  static constexpr Duration kDoneRetryPause{200 * Duration::Millisecond};
  // How long after a node report was accepted an older one of the node is refused.
  static constexpr Duration kNewerReportHold{60 * Duration::Second};
  // Gives back the MAC address of an instance that no node will run (released reservation,
  // and the address back in the range pool), on the work pool.
  void releaseMacAddress(const cent_common::Instance& instance);
  // The MAC address of a new instance: absent when the controller does not manage them (a
  // caller's address is then refused).
  Result<std::optional<std::string>> reserveMacAddress(const StartVMRequest& request, const std::string& instanceID);
  // A start that failed before its request was posted: the instance and its request record
  // go, and its MAC address is given back.
  void undoStart(const cent_common::Instance& instance, const std::string& reqID);
  // Records the queue key of a posted start in its instance (that field alone); a start
  // cancelled before that is taken off the queue here, and its MAC address given back.
  void recordQueueKey(const cent_common::Instance& started, const std::string& reqID, const std::string& key);
  // The instance's end at a save reply.
  Status saveImageInstanceUpdate(const cent_common::SaveImageResponse& reply);
  // The read-modify-write of nodes/N (see NodeRecordEdit), in one transaction on the record's
  // revision, re-run on a fresh read when another writer came first.
  using NodeRecordEdit =
      std::function<Result<bool>(Node& node, bool found, const cent_common::PrefixCount& count,
                                 cent_common::RecordUpdate& update)>;
  Result<bool> editNodeRecord(const std::string& nodeId, const NodeRecordEdit& edit);
  Status postConfigRequest(const std::string& nodeId, std::shared_ptr<cent_common::NodeConfigRequest> request);
  // Hands one virtual machine of a node report to the VM report processing (on the VM report
  // pool, waiting while it is full).
  void handOnVMReport(cent_common::VmInfo vm);
  // Waits up to d unless Stop comes first; false after Stop.
  bool pause(Duration d);
  // Posts a request on the node's own queue, with no time limit.
  Status postToNode(const std::string& nodeId, std::shared_ptr<cent_common::Task> task);
  // Posts an upgrade request whose marker is written; on failure removes the marker.
  Status postUpgradeRequest(const std::string& nodeId, std::shared_ptr<cent_common::PKGInstallRequest> request);
  // Runs the reply's handler; the status decides whether the reply is marked done.
  Status dispatch(const cent_common::Task& task);
  // The reply the worker on this thread is handling: the store key whose deletion marks it
  // done (empty when the queue cannot name it), and whether a handler's commit deleted it.
  struct ReplyInHand {
    std::string doneKey;
    bool done = false;
  };
  static thread_local ReplyInHand* replyInHand_;
  // The starts this process made lately, by request: instance and template (a progress
  // report names only its request). Bounded: the oldest are forgotten.
  void rememberStart(const std::string& reqID, const std::string& instanceID, const std::string& vmID);
  std::optional<std::pair<std::string, std::string>> recentStart(const std::string& reqID);
  static constexpr size_t kRecentStarts = 4096;
  std::mutex startsMu_;
  std::unordered_map<std::string, std::pair<std::string, std::string>> recentStarts_;  // under startsMu_
  std::deque<std::string> recentStartOrder_;                                         // under startsMu_
  // For a handler whose instance commit is its last step that can fail: the commit also marks
  // the reply done (one transaction instead of the commit and a Done after it). Called inside
  // the edit on every run; the handler reports the edit's result with replyCommitted.
  void markReplyDoneIn(cent_common::InstanceTxn& txn);
  void markReplyDoneIn(cent_common::RecordUpdate& update);
  void replyCommitted(const Result<bool>& wrote);

  std::shared_ptr<kovaqueue::Runtime> pool_;
  // The VM reports of node reports: a bounded pool of their own (see VMReportPool).
  std::shared_ptr<VMReportPool> vmReports_;
  std::shared_ptr<GroupCounts> groupCounts_;  // under mu_
  bool groupCountsTried_ = false;             // under mu_
  Duration reserveBackoff_{};  // under controllerQueueReserveLock
  // The last reserve failed: the workers reserve only under the lock, with its pause.
  std::atomic<bool> reserveFailing_{false};
  // Workers handling a reply right now, and replies taken ahead so far.
  std::atomic<int64_t> handling_{0};
  std::atomic<uint64_t> repliesTakenAhead_{0};
  uint64_t waitsEnded_ = 0;  // under mu_: waits in the queue that ended
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<std::thread> workers_;
  std::thread unregisterListener_;
  std::map<std::string, TaskHandler, std::less<>> overrides_;
};

// Makes the controller: stores the two registry addresses as runtime settings, then lets the
// settings persisted in the store override them. Fails when the import cannot read the store.
Result<std::shared_ptr<Controller>> NewController(std::shared_ptr<cent_common::KovaQueueManager> queueManager,
                                                  std::shared_ptr<cent_common::DAO> dao, Config config);

// The text of a record for a log line, with VNC passwords and VNC connection texts (which can
// hold the password) masked.
std::string TaskText(const cent_common::Task& task);

}  // namespace controller
