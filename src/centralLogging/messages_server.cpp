/*
 * Moves queued messages to the writer on the thread that calls Start, so callers of
 * IncomingMessage wait for room in the queue but not for the write itself.
 */
#include "centralLogging/messages_server.hpp"

#include "sevlog/sevlog.hpp"

namespace centralLogging {

MessagesServer::MessagesServer(std::shared_ptr<MessageWriter> w, size_t size)
    : writer(std::move(w)), messagesChannel(size, std::chrono::microseconds(500)), queueBufferSize(size) {}

bool MessagesServer::IncomingMessage(FormatablePtr message) { return messagesChannel.Push(std::move(message)); }

platform::Status MessagesServer::Start() {
  if (!writer) return platform::fail(kLoggingConfigError, "No writer defined");
  if (started.exchange(true)) return platform::ok();
  // Messages are taken in batches: a burst of requests costs the writer one wake-up.
  std::vector<FormatablePtr> batch;
  while (messagesChannel.PopBatch(batch, 256)) {
    // A failed write is logged and its message dropped; the loop goes on with the next.
    for (auto& m : batch)
      if (auto st = writer->Write(*m); !st) sevlog::Errorln(st.error().text());
    batch.clear();
  }
  return platform::ok();
}

}  // namespace centralLogging
