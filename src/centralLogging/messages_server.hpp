// The queue between the log server's request tasks and the disk: requests enqueue messages,
// one writer task takes them in arrival order and hands them to the MessageWriter.
#pragma once

#include <atomic>
#include <memory>

#include "centralLogging/formatable.hpp"
#include "centralLogging/queue.hpp"

namespace centralLogging {

class MessagesServer {
 public:
  MessagesServer(std::shared_ptr<MessageWriter> writer, size_t queueBufferSize);

  // Puts the message on the queue, waiting while it is full. False once the queue is closed.
  bool IncomingMessage(FormatablePtr message);
  // Without a writer: LoggingConfigError "No writer defined". Otherwise, the first time only,
  // runs the writer loop in the calling task until the queue is closed and drained; later
  // calls return at once.
  platform::Status Start();
  // Closes the queue: the writer loop writes what is queued and ends.
  void Close() { messagesChannel.Close(); }

 private:
  std::shared_ptr<MessageWriter> writer;
  BoundedQueue<FormatablePtr> messagesChannel;
  std::atomic<bool> started{false};
  size_t queueBufferSize;
};

}  // namespace centralLogging
