/*
 * Sends DevTools calls over one WebSocket and hands each reply to the thread that waits for it. A
 * call leaves a Pending entry in a map under its id and sleeps on the condition variable; the
 * reader thread fills the entry, removes it and wakes the sleepers. The map, the entries and the
 * closing error are guarded by one mutex. The first closing error is kept, and each later call
 * fails with it. The reader must be running before the client attaches to a page, as attaching is
 * itself made of calls.
 */
#include "operator/cdp_client.h"

#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include <cstring>

#include "platform/log.h"
#include "platform/websocket.h"

namespace tolvex::operator_ {

namespace {

// Shared by all clients and read when a call starts to wait, so a change does not move the
// deadline of a call already waiting.
std::atomic<int64_t> g_call_timeout_ms{60000};

// Invalid UTF-8 becomes the replacement character; with the library's default handler, dump would
// throw on it.
std::string Dump(const json::Json& j) { return j.dump(-1, ' ', false, json::Json::error_handler_t::replace); }

bool IsPageEndpoint(const std::string& url) { return url.find("/devtools/page/") != std::string::npos; }

// Large "data" strings (screenshots: base64 text, which holds no escapes) are
// cut out of a message before it is parsed and put back afterwards, so the
// image is copied once instead of being run through the parser byte by byte.
constexpr size_t kLargeString = 4096;
constexpr std::string_view kDataKey = "\"data\":\"";
constexpr std::string_view kMarkerText = "\\u0001cdp-large-data";  // as written in the message
// Split in two because a hex escape takes every hex digit that follows: in one literal the "c" and
// "d" of "cdp" would be read as part of "\x01".
constexpr std::string_view kMarker =
    "\x01"
    "cdp-large-data";  // as parsed

// Looks at the first "data" key only, and only in the compact spelling without a space after the
// colon. The value ends at the next quote, which holds only when no backslash lies before it, so a
// value with an escape is left to the parser. So is one under 4096 bytes. On false, `text` is
// unchanged.
bool CutLargeData(std::string& text, std::string* value) {
  if (text.size() < kLargeString) return false;
  size_t key = text.find(kDataKey);
  if (key == std::string::npos) return false;
  size_t start = key + kDataKey.size();
  const char* base = text.data();
  const void* q = std::memchr(base + start, '"', text.size() - start);
  if (!q) return false;
  size_t end = static_cast<const char*>(q) - base;
  if (end - start < kLargeString || std::memchr(base + start, '\\', end - start)) return false;
  value->assign(text, start, end - start);
  text.replace(start, end - start, kMarkerText);
  return true;
}

// Puts the cut string back in place of the marker (a few levels deep).
bool PutBack(json::Json& j, std::string& value, int depth = 0) {
  // The message itself is depth 0. In {"id":7,"result":{"data":"..."}} the result is depth 1 and
  // the string depth 2, well within the limit.
  if (depth > 4) return false;
  if (j.is_string()) {
    if (j.get_ref<const std::string&>() != kMarker) return false;
    // The value is moved out, so the walk has to stop at the first marker; the true result ends it
    // at each level above.
    j = std::move(value);
    return true;
  }
  if (j.is_object() || j.is_array()) {
    for (auto& v : j)
      if (PutBack(v, value, depth + 1)) return true;
  }
  return false;
}

}  // namespace

bool CDPClient::ParseMessage(std::string& text, json::Json* out) {
  std::string large;
  bool cut = CutLargeData(text, &large);
  if (!json::Parse(text, out)) return false;
  if (cut) PutBack(*out, large);
  return true;
}

void CDPClient::SetCallTimeoutForTesting(std::chrono::milliseconds t) { g_call_timeout_ms.store(t.count()); }

Result<std::shared_ptr<CDPClient>> CDPClient::Dial(const Context& ctx, const std::string& url) {
  ws::DialOptions opts;
  opts.timeout = std::chrono::seconds(30);
  auto conn = ws::Dial(ctx, url, opts);
  if (!conn.ok()) return conn.error();
  std::shared_ptr<CDPClient> c(new CDPClient());
  c->conn_ = std::move(*conn);
  c->conn_->SetWriteTimeout(std::chrono::seconds(10));
  // Started before Attach, whose calls would otherwise wait for replies that nobody reads. The
  // thread holds a plain pointer, which stays valid because the destructor goes through Close and
  // joins the thread before the members go away.
  c->reader_ = std::thread([raw = c.get()] { raw->ReaderLoop(); });
  if (!IsPageEndpoint(url)) {
    if (Error err = c->Attach(ctx)) {
      c->Close();
      return err;
    }
  }
  return c;
}

CDPClient::~CDPClient() { Close(); }

// The calls here name no session and so reach the browser itself. Asking for a flat attachment
// lets later page calls use this same connection, told apart by the "sessionId" that CallOn adds.
Error CDPClient::Attach(const Context& ctx) {
  auto targets = CallOn("", "Target.getTargets", json::Json::object(), ctx);
  if (!targets.ok()) return Error::Wrap("listing browser targets", targets.error());
  std::string target;
  if (const json::Json* infos = json::Find(*targets, "targetInfos"); infos && infos->is_array()) {
    for (const auto& t : *infos) {
      if (json::GetString(t, "type") == "page") {
        target = json::GetString(t, "targetId");
        break;
      }
    }
  }
  if (target.empty()) {
    auto made = CallOn("", "Target.createTarget", json::Json{{"url", "about:blank"}}, ctx);
    if (!made.ok()) return Error::Wrap("opening a page", made.error());
    target = json::GetString(*made, "targetId");
  }
  auto att = CallOn("", "Target.attachToTarget", json::Json{{"targetId", target}, {"flatten", true}}, ctx);
  if (!att.ok()) return Error::Wrap("attaching to page", att.error());
  std::string sid = json::GetString(*att, "sessionId");
  if (sid.empty()) return Error::New("attaching to page: no session id");
  // The reader is already running and may compare this id with a detach event, hence the lock.
  std::lock_guard<std::mutex> lk(mu_);
  session_id_ = sid;
  return {};
}

void CDPClient::ReaderLoop() {
  for (;;) {
    auto msg = conn_->Read();
    if (!msg.ok()) {
      FailAll(msg.error());
      return;
    }
    json::Json j;
    if (!ParseMessage(msg->data, &j) || !j.is_object()) continue;
    auto id_it = j.find("id");
    if (id_it == j.end() || !id_it->is_number_integer()) {
      events_.fetch_add(1, std::memory_order_relaxed);
      // Our page going away ends the client like a closed socket does.
      if (json::GetString(j, "method") == "Target.detachedFromTarget") {
        std::string ours;
        {
          std::lock_guard<std::mutex> lk(mu_);
          ours = session_id_;
        }
        const json::Json* params = json::Find(j, "params");
        if (!ours.empty() && params && json::GetString(*params, "sessionId") == ours) {
          // The loop keeps reading after this. The word "websocket" in the text matters:
          // executeCommand searches the message for it to decide whether to reconnect.
          FailAll(Error::New("websocket: page session detached"));
        }
      }
      continue;
    }
    int64_t id = id_it->get<int64_t>();
    std::shared_ptr<Pending> p;
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = pending_.find(id);
      // The caller has given up on this id, for instance after its timeout, so the late reply is
      // dropped.
      if (it == pending_.end()) continue;
      p = it->second;
      pending_.erase(it);
      if (auto e = j.find("error"); e != j.end() && e->is_object()) {
        // Message, code and data are joined into one text: "Not found", -32000 and "node 5" give
        // "Not found (-32000): node 5".
        std::string m = json::GetString(*e, "message", "unknown error");
        if (auto c = e->find("code"); c != e->end() && c->is_number_integer()) {
          m += fmt::format(" ({})", c->get<int64_t>());
        }
        if (std::string d = json::GetString(*e, "data"); !d.empty()) m += ": " + d;
        p->err = Error::New(std::move(m));
      } else if (auto r = j.find("result"); r != j.end()) {
        p->result = std::make_unique<json::Json>(std::move(*r));
      } else {
        p->result = std::make_unique<json::Json>(json::Json::object());
      }
      p->done = true;
    }
    cv_.notify_all();
  }
}

