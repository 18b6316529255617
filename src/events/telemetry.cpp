/*
 * Collects bus events in a buffer and posts them in JSON batches to a collector. OnEvent adds
 * under mu_ and wakes the flush loop's thread when a batch is full; otherwise the loop flushes on
 * a timer. Flush takes the whole buffer, builds the body and normally hands it to Send on a
 * detached thread, so a slow collector holds up neither publishers nor the loop. send_mu_ guards
 * only the count of running sends, which WaitIdle watches.
 */
#include "events/telemetry.h"

#include <nlohmann/json.hpp>

#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/timefmt.h"

namespace tolvex::events {

namespace {
// Events kept waiting at most, per batch size, when sends cannot keep up;
// beyond it new events are dropped so memory stays bounded.
constexpr size_t kMaxBufferedBatches = 100;
}  // namespace

std::shared_ptr<TelemetrySubscriber> TelemetrySubscriber::New(TelemetrySettings settings) {
  std::shared_ptr<TelemetrySubscriber> t(new TelemetrySubscriber());
  t->batch_size_ = settings.batch_size < 1 ? 10 : settings.batch_size;
  t->flush_interval_ = std::chrono::seconds(settings.flush_interval_sec < 1 ? 30 : settings.flush_interval_sec);
  t->settings_ = std::move(settings);
  t->buffer_.reserve(static_cast<size_t>(t->batch_size_));
  // Started after the fields the loop reads are set. It gets a raw pointer, because a shared one
  // would keep the object alive until someone called Stop.
  t->loop_ = std::thread([raw = t.get()] { raw->FlushLoop(); });
  log::Printf("📡 Telemetry enabled: endpoint={}, batch_size={}, flush_interval={}s", t->settings_.endpoint,
              t->batch_size_, t->flush_interval_.count());
  return t;
}

std::shared_ptr<TelemetrySubscriber> NewTelemetrySubscriber(const std::string& endpoint, const std::string& api_key,
                                                            int batch_size, int flush_interval_sec) {
  TelemetrySettings s;
  s.endpoint = endpoint;
  s.api_key = api_key;
  s.batch_size = batch_size;
  s.flush_interval_sec = flush_interval_sec;
  return TelemetrySubscriber::New(std::move(s));
}

TelemetrySubscriber::~TelemetrySubscriber() {
  Stop();
  if (loop_.joinable()) {
    // Flush briefly holds a shared reference on the loop thread, so the last one can be released
    // there, and a thread cannot join itself.
    if (loop_.get_id() == std::this_thread::get_id()) {
      loop_.detach();
    } else {
      loop_.join();
    }
  }
}

void TelemetrySubscriber::OnEvent(const EventPtr& ev) {
  bool full = false;
  {
    std::lock_guard lk(mu_);
    // With a batch size of 10 the cap is 1000 waiting events.
    if (buffer_.size() >= static_cast<size_t>(batch_size_) * kMaxBufferedBatches) return;
    buffer_.push_back(ev);
    full = buffer_.size() >= static_cast<size_t>(batch_size_);
    if (full) flush_requested_ = true;
  }
  if (full) cv_.notify_all();  // the flush loop sends it at once
}

void TelemetrySubscriber::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  cv_.notify_all();
  // The loop makes its last flush before it ends; once Stop returns that
  // batch's send has been started.
  if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loop_.join();
}

void TelemetrySubscriber::FlushLoop() {
  std::unique_lock lk(mu_);
  auto next_tick = Clock::now() + flush_interval_;
  for (;;) {
    cv_.wait_until(lk, next_tick, [&] { return stopped_ || flush_requested_; });
    if (stopped_) {
      lk.unlock();
      Flush();
      return;
    }
    if (flush_requested_) {
      // Cleared before the flush, so a batch that fills up meanwhile raises it again.
      flush_requested_ = false;
    } else if (Clock::now() >= next_tick) {
      // Counts from the planned tick, not from now, so ticks do not drift; a flush for a full
      // batch leaves the tick where it was.
      next_tick += flush_interval_;
    } else {
      continue;
    }
    // Flush locks mu_ itself, and one thread cannot lock a std::mutex twice.
    lk.unlock();
    Flush();
    lk.lock();
  }
}

void TelemetrySubscriber::Flush() {
  std::vector<EventPtr> batch;
  {
    std::lock_guard lk(mu_);
    if (buffer_.empty()) return;
    // Takes every waiting event, which can be more than batch_size_, and lets the JSON be built
    // without holding the lock.
    batch.swap(buffer_);
    buffer_.reserve(static_cast<size_t>(batch_size_));
  }
  std::string body;
  try {
    json::OrderedJson payload = json::OrderedJson::object();
    payload["agent_id"] = settings_.agent_id ? settings_.agent_id() : std::string();
    json::OrderedJson list = json::OrderedJson::array();
    for (const auto& ev : batch) list.push_back(ev->ToJSON());
    payload["events"] = std::move(list);
    payload["sent_at"] = FormatRFC3339(Time::Now().UTC());
    body = json::Marshal(payload);
  } catch (const std::exception& e) {
    log::Printf("📡 Telemetry: failed to marshal payload: {}", e.what());
    return;
  }
  size_t count = batch.size();
  {
    std::lock_guard lk(send_mu_);
    // Counted before the thread starts, so a WaitIdle that comes right after sees this send.
    ++in_flight_;
  }
  // Gives null once the last shared reference is gone, as when the destructor's Stop causes the
  // final flush. Otherwise the sending thread's copy keeps the object alive until Send returns.
  auto self = weak_from_this().lock();
  if (!self) {
    // Being destroyed: send the last batch here.
    Send(std::move(body), count);
    return;
  }
  std::thread([self, body = std::move(body), count]() mutable { self->Send(std::move(body), count); }).detach();
}

void TelemetrySubscriber::Send(std::string body, size_t count) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = settings_.endpoint;
  req.headers.Set("Content-Type", "application/json");
  if (!settings_.api_key.empty()) req.headers.Set("X-API-Key", settings_.api_key);
  req.body = std::move(body);
  req.timeout = settings_.timeout;
  auto resp = http::Do(Context::Background(), req);
  // Failures and non-2xx replies drop the batch without a message.
  if (resp.ok()) {
    if (resp->body) resp->body->Close();
    if (resp->status >= 200 && resp->status <= 299) log::Printf("📡 Telemetry: sent {} events", count);
  }
  {
    std::lock_guard lk(send_mu_);
    // Reached after a failed request too, or WaitIdle would keep waiting.
    --in_flight_;
  }
  send_cv_.notify_all();
}

void TelemetrySubscriber::WaitIdle() {
  std::unique_lock lk(send_mu_);
  send_cv_.wait(lk, [&] { return in_flight_ == 0; });
}

}  // namespace tolvex::events
