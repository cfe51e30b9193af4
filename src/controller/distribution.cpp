// Template distribution: pull requests posted to nodes' queues, and each node's progress and
// outcome kept in the store for ten hours.
#include "controller/distribution.hpp"

#include <algorithm>
#include <set>

#include "controller/controller.hpp"
#include "eventLog/eventLog.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "sevlog/sevlog.hpp"

// The state of one node within one distribution, stored under its own key so that replies from
// different nodes never write the same record. NodeID stays out of the JSON form, where the status
// view already carries it as the map key.
KOVA_DEFINE_RECORD(controller::DistributeTemplateNodeStatus, "DistributeTemplateNodeStatus",
                   KOVA_FIELD(NodeID, "", NoJSON),
                   KOVA_FIELD(Status, "status"),
                   KOVA_FIELD(Error, "error", OmitEmpty),
                   KOVA_FIELD(Progress, "progress"));

// The request as a whole, written once when the distribution is made. What happens at the nodes
// afterwards goes to their own entries, not into this record.
KOVA_DEFINE_RECORD(controller::DistributeRequestStatus, "DistributeRequestStatus",
                   KOVA_FIELD(ID, "request_id"),
                   KOVA_FIELD(NodeStatus, "", NoJSON),
                   KOVA_FIELD(TemplateID, "template_id"),
                   KOVA_FIELD(Tag, "tag", OmitEmpty),
                   KOVA_FIELD(Version, "version", OmitEmpty),
                   KOVA_FIELD(Time, "time_requested"));

// The view handed to callers, put together by GetDistributeStatus from the request record and the
// node entries; no function here stores it.
KOVA_DEFINE_RECORD(controller::TemplateDistributionStatus, "TemplateDistributionStatus",
                   KOVA_FIELD(Request, "request"),
                   KOVA_FIELD(DistributeNodeStatus, "distribute_status"));

