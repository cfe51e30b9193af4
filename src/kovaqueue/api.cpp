#include "kovaqueue/api.hpp"

#include <functional>
#include <future>

#include "kovaqueue/encoding.hpp"
#include "kovaqueue/records.hpp"
#include "platform/json/json.hpp"
#include "sevlog/sevlog.hpp"

namespace kovaqueue {

using platform::Error;
using platform::Status;
using platform::httpserver::Request;
using platform::httpserver::ResponseWriter;

namespace {

// Writes {"status":..,"message":..[,"body":..]} and a line feed.
void reply(ResponseWriter& w, int code, std::string_view status, std::string_view message,
           const std::string* body_json = nullptr) {
  std::string out = "{\"status\":";
  platform::json::AppendQuoted(out, status);
  out += ",\"message\":";
  platform::json::AppendQuoted(out, message);
  if (body_json) {
    out += ",\"body\":";
    out += *body_json;
  }
  out += "}\n";
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(code);
  (void)w.Write(out);
}

void ok(ResponseWriter& w, std::string_view message = "", const std::string* body = nullptr) {
  reply(w, 200, "OK", message, body);
}

void badRequest(ResponseWriter& w, std::string_view message) { reply(w, 400, "FAIL", message); }

// Answers 500 and logs the cause (error texts can quote the request: escaped).
void internalError(ResponseWriter& w, const Error& e) {
  sevlog::Errorf("Server Internal error: %s", sevlog::Untrusted(e.text()));
  reply(w, 500, "FAIL", "The server had an internal error");
}

// Reads the body into the record; on failure answers 400 with the reader's text.
// A body over the route's limit is answered 413 before it is read.
bool decode(ResponseWriter& w, Request& r, platform::reflect::Ref target) {
  auto body = r.ReadAll();
  Status st = body ? platform::json::DecodeBody(*body, target) : Status(std::unexpected(body.error()));
  if (!st) {
    sevlog::Errorf("Server Decode error: %s", sevlog::Untrusted(st.error().text()));
    if (st.error().is(platform::httpserver::kBodyTooLarge)) {
      reply(w, 413, "FAIL", st.error().text());
      return false;
    }
    badRequest(w, st.error().text());
    return false;
  }
  return true;
}

std::shared_ptr<HTTPQueue> queueGuard(HTTPQueueManager& m, ResponseWriter& w, Request& r) {
  std::string name = platform::router::Var(r, "queue");
  if (name.empty()) {
    badRequest(w, "No queue input given");
    return nullptr;
  }
  // Names that cannot be one path segment (control characters, "/", over 256 bytes) give no
  // queue.
  auto q = m.GetHTTPQueue(name);
  if (!q) badRequest(w, "No such queue");
  return q;
}

// A blocking call's answer: it carries no payload text, so its answer encodes the task.
AnswerResult withoutPayload(TaskResult r) {
  if (!r) return std::unexpected(r.error());
  return TaskAndID{std::move(*r), {}};
}

// {"task": payload, "id": client id} of a reserve, get or query.
void answerTask(ResponseWriter& w, const AnswerResult& res) {
  if (!res) {
    internalError(w, res.error());
    return;
  }
  // The text as the queue stored it travels on; only a task without it is encoded here.
  platform::Result<std::string> payload = res->payload;
  if (res->payload.empty() && res->task) payload = Encode(res->task);
  if (!payload) {
    internalError(w, payload.error());
    return;
  }
  std::string body = "{\"task\":";
  platform::json::AppendQuoted(body, *payload);
  body += ",\"id\":";
  platform::json::AppendQuoted(body, res->task ? res->id : std::string());
  body += "}";
  ok(w, "", &body);
}

// Answers a reserve or query whose wait runs without a thread: the handler defers its answer,
// the queue call writes it when it ends, and the call is cancelled when the client goes. A task
// that was moved for a client that went before the answer could leave goes back to ready.
// Where the server cannot defer (a recorder in tests), the call waits in place.
void answerLater(ResponseWriter& w, const std::shared_ptr<HTTPQueue>& q, const std::shared_ptr<Runtime>& rt,
                 const std::function<HTTPQueue::CancelCall(TaskCallback)>& start,
                 const std::function<AnswerResult()>& blocking) {
  auto later = w.Defer();
  if (!later) {
    answerTask(w, blocking());
    return;
  }
  auto cancel = start([later, q, rt](AnswerResult res) {
    std::string id = res && res->task ? res->id : std::string();
    answerTask(later->Writer(), res);
    later->Finish([q, rt, id](bool sent) {
      if (sent || id.empty()) return;
      // Not on the I/O thread that reports it: the release is a store call.
      rt->Post([q, id] {
        sevlog::Warningf("Client of %s went before its task was answered: releasing it", sevlog::Untrusted(id));
        auto st = q->Release(id);
        if (!st) sevlog::Errorf("Release of %s failed: %s", sevlog::Untrusted(id), sevlog::Untrusted(st.error().text()));
      });
    });
  });
  later->OnClientGone(std::move(cancel));
}

// Runs a queue call that ends on the store client's thread and writes its answer there: the
// handler defers its answer, so the connection holds no thread while the store works. Where
// the server cannot defer, the call is waited for in place.
template <class R>
void answerWhenDone(ResponseWriter& w, const std::function<void(std::function<void(R)>)>& start,
                    void (*answer)(ResponseWriter&, R&)) {
  auto later = w.Defer();
  if (!later) {
    std::promise<R> p;
    auto f = p.get_future();
    start([&p](R r) { p.set_value(std::move(r)); });
    R r = f.get();
    answer(w, r);
    return;
  }
  start([later, answer](R r) {
    answer(later->Writer(), r);
    later->Finish();
  });
}

void answerDone(ResponseWriter& w, Status& st) {
  if (!st) {
    internalError(w, st.error());
    return;
  }
  ok(w);
}

void answerPosted(ResponseWriter& w, platform::Result<std::string>& id) {
  if (!id) {
    internalError(w, id.error());
    return;
  }
  std::string body = "{\"id\":";
  platform::json::AppendQuoted(body, *id);
  body += "}";
  ok(w, "", &body);
}

}  // namespace

void QueueAPI::RegisterRoutes(platform::router::Router& router) {
  auto bind = [this](void (QueueAPI::*fn)(ResponseWriter&, Request&)) {
    return [this, fn](ResponseWriter& w, Request& r) { (this->*fn)(w, r); };
  };
  struct R {
    const char* path;
    const char* method;
    const char* name;
    void (QueueAPI::*fn)(ResponseWriter&, Request&);
  };
  static const R routes[] = {
      {"/v1/inspect", "GET", "queue_inspect", &QueueAPI::handleInspect},
      {"/v1/status", "GET", "queue_status", &QueueAPI::handleStatus},
      {"/v1/{queue}", "POST", "queue_reserve", &QueueAPI::handleReserve},
      {"/v1/{queue}", "PUT", "queue_extend_timeout", &QueueAPI::handleExtendTimeout},
      {"/v1/{queue}", "GET", "queue_get", &QueueAPI::handleGet},
      {"/v1/{queue}", "DELETE", "queue_done", &QueueAPI::handleDone},
      {"/v1/{queue}/task", "DELETE", "queue_release", &QueueAPI::handleRelease},
      {"/v1/{queue}/task", "POST", "queue_post", &QueueAPI::handlePost},
      {"/v1/{queue}/task", "GET", "queue_query", &QueueAPI::handleQuery},
  };
  for (const R& rt : routes)
    router.Path(rt.path).Methods({rt.method}).Name(rt.name).BodyLimit(kMaxBodyBytes).HandlerFunc(bind(rt.fn));
}

void QueueAPI::handleStatus(ResponseWriter& w, Request&) { ok(w, "running"); }

void QueueAPI::handleInspect(ResponseWriter& w, Request&) {
  auto q = queueManager->GetHTTPQueue("admin");
  if (!q) {
    internalError(w, Error("no admin queue"));
    return;
  }
  // Every task of every queue can be far more than memory should hold at once: the answer is
  // written task by task as the pages are read. Until the first byte leaves, a failure is a
  // 500; after it, the connection is cut so the client never takes a partial list for a whole.
  size_t count = 0;
  bool started = false;
  std::string piece;
  auto st = q->InspectEach([&](const std::string& key, const HTTPQueue::Inspected& t) -> Status {
    piece.clear();
    if (!started) {
      piece = "{\"status\":\"OK\",\"message\":\"\",\"body\":{";
    } else {
      piece = ",";
    }
    platform::json::AppendQuoted(piece, key);
    piece += ":";
    if (t.task) {
      platform::reflect::CRef ref(t.task->dynamic_type(), dynamic_cast<const void*>(t.task.get()));
      if (auto js = platform::json::AppendJSON(piece, ref); !js) return js;
    } else {
      platform::json::AppendQuoted(piece, t.raw);
    }
    if (!started) {
      w.header().Set("Content-Type", "application/json");
      w.WriteHeader(200);
      started = true;
    }
    ++count;
    if (auto wr = w.Write(piece); !wr) return std::unexpected(wr.error());
    return {};
  });
  // The tasks carry passwords and scripts: only their number goes to the log.
  sevlog::Infof("Tasks: %d", count);
  if (!st) {
    if (!started) {
      internalError(w, st.error());
      return;
    }
    sevlog::Errorf("Server Internal error: %s", sevlog::Untrusted(st.error().text()));
    throw platform::httpserver::AbortHandler();
  }
  if (!started) {
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write("{\"status\":\"OK\",\"message\":\"\",\"body\":{");
  }
  (void)w.Write("}}\n");
}

void QueueAPI::handleReserve(ResponseWriter& w, Request& r) {
  cent_common::ReserveRequest req;
  if (!decode(w, r, req)) return;
  auto q = queueGuard(*queueManager, w, r);
  if (!q) return;
  answerLater(
      w, q, queueManager->runtime(), [&](TaskCallback done) { return q->ReserveAsync(req, std::move(done)); },
      [&] { return withoutPayload(q->Reserve(req)); });
}

void QueueAPI::handleExtendTimeout(ResponseWriter& w, Request& r) {
  cent_common::TimoutExtensionRequst req;
  if (!decode(w, r, req)) return;
  auto q = queueGuard(*queueManager, w, r);
  if (!q) return;
  auto st = q->AddTimeout(req);
  if (!st) {
    internalError(w, st.error());
    return;
  }
  ok(w);
}

void QueueAPI::handleGet(ResponseWriter& w, Request& r) {
  auto q = queueGuard(*queueManager, w, r);
  if (!q) return;
  answerTask(w, withoutPayload(q->Get()));
}

void QueueAPI::handleDone(ResponseWriter& w, Request& r) {
  DoneRequest req;
  if (!decode(w, r, req)) return;
  auto q = queueGuard(*queueManager, w, r);
  if (!q) return;
  answerWhenDone<Status>(
      w, [&](std::function<void(Status)> done) { q->DoneAsync(req.ID, std::move(done)); }, &answerDone);
}

void QueueAPI::handleRelease(ResponseWriter& w, Request& r) {
  ReleaseRequest req;
  if (!decode(w, r, req)) return;
  auto q = queueGuard(*queueManager, w, r);
  if (!q) return;
  auto st = q->Release(req.ID);
  if (!st) {
    internalError(w, st.error());
    return;
  }
  ok(w, "released");
}

void QueueAPI::handlePost(ResponseWriter& w, Request& r) {
  PostHTTPRequest req;
  if (!decode(w, r, req)) return;
  auto q = queueGuard(*queueManager, w, r);
  if (!q) return;
  auto task = Decode(req.Task);
  if (!task) {
    internalError(w, task.error());
    return;
  }
  if (!*task) {
    internalError(w, Error("no task in the post"));
    return;
  }
  cent_common::PostRequest post{*task, req.TTL};
  answerWhenDone<platform::Result<std::string>>(
      w, [&](std::function<void(platform::Result<std::string>)> done) { q->PostAsync(post, std::move(done)); },
      &answerPosted);
}

void QueueAPI::handleQuery(ResponseWriter& w, Request& r) {
  cent_common::QueueQuery query;
  if (!decode(w, r, query)) return;
  auto q = queueGuard(*queueManager, w, r);
  if (!q) return;
  answerLater(
      w, q, queueManager->runtime(), [&](TaskCallback done) { return q->QueryAsync(query, std::move(done)); },
      [&] { return withoutPayload(q->Query(query)); });
}

}  // namespace kovaqueue
