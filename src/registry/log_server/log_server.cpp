/*
 * Connects the HTTP routes under /log to a log backend. Incoming lines and events are decoded from
 * JSON and handed to the backend; in the other direction a service's lines are pulled from a
 * channel and sent as server-sent events, or its files are written as an archive straight into the
 * reply. Each live stream occupies its handler until the client leaves, a write fails or the
 * channel closes. The stream counter is atomic because several handlers can change it at once.
 */
#include "registry/log_server/log_server.hpp"

#include <chrono>

#include "centralLogging/formatable.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "platform/gofmt/gofmt_text.hpp"
#include "platform/json/json.hpp"
#include "platform/multipart/multipart.hpp"
#include "registry/assets/assets.hpp"
#include "registry/http_common/http_common.hpp"
#include "registry/utils/utils.hpp"
#include "sevlog/sevlog.hpp"

namespace registry::log_server {

namespace hc = registry::http_common;

namespace {

std::string FirstQueryValue(const Request& r, const std::string& key) {
  return r.url.Query().Get(key);
}

// A bad byte decodes as U+FFFD with length 1, whereas a real U+FFFD in the text takes three bytes,
// so the length tells them apart. An empty string is valid.
bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = platform::gofmt_text::DecodeRune(s);
    if (r == 0xFFFD && n == 1) return false;
    s.remove_prefix(size_t(n));
  }
  return true;
}

// The archive goes straight into the reply; the count tells whether any byte went out.
struct ReplyWriter : registry::fileslogsloader::ByteWriter {
  // Keeps only a reference to the reply, so it must not outlive the handler that made it.
  explicit ReplyWriter(ResponseWriter& w) : w(w) {}
  platform::Result<size_t> Write(std::string_view data) override {
    auto n = w.Write(data);
    // A failed write adds nothing, so the count covers only bytes the reply accepted.
    if (n) written += *n;
    return n;
  }
  ResponseWriter& w;
  uint64_t written = 0;
};

}  // namespace

// Builds the event in one string and writes it in one call. The first line begins with a colon,
// which makes it a comment in the event stream format, and the blank line at the end tells the
// client that the event is complete.
bool MessageFlusher::Send(const EventMessage& m) {
  std::string out = ": \n";
  // A negative Id means the event has none; 0 is a real id and is sent.
  if (m.Id >= 0) out += platform::Sprintf("id: %v\n", m.Id);
  if (!m.Event.empty()) out += platform::Sprintf("event: %v\n", m.Event);
  if (!m.Data.empty()) out += platform::Sprintf("data: %v\n ", m.Data);
  out += "\n\n";
  auto n = writer.Write(out);
  // Without the flush a line could sit in a buffer until later ones fill it, and the viewer would
  // lag behind the log.
  writer.Flush();
  return n.has_value();
}

void LogServer::RegisterRoutes(platform::router::Router& router) {
  // Turns a member function into a plain handler. The handler holds a bare this, so the LogServer
  // must live as long as the router can call it.
  auto bind = [this](void (LogServer::*fn)(ResponseWriter&, Request&)) {
    return [this, fn](ResponseWriter& w, Request& r) { (this->*fn)(w, r); };
  };
  router.Path("/log/streamer").Methods({"GET"}).Name("get_streamer").HandlerFunc(bind(&LogServer::handleView));
  router.Path("/log/archive").Methods({"GET"}).Name("get_log_archive").HandlerFunc(bind(&LogServer::handleGetArchive));
  // Browsers send OPTIONS before some cross-origin requests, so each of these paths has a second
  // route for it.
  router.Path("/log/archive").Methods({"OPTIONS"}).HandlerFunc(bind(&LogServer::handleOptions));
  router.Path("/log/event").Methods({"POST"}).Name("send_log_event").HandlerFunc(bind(&LogServer::handleEvent));
  router.Path("/log/event").Methods({"OPTIONS"}).HandlerFunc(bind(&LogServer::handleOptions));
  router.Path("/log").Methods({"GET"}).Name("stream_log").HandlerFunc(bind(&LogServer::HandleLogOutput));
  router.Path("/log").Methods({"POST"}).Name("send_log").HandlerFunc(bind(&LogServer::HandleIncomingMessage));
  router.Path("/log").Methods({"OPTIONS"}).HandlerFunc(bind(&LogServer::handleOptions));
}

void LogServer::HandleIncomingMessage(ResponseWriter& w, Request& r) {
  auto body = r.ReadAll();
  auto m = std::make_shared<Message>();
  // A body that cannot be read and one that cannot be decoded end in the same status, so both are
  // answered with 400 and nothing reaches the backend.
  platform::Status st = body ? platform::json::DecodeFirst(*body, *m) : platform::Status(std::unexpected(body.error()));
  if (!st) {
    sevlog::Errorln(st.error().text());
    hc::OutputJsonFail(w, 400, st.error().text());
    return;
  }
  // Set after decoding, so the address of the connection wins over any host the sender put in the
  // body.
  m->Host = r.remote_addr;
  (void)server->IncomingMessage(std::move(m));
  hc::OutputJsonOK(w);
}

// The whole body becomes the event's Data instead of filling the event's own fields: {"a":1}
// arrives at the backend as Data holding that object.
void LogServer::handleEvent(ResponseWriter& w, Request& r) {
  sevlog::Info("Log event");
  auto body = r.ReadAll();
  auto e = std::make_shared<Event>();
  platform::Status st = body ? platform::json::DecodeFirst(*body, e->Data) : platform::Status(std::unexpected(body.error()));
  if (!st) {
    sevlog::Errorln(st.error().text());
    hc::OutputJsonFail(w, 400, st.error().text());
    return;
  }
  (void)server->IncomingMessage(std::move(e));
  hc::OutputJsonOK(w);
}

