#include "centralLogging/messages.hpp"

#include "platform/gofmt/gofmt.hpp"
#include "platform/json/json.hpp"

KOVA_DEFINE_RECORD(centralLogging::Message, "Message",
                   KOVA_FIELD(MachineName, "machine_name"),
                   KOVA_FIELD(Service, "service"),
                   KOVA_FIELD(Host, "host"),
                   KOVA_FIELD(Content, "content"));

namespace centralLogging {

// "%s (%s) %s " of host, machine name and content, built directly: the writer formats every line.
std::string Message::Format() const {
  std::string out;
  out.reserve(Host.size() + MachineName.size() + Content.size() + 5);
  out.append(Host).append(" (").append(MachineName).append(") ").append(Content).push_back(' ');
  return out;
}

std::string Event::Format() const {
  platform::json::Options o;
  o.non_nil = true;
  auto s = platform::json::Marshal(Data, o);
  return s ? *s : std::string();
}

}  // namespace centralLogging
