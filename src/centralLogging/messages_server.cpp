#include "centralLogging/messages_server.hpp"

#include "sevlog/sevlog.hpp"

namespace centralLogging {

MessagesServer::MessagesServer(std::shared_ptr<MessageWriter> w, size_t size)
    : writer(std::move(w)), messagesChannel(size), queueBufferSize(size) {}

bool MessagesServer::IncomingMessage(FormatablePtr message) { return messagesChannel.Send(std::move(message)); }

platform::Status MessagesServer::Start() {
  if (!writer) return platform::fail(kLoggingConfigError, "No writer defined");
  if (started.exchange(true)) return platform::ok();
  while (auto m = messagesChannel.Recv()) {
    if (auto st = writer->Write(**m); !st) sevlog::Errorln(st.error().text());
  }
  return platform::ok();
}

}  // namespace centralLogging