// Serves two requests on one path: without a service it returns the names as a JSON array, and
// with one it turns into a live stream.
void LogServer::HandleLogOutput(ResponseWriter& w, Request& r) {
  std::string service = FirstQueryValue(r, "service");
  if (service.empty()) {
    platform::Any::Array names;
    for (auto& s : server->GetLogServices()) names.emplace_back(s);
    platform::Any body(std::move(names));
    hc::OutputJsonOK(w, platform::reflect::CRef(body));
    return;
  }
  streamLog(w, r, service);
}

void LogServer::streamLog(ResponseWriter& w, Request& r, const std::string& service) {
  auto lines = server->TailServiceLog(service);
  // The backend is asked before any header is set, so an unknown service can still get an ordinary
  // 404.
  if (!lines) {
    sevlog::Errorln(lines.error().text());
    platform::httpserver::Error(w, "Not Found", 404);
    return;
  }
  auto ch = *lines;
  // Counted only once the follower exists. The loop below is left by break alone, so the close and
  // the decrement after it match this line.
  ++streams;
  w.header().Set("Content-Type", "text/event-stream");
  w.header().Set("Cache-Control", "no-cache");
  w.header().Set("Connection", "keep-alive");
  // Sends the headers at once, so the client sees the stream open even if the service logs nothing
  // for a while.
  w.WriteHeader(200);
  w.Flush();
  MessageFlusher f(w);
  // Each line is sent as it comes; while none comes, the client's departure is checked every
  // half second, so a stream (and its follower) never outlives its client.
  for (;;) {
    auto line = ch->RecvFor(std::chrono::milliseconds(500));
    if (line) {
      // The id is the line's time in whole seconds, so it is not unique: lines stamped 12.1 s and
      // 12.9 s after the epoch both get 12.
      int64_t id = std::chrono::duration_cast<std::chrono::seconds>(line->Time.time_since_epoch()).count();
      if (!f.Send(EventMessage{id, line->Text, "message"})) break;
    } else if (ch->Closed()) {
      break;
    }
    if (r.Done()) break;
  }
  ch->Close();
  --streams;
}

// Streams the archive without building it first, so the headers must be set before the outcome is
// known; the error path then depends on whether any byte was sent.
void LogServer::handleGetArchive(ResponseWriter& w, Request& r) {
  std::string service = FirstQueryValue(r, "service");
  if (service.empty()) return;
  // Only a name that can be a service gets the attachment headers; any other answers as a
  // missing service does. The file name is written as RFC 6266 asks (quoted and escaped, or
  // percent-encoded UTF-8), so no name can add parameters to the header; a name that is not
  // UTF-8 has no faithful form there and is refused.
  if (centralLogging::ValidServiceName(service) && !registry::utils::ContainsDotDot(service)) {
    if (!ValidUTF8(service)) {
      w.header().Set("Content-Type", "application/json");
      hc::OutputJsonFail(w, 200, platform::Sprintf("invalid service name %q", service));
      return;
    }
    w.header().Set("Content-Disposition",
                   platform::multipart::FormatMediaType("attachment", {{"filename", service + ".tar.gz"}}));
    w.header().Set("Content-Type", "application/octet-stream");
  }
  ReplyWriter out(w);
  auto st = server->Compress(service, out);
  if (st) return;
  sevlog::Errorln(st.error().text());
  if (out.written > 0) {
    // Half an archive must not end like a whole one: the connection is cut, so the client
    // sees a failed transfer.
    throw platform::httpserver::AbortHandler();
  }
  // Nothing has gone out yet, so the attachment headers can still be taken back and the client
  // gets a JSON error instead of a file. The HTTP status stays 200, and the failure shows in the
  // body.
  w.header().Set("Content-Type", "application/json");
  w.header().Del("Content-Disposition");
  hc::OutputJsonFail(w, 200, st.error().text());
}

// Reads the page completely before choosing the content type, so a failed read can still be
// answered as JSON.
void LogServer::handleView(ResponseWriter& w, Request& r) {
  auto f = registry::assets::Assets().Open("viewer.html");
  std::string page;
  bool ok = f.has_value();
  if (ok) {
    char buf[8192];
    for (;;) {
      auto n = (*f)->Read(buf, sizeof buf);
      if (!n) {
        ok = false;
        break;
      }
      if (*n == 0) break;
      page.append(buf, *n);
    }
    (void)(*f)->Close();
  }
  if (!ok) {
    w.header().Set("Content-Type", "application/json");
    hc::OutputJsonFail(w, 200, "Internal server error");
    return;
  }
  w.header().Set("Content-Type", "text/html");
  (void)w.Write(page);
}

// One answer for all the OPTIONS routes: headers and status 200, with no body.
void LogServer::handleOptions(ResponseWriter& w, Request& r) {
  w.header().Add("Access-Control-Allow-Methods", "GET, POST");
  w.header().Add("Access-Control-Allow-Headers", "Origin, X-Requested-With, Content-Type, Accept");
  w.header().Add("Access-Control-Request-Headers", "origin, content-type");
  w.WriteHeader(200);
}

}  // namespace registry::log_server