void CDPClient::FailAll(const Error& err) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The first cause stays. After Close has stored its cancel error, the read error that follows
    // from the closed socket does not replace it.
    if (!closed_err_) closed_err_ = err;
    for (auto& [id, p] : pending_) {
      p->err = closed_err_;
      p->done = true;
    }
    pending_.clear();
  }
  cv_.notify_all();
}

bool CDPClient::Closed() const {
  std::lock_guard<std::mutex> lk(mu_);
  return static_cast<bool>(closed_err_);
}

void CDPClient::Close() {
  {
    std::lock_guard<std::mutex> lk(close_mu_);
    if (close_started_) return;
    close_started_ = true;
  }
  // Comes before the socket is closed, so waiting calls end with the cancel error and not with a
  // read error. The join comes last and means that Close must not run on the reader thread.
  FailAll(ErrCanceled());
  if (conn_) conn_->Close();
  if (reader_.joinable()) reader_.join();
}

Result<json::Json> CDPClient::Call(const std::string& method, const json::Json& params) {
  // Read without the lock: only Attach writes the id, and it has finished before Dial returns the
  // client.
  return CallOn(session_id_, method, params, Context::Background());
}

Result<json::Json> CDPClient::Call(const std::string& method, const json::Json& params, const Context& ctx) {
  return CallOn(session_id_, method, params, ctx);
}

Result<json::Json> CDPClient::CallOn(const std::string& session, const std::string& method, const json::Json& params,
                                     const Context& ctx) {
  auto p = std::make_shared<Pending>();
  int64_t id;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_err_) return closed_err_;
    id = ++next_id_;
    // Registered before the message is written, since the reply can arrive before WriteText
    // returns.
    pending_[id] = p;
  }
  json::Json msg = {{"id", id}, {"method", method}, {"params", params.is_object() ? params : json::Json::object()}};
  if (!session.empty()) msg["sessionId"] = session;
  if (Error err = conn_->WriteText(Dump(msg))) {
    std::lock_guard<std::mutex> lk(mu_);
    pending_.erase(id);
    if (closed_err_) return closed_err_;
    return err;
  }
  // The callback takes the mutex so that its wake-up cannot fall between the waiter's check of the
  // context and its going to sleep.
  DoneCallback wake(ctx, [this] {
    std::lock_guard<std::mutex> lk(mu_);
    cv_.notify_all();
  });
  auto deadline = Clock::now() + std::chrono::milliseconds(g_call_timeout_ms.load());
  std::unique_lock<std::mutex> lk(mu_);
  bool ok = cv_.wait_until(lk, deadline, [&] { return p->done || ctx.Done(); });
  // A reply that came in together with a cancel or the deadline still counts. Without one, `ok`
  // tells the two apart: true means the context ended, false means the time ran out.
  if (!p->done) {
    pending_.erase(id);
    if (ok) return ctx.Err();
    return Error::New(fmt::format("CDP call {} timed out after {}s", method, g_call_timeout_ms.load() / 1000));
  }
  if (p->err) return p->err;
  return std::move(*p->result);
}

}  // namespace tolvex::operator_
