#include "centralLogging/messages.hpp"

#include "platform/gofmt/gofmt.hpp"
#include "platform/json/json.hpp"

KOVA_DEFINE_RECORD(centralLogging::Message, "Message",
                   KOVA_FIELD(MachineName, "machine_name"),
                   KOVA_FIELD(Service, "service"),
                   KOVA_FIELD(Host, "host"),
                   KOVA_FIELD(Content, "content"));

namespace centralLogging {

std::string Message::Format() const { return platform::Sprintf("%s (%s) %s ", Host, MachineName, Content); }

std::string Event::Format() const {
  platform::json::Options o;
  o.non_nil = true;
  auto s = platform::json::Marshal(Data, o);
  return s ? *s : std::string();
}

}  // namespace centralLogging
