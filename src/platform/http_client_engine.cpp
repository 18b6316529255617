// The worker thread of the outbound HTTP client: it drives every transfer
// on the one process-wide curl multi handle and carries out the commands
// (start, abort, resume) that callers post to it.
#include <pthread.h>

#include <deque>
#include <mutex>
#include <thread>

#include "platform/http_client_internal.h"

namespace tolvex::http::client_internal {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Engine& Engine::Get() {
  static Engine* e = new Engine();  // lives for the whole process
  return *e;
}

void Engine::Post(int kind, std::shared_ptr<Transfer> t) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    cmds_.push_back(Cmd{kind, std::move(t)});
  }
  curl_multi_wakeup(multi_);
}

Engine::Engine() {
  GlobalInit();
  multi_ = curl_multi_init();
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 64L);
  std::thread([this] { Run(); }).detach();
}

void Engine::Finish(const std::shared_ptr<Transfer>& t, CURLcode rc) {
  long oserr = 0;
  curl_easy_getinfo(t->easy, CURLINFO_OS_ERRNO, &oserr);
  curl_multi_remove_handle(multi_, t->easy);
  active_.erase(t->easy);
  curl_easy_cleanup(t->easy);
  t->easy = nullptr;
  std::lock_guard<std::mutex> lk(t->mu);
  t->finished = true;
  t->result = rc;
  t->os_errno = oserr;
  t->curl_message = t->errbuf[0] ? std::string(t->errbuf) : std::string(curl_easy_strerror(rc));
  while (!t->curl_message.empty() && (t->curl_message.back() == '\n' || t->curl_message.back() == ' ')) {
    t->curl_message.pop_back();
  }
  if (rc == CURLE_OK) t->PublishLocked();
  t->cv.notify_all();
}

void Engine::Handle(Cmd& c) {
  auto& t = c.t;
  switch (c.kind) {
    case kStart: {
      bool aborted;
      {
        std::lock_guard<std::mutex> lk(t->mu);
        aborted = t->aborted;
      }
      if (aborted || curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
        active_[t->easy] = t;
        Finish(t, CURLE_ABORTED_BY_CALLBACK);
        return;
      }
      active_[t->easy] = t;
      break;
    }
    case kAbort:
      if (t->easy && active_.count(t->easy)) Finish(t, CURLE_ABORTED_BY_CALLBACK);
      break;
    case kResume:
      if (t->easy && active_.count(t->easy)) {
        {
          std::lock_guard<std::mutex> lk(t->mu);
          t->paused = false;
          t->resume_posted = false;
        }
        // May call the write callback at once; no lock is held here.
        curl_easy_pause(t->easy, CURLPAUSE_CONT);
      }
      break;
  }
}

void Engine::Run() {
  ::pthread_setname_np(::pthread_self(), "http-client");
  for (;;) {
    std::deque<Cmd> cmds;
    {
      std::lock_guard<std::mutex> lk(mu_);
      cmds.swap(cmds_);
    }
    for (auto& c : cmds) Handle(c);
    int running = 0;
    curl_multi_perform(multi_, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = active_.find(msg->easy_handle);
      if (it == active_.end()) continue;
      auto t = it->second;
      Finish(t, msg->data.result);
    }
    // With no transfer the thread sleeps until Post wakes it; with some,
    // libcurl's own timers cut the wait short as they need.
    curl_multi_poll(multi_, nullptr, 0, active_.empty() ? kIdleWaitMs : 1000, nullptr);
  }
}

}  // namespace tolvex::http::client_internal
