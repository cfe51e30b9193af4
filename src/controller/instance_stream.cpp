// The instance stream and the listing view of instances.
#include "controller/controller.hpp"
#include "sevlog/sevlog.hpp"

namespace controller {

namespace {
// Records read from the store per page.
constexpr int64_t kStreamPage = 200;
}  // namespace

bool ApplyInstanceView(cent_common::Instance& instance, platform::Time now, Duration activeTimeout) {
  if (instance.State != cent_common::kStateStarted) return false;
  if (now.Sub(instance.Ts).ns <= activeTimeout.ns) return false;
  instance.State = std::string(cent_common::kStateError);
  instance.Message = "Instance stopped communicating";
  return true;
}

InstanceStream::InstanceStream(cent_common::ObjectStream s, std::shared_ptr<cent_common::DAO> dao,
                               std::function<platform::Time()> now, Duration activeTimeout)
    : stream_(std::move(s)), dao_(std::move(dao)), now_(std::move(now)), activeTimeout_(activeTimeout) {}

InstanceStream::~InstanceStream() { Close(); }

void InstanceStream::Close() {
  if (stream_.pairs) stream_.pairs->Close();
}

std::optional<cent_common::Instance> InstanceStream::Recv() {
  while (auto kv = stream_.pairs->Recv()) {
    cent_common::Instance inst;
    if (auto d = dao_->Decode(kv->Value, inst); !d) {
      sevlog::Error("Failed to decode instance ", kv->Key, " ", d.error());
      continue;
    }
    ApplyInstanceView(inst, now_(), activeTimeout_);
    return inst;
  }
  return std::nullopt;
}

Status InstanceStream::Err() const {
  if (stream_.Err) return stream_.Err();
  return platform::ok();
}

// The records are decoded on the consumer's thread as it takes them, so no task of ours waits
// on a slow consumer, and closing the stream (or dropping it) stops the store's reader.
Result<VMStream> Controller::StreamVMs() {
  auto s = dao->StreamObjects(kInstancesPrefix, kStreamPage);
  if (!s) return std::unexpected(s.error());
  int64_t total = s->total;
  std::shared_ptr<InstanceStream> stream(
      new InstanceStream(std::move(*s), dao, Now, config.InstanceActiveTimeout));
  return VMStream{std::move(stream), total};
}

}  // namespace controller