namespace controller {

using cent_common::PullTemplateRequest;
using cent_common::PullTemplateResponse;
using cent_common::RequestProgressUpdate;

namespace {

// A node's key extends its request's key, so listing by prefix finds a request's entries.
// GetAllDistributeStatuses takes the request identifier from between the first two slashes, which
// requires the prefix to hold exactly one slash, at its end.
std::string DistKey(const std::string& r) { return std::string(kDistributionPrefix) + r; }
std::string DistNodeKey(const std::string& r, const std::string& n) { return DistKey(r) + "/" + n; }

// An absent option becomes an empty Any, so the event keeps the field instead of dropping it.
template <class T>
platform::Any OrNull(const std::optional<T>& v) {
  return v ? platform::Any(*v) : platform::Any();
}

}  // namespace

// Works in three steps: settle the candidates, store the request record, then store an entry and
// post a pull request node by node. The checks that can refuse the call come before the first
// write, so an unknown group leaves nothing in the store.
Result<std::string> Controller::DistributeTemplateToNodes(const std::string& templateId,
                                                          const std::optional<std::string>& tag,
                                                          const std::optional<uint64_t>& version,
                                                          const std::optional<std::string>& groupId,
                                                          const std::optional<std::vector<std::string>>& nodeIds) {
  if (sevlog::V(1)) sevlog::Infof("DistributeTemplateToNodes: %s\n", templateId);
  if (groupId) {
    auto g = GetNodeGroup(*groupId);
    if (!g) return std::unexpected(g.error());
    if (!g->has_value()) return std::unexpected(NoSuchGroupError(*groupId));
  }
  std::vector<std::string> candidates;
  if (nodeIds) {
    candidates = *nodeIds;
  } else {
    auto all = ListNodeIDS();
    if (!all) return std::unexpected(all.error());
    candidates = std::move(*all);
  }

  auto id = cent_common::CreateRequestID();
  if (!id) return std::unexpected(id.error());
  const std::string& r = *id;
  // One request object is shared by all the posts, so it must not be changed for a single node
  // once the loop below has begun.
  auto request = std::make_shared<PullTemplateRequest>();
  request->RequestId = r;
  request->RegistryAddr = RemoteRegAddr();
  request->TemplateId = templateId;
  request->Tag = tag;
  request->Version = version;

  DistributeRequestStatus status;
  status.ID = r;
  // Sized by the candidates, before the loop drops those that are unknown, not active or outside
  // the group. With five candidates of which two are offline, this holds five blank elements while
  // only three node entries get written.
  status.NodeStatus.resize(candidates.size());
  status.TemplateID = templateId;
  status.Tag = tag;
  status.Version = version;
  status.Time = Now();
  // Stored before anything is posted, because processPullTemplateProgress ignores a report whose
  // request record it cannot find.
  if (auto s = dao->SetWithTTL(DistKey(r), status, kDistributeLease); !s) {
    sevlog::Error("Error handling distribute request: ", s.error());
    return std::unexpected(s.error());
  }
  if (sevlog::V(1)) sevlog::Infof("DistributeTemplateToNodes: request %s created\n", r);

  for (const auto& n : candidates) {
    Node node;
    // Nodes that cannot be read or do not qualify are passed over without an error, so a call can
    // succeed and yield an identifier although no node was asked.
    if (!GetNode(n, node)) continue;
    if (node.State != kNodeActive) continue;
    if (groupId && !node.IsInGroup(*groupId)) continue;
    DistributeTemplateNodeStatus entry;
    entry.NodeID = n;
    // The entry has to exist before the post: a node may answer at once, and
    // processDistributeTaskUpdate drops a reply that finds no entry.
    Status sent = dao->SetWithTTL(DistNodeKey(r, n), entry, kDistributeLease);
    if (sent) {
      auto queue = queueManager->GetQueue(n);
      if (!queue) {
        sent = platform::fail("no queue " + n);
      } else if (auto p = queue->Post(cent_common::PostRequest{request, Duration{}}); !p) {
        sent = std::unexpected(p.error());
      }
    }
    // The first node that fails ends the call. Nodes earlier in the list keep their entries and
    // their posted requests.
    if (!sent) {
      sevlog::Errorf("Error while handling distribute request to node %s", n);
      return std::unexpected(sent.error());
    }
    if (sevlog::V(1)) sevlog::Infof("DistributeTemplateToNodes: sent distribute request to node %s\n", n);
  }

  eventLog::Send(eventLog::EventData{{"name", "DistributeTemplateToNodes"},
                                     {"type", "apiAction"},
                                     {"sub_type", "templateAction"},
                                     {"template_id", templateId},
                                     {"tag", OrNull(tag)},
                                     {"group_id", OrNull(groupId)},
                                     {"version", OrNull(version)},
                                     {"request_id", r}});
  return r;
}

void Controller::processDistributeTaskUpdate(const PullTemplateResponse& reply) {
  if (sevlog::V(1))
    sevlog::Infof("processDistributeTaskUpdate: reqID %s, instance %s\n", reply.RequestId, reply.NodeId);
  std::string key = DistNodeKey(reply.RequestId, reply.NodeId);
  // The outcome is written in one transaction on the entry as read, so a progress report
  // handled at the same moment cannot slip between the read and the write.
  bool found = false;
  std::optional<DistributeTemplateNodeStatus> result;
  auto done = dao->GetAndUpdateWithTTL(
      key,
      [&](const std::optional<std::string>& stored) -> Result<std::optional<std::string>> {
        // Both captured variables are set afresh whenever the callback runs, so the checks after
        // the transaction describe its latest run.
        found = stored.has_value();
        result.reset();
        if (!found) return std::optional<std::string>();
        DistributeTemplateNodeStatus entry;
        if (auto d = dao->Decode(*stored, entry); !d) return std::unexpected(d.error());
        // A failure leaves Progress where the last report put it, so a pull that breaks at 0.4
        // shows 0.4 beside its error. Success clears the error and sets Progress to 1, whether or
        // not a final progress report came.
        if (reply.RequestStatus != cent_common::kRequestSuccess) {
          entry.Status = false;
          entry.Error = reply.Err ? reply.Err->Error() : std::string("Node returned an error");
        } else {
          entry.Status = true;
          entry.Error.clear();
          entry.Progress = 1;
        }
        auto enc = dao->Encode(entry);
        if (!enc) return std::unexpected(enc.error());
        result = std::move(entry);
        return std::optional<std::string>(std::move(*enc));
      },
      kDistributeLease);
  if (!done) {
    sevlog::Error("processDistributeTaskUpdate: ", done.error().text());
    return;
  }
  if (!found) {
    sevlog::Error("processDistributeTaskUpdate: " + reply.RequestId + " not found");
    return;
  }
  // The event below goes out only for an outcome that was really written.
  if (!*done || !result) {
    sevlog::Error("Error handling pull template response: the entry of ", key, " changed during the write");
    return;
  }
  eventLog::EventData event{{"name", "TemplatePulled"},
                            {"type", "systemAction"},
                            {"sub_type", "templateAction"},
                            {"node_id", result->NodeID},
                            {"status", result->Status}};
  if (!result->Status) event["error"] = result->Error;
  eventLog::Send(std::move(event));
}

Status Controller::processPullTemplateProgress(const RequestProgressUpdate& update) {
  DistributeRequestStatus request;
  auto found = dao->Get(DistKey(update.OrigRequestID), request);
  if (!found) return std::unexpected(found.error());
  // No request record means the report belongs to no distribution, which is a normal case and not
  // an error.
  if (!*found) return platform::ok();
  if (sevlog::V(1))
    sevlog::Infof("processProgressUpdate for PullTemplate: %s, progress %.2f\n", request.TemplateID,
                  double(update.Progress));
  auto wrote = dao->GetAndUpdateWithTTL(
      DistNodeKey(update.OrigRequestID, update.NodeID),
      [&](const std::optional<std::string>& stored) -> Result<std::optional<std::string>> {
        if (stored) {
          DistributeTemplateNodeStatus entry;
          // An entry that already holds the node's reply keeps it.
          if (dao->Decode(*stored, entry) && entry.HasOutcome()) return std::optional<std::string>();
        }
        // Built from scratch, not from the stored entry, so a report also creates a missing entry
        // and replaces one that does not decode.
        DistributeTemplateNodeStatus entry;
        entry.NodeID = update.NodeID;
        entry.Progress = update.Progress;
        auto enc = dao->Encode(entry);
        if (!enc) return std::unexpected(enc.error());
        return std::optional<std::string>(std::move(*enc));
      },
      kDistributeLease);
  if (!wrote)
    sevlog::Error("Error while processing progress update: ", wrote.error());
  else if (!*wrote)
    sevlog::Error("Error while processing progress update: the entry changed during the write");
  return platform::ok();
}

std::optional<TemplateDistributionStatus> Controller::GetDistributeStatus(const std::string& requestId) {
  if (sevlog::V(1)) sevlog::Info("GetDistributeStatus for request: " + requestId);
  TemplateDistributionStatus view;
  auto found = dao->Get(DistKey(requestId), view.Request);
  if (!found) {
    sevlog::Error("GetDistributeStatus: failed communicating with DB");
    return std::nullopt;
  }
  if (!*found) {
    sevlog::Error("GetDistributeStatus: " + requestId + " not found");
    return std::nullopt;
  }
  // The closing slash keeps the match to this request: without it, "r1" would also find the
  // entries of "r10".
  auto keys = dao->GetKeysWithPrefix(DistKey(requestId) + "/");
  if (!keys) {
    sevlog::Error("GetDistributeStatus: failed communicating with DB");
    return std::nullopt;
  }
  if (keys->empty()) {
    sevlog::Error("GetDistributeStatus: No nodes related to request found");
    return std::nullopt;
  }
  for (const auto& k : *keys) {
    DistributeTemplateNodeStatus entry;
    auto got = dao->Get(k, entry);
    // An entry that expired after the listing, or cannot be read, is left out, so the view may
    // show fewer nodes than there were keys.
    if (!got || !*got) continue;
    // The subscript reads NodeID before the entry is emptied, since std::move is only a cast and
    // the move itself happens in the assignment.
    if (!entry.NodeID.empty()) view.DistributeNodeStatus[entry.NodeID] = std::move(entry);
  }
  return view;
}

Result<std::vector<TemplateDistributionStatus>> Controller::GetAllDistributeStatuses() {
  if (sevlog::V(1)) sevlog::Info("getting all distribution statuses");
  auto keys = dao->GetKeysWithPrefix(kDistributionPrefix);
  if (!keys) return std::unexpected(keys.error());
  std::vector<TemplateDistributionStatus> out;
  std::set<std::string> seen;
  // The listing holds request keys and node keys alike, so a request with three nodes appears four
  // times and `seen` lets it through once. For "p/r1/n1" the slashes are at 1 and 4, which yields
  // "r1".
  for (const auto& k : *keys) {
    size_t start = k.find('/');
    if (start == std::string::npos) continue;
    size_t end = k.find('/', start + 1);
    std::string r = k.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
    if (!seen.insert(r).second) continue;
    // A request without a view, for example one for which no node qualified, is left out and does
    // not fail the whole listing.
    if (auto s = GetDistributeStatus(r)) out.push_back(std::move(*s));
  }
  // Compares whole seconds; requests made within the same second keep the order in which their
  // keys were listed.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.Request.Time.UnixSec() > b.Request.Time.UnixSec();
  });
  return out;
}

}  // namespace controller
