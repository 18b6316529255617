// The built program beside another program that holds one snapshot of its
// database: the sqlite3 shell on app.db in a read transaction (BEGIN and a
// SELECT, as a report or a copy made with the shell would hold it) while two
// clients chat without pause. While the snapshot is held no checkpoint
// copies the log past it and the log cannot start over, so it grows with
// every commit; the server goes on answering as it does without the reader
// (no 503, no failed chat), and a chat's read calls do not grow with the
// log. When the reader lets go, the chats go on while the grown log is
// copied into the file.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "platform/http_client.h"
#include "server_test_util.h"
#include "support/agent_program.h"
#include "support/held_reader.h"
#include "support/loopback.h"
#include "support/model_server.h"
#include "support/wait.h"

namespace tolvex::server {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// How long each part chats, and how many times more read calls a chat may
// make in the part with the reader. A server whose every commit reads the
// whole grown log reads it ever again (some eighty times more calls a chat
// by the end of the part); one that keeps its pace makes about as many. The
// chats answered in each part are said, not judged: the pace itself is the
// chat road's benchmark's (bench_chat_held_reader), not a test's.
constexpr auto kPart = std::chrono::seconds(20);
constexpr int kMoreReadsAtMost = 4;

// What the clients of one part saw, and the server's read calls meanwhile.
struct Part {
  int chats = 0;    // answered with 200 and success
  int last = 0;     // of them, answered in the part's last quarter
  int refused = 0;  // answered 503
  int failed = 0;   // any other answer or none
  std::string first_failure;
  int64_t reads = 0;  // read system calls of the server (syscr)
};

class HeldSnapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteScriptedModelConfig(dir_);
    std::filesystem::create_directories(dir_.path() + "/data");
    test_support::AgentOptions o;
    // TOLVEX_AGENT_BINARY runs another build of the program, as in the
    // benchmarks.
    if (const char* other = std::getenv("TOLVEX_AGENT_BINARY"); other && *other) o.program = other;
    UseScriptedModel(o, model_.URL());
    server_ = std::make_unique<test_support::AgentProgram>(dir_.path(), test_support::FreeLoopbackPort(), o);
    ASSERT_TRUE(server_->ok()) << server_->error();
    ASSERT_TRUE(test_support::WaitFor([&] { return Chat().empty(); }, std::chrono::seconds(120))) << server_->Log();
  }

  // One non-streaming chat: "" when answered with success (its thread in
  // *thread, if given), else what came.
  std::string Chat(const std::string& text = "hi", std::string* thread = nullptr) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/chat";
    req.headers.Set("Content-Type", "application/json");
    req.body = json{{"message", text}, {"stream", false}}.dump();
    req.timeout = std::chrono::seconds(60);
    auto r = http::Fetch(Context::Background(), req);
    if (!r.ok()) return r.error().message();
    if (r->status != 200) return "status " + std::to_string(r->status) + ": " + r->body;
    json j = json::parse(r->body, nullptr, false);
    if (!j.is_object() || !j.value("success", false)) return "reply: " + r->body;
    if (thread != nullptr) *thread = j.value("thread_id", "");
    return "";
  }

  // Two clients chatting without pause for kPart.
  Part ChatWithTwoClients() {
    Part p;
    std::mutex mu;
    const int64_t reads = server_->IoCounter("syscr");
    const auto end = Clock::now() + kPart;
    const auto last_quarter = end - kPart / 4;
    std::vector<std::thread> clients;
    for (int c = 0; c < 2; ++c) {
      clients.emplace_back([&] {
        while (Clock::now() < end) {
          const std::string said = Chat();
          std::lock_guard lk(mu);
          if (said.empty()) {
            ++p.chats;
            p.last += Clock::now() >= last_quarter;
            continue;
          }
          ++(said.rfind("status 503", 0) == 0 ? p.refused : p.failed);
          if (p.first_failure.empty()) p.first_failure = said;
        }
      });
    }
    for (auto& t : clients) t.join();
    p.reads = server_->IoCounter("syscr") - reads;
    return p;
  }

  // The salts in the log's header ("" when unread): they change when the
  // log starts over, which it does only once a checkpoint copied all of it.
  std::string LogSalts() {
    std::ifstream in(dir_.path() + "/data/app.db-wal", std::ios::binary);
    std::string head(24, '\0');
    if (!in.read(head.data(), 24)) return "";
    return head.substr(16, 8);
  }

  // The frames the log has room for (its size by its page size).
  int64_t LogFrames() {
    const std::string wal = dir_.path() + "/data/app.db-wal";
    std::ifstream in(wal, std::ios::binary);
    unsigned char head[32] = {0};
    if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return 0;
    const int64_t page = (int64_t{head[8]} << 24) | (int64_t{head[9]} << 16) | (int64_t{head[10]} << 8) | head[11];
    std::error_code ec;
    const auto size = static_cast<int64_t>(std::filesystem::file_size(wal, ec));
    return page >= 512 && !ec ? (size - 32) / (page + 24) : 0;
  }

  test_support::ModelServer model_{[](const test_support::ModelRequest&) {
    return test_support::Reply::Say(std::vector<std::string>{"Hello ", "there!"}).Usage(12, 3);
  }};
  TempDir dir_;
  std::unique_ptr<test_support::AgentProgram> server_;
  const std::string file_ = dir_.path() + "/data/app.db";
};

// Two clients chat for 20 s, then for 20 s more while another program holds
// its snapshot. The server used to read every frame header of the grown log
// after each commit: a chat took hundreds of milliseconds and the clients
// got a small part of the chats they got without the reader.
TEST_F(HeldSnapshot, ChatsKeepTheirPaceBesideAHeldSnapshot) {
  const Part free = ChatWithTwoClients();
  const int64_t frames_before = LogFrames();

  test_support::HeldReader reader(dir_.path() + "/data/app.db");
  ASSERT_TRUE(reader.ok()) << reader.error();
  EXPECT_GT(std::strtoll(reader.answer().c_str(), nullptr, 10), 0) << reader.answer();
  const Part held = ChatWithTwoClients();
  const int64_t frames_held = LogFrames();
  EXPECT_EQ(reader.End(), "");

  const double free_reads = static_cast<double>(free.reads) / std::max(1, free.chats);
  const double held_reads = static_cast<double>(held.reads) / std::max(1, held.chats);
  std::ostringstream said;
  said << "chats in " << kPart.count() << " s: " << free.chats << " without the reader, " << held.chats
       << " with it; in the last " << kPart.count() / 4 << " s: " << free.last << " and " << held.last
       << "; read calls per chat: " << static_cast<int64_t>(free_reads) << " and " << static_cast<int64_t>(held_reads)
       << "; the log's file: " << frames_before << " frames before the reader, " << frames_held << " at its end";
  const std::string figures = said.str();
  std::printf("%s\n", figures.c_str());
  RecordProperty("figures", figures);
  for (const Part* p : {&free, &held}) {
    EXPECT_EQ(p->refused, 0) << p->first_failure << "\n" << figures;
    EXPECT_EQ(p->failed, 0) << p->first_failure << "\n" << figures;
  }
  // Chats in both parts, and a chat's read calls do not grow with the log.
  EXPECT_GT(free.chats, 0);
  EXPECT_GT(held.chats, 0);
  EXPECT_LE(held_reads, kMoreReadsAtMost * free_reads) << figures;

  // Once the reader has gone, the server stops in order and says nothing
  // went wrong.
  EXPECT_EQ(server_->StopWith(SIGTERM), 128 + SIGTERM);
  const std::string log = server_->Log();
  EXPECT_EQ(log.find("❌"), std::string::npos) << log;
}

// The release of a long read, after the log grew to kHeldFrames frames
// (eight times the 16,000 past which the server's writer copies the log
// itself) with chats of kHeldMessage bytes (pasted text: most of the log's
// frames are new pages, which the copy writes into the file). Once the
// reader has gone, the next checkpoint copies all of the log, and the log
// starts over only once it has.
constexpr int64_t kHeldFrames = 128000;
constexpr size_t kHeldMessage = 16 * 1024;
// Some chat is answered this soon after the release.
constexpr auto kFirstAnswerWithin = std::chrono::seconds(2);

// Two clients chat without pause while another program holds its snapshot
// until the log has grown past kHeldFrames, and go on after it lets go.
// The server's writer used to copy the whole log itself, holding the
// writers' lock: no chat begun after the release was answered before the
// log started over, and beside a log of some GiB every chat waited for
// seconds. Now the chats go on while the log is copied (some begun after
// the release are answered before it starts over); nothing is refused or
// lost.
TEST_F(HeldSnapshot, ChatsGoOnWhileALongReadsLogIsCopied) {
  test_support::HeldReader reader(file_);
  ASSERT_TRUE(reader.ok()) << reader.error();

  std::mutex mu;
  std::vector<Clock::time_point> answered_at;
  std::vector<std::string> threads;
  int refused = 0, failed = 0;
  std::string first_failure;
  // Chats begun after the release, by the log they were answered beside:
  // the one held (its salts read right after the answer) or a new one.
  int begun_after = 0, while_copied = 0;
  std::string held_salts;
  std::atomic<bool> released{false}, stop{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < 2; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; !stop; ++i) {
        std::string text = "client " + std::to_string(c) + " chat " + std::to_string(i) + ":";
        while (text.size() < kHeldMessage) text += " " + std::to_string(text.size() * 7919 + i);
        const bool after = released;
        std::string thread;
        const std::string said = Chat(text, &thread);
        const std::string salts = after ? LogSalts() : "";
        std::lock_guard lk(mu);
        if (said.empty()) {
          answered_at.push_back(Clock::now());
          threads.push_back(thread);
          if (after) {
            ++begun_after;
            while_copied += salts == held_salts;
          }
          continue;
        }
        ++(said.rfind("status 503", 0) == 0 ? refused : failed);
        if (first_failure.empty()) first_failure = said;
      }
    });
  }
  const auto held_since = Clock::now();
  const bool grown = test_support::WaitFor([&] { return LogFrames() >= kHeldFrames; }, std::chrono::seconds(120));
  const double held_s = std::chrono::duration<double>(Clock::now() - held_since).count();
  const int64_t frames = LogFrames();
  {
    std::lock_guard lk(mu);
    held_salts = LogSalts();
  }
  EXPECT_FALSE(held_salts.empty());
  EXPECT_EQ(reader.End(), "");
  const auto release = Clock::now();
  released = true;
  // The chats go on until the log has started over, and for
  // kFirstAnswerWithin at least.
  const bool started_over = test_support::WaitFor(
      [&] {
        const std::string now = LogSalts();
        return !now.empty() && now != held_salts;
      },
      std::chrono::seconds(60));
  const double start_over_s = std::chrono::duration<double>(Clock::now() - release).count();
  std::this_thread::sleep_until(std::max(Clock::now() + std::chrono::milliseconds(500), release + kFirstAnswerWithin));
  stop = true;
  for (auto& t : clients) t.join();
  const auto end = Clock::now();

  // The longest wait for an answer after the release, and the chats
  // answered within kFirstAnswerWithin of it.
  std::sort(answered_at.begin(), answered_at.end());
  int soon = 0;
  double longest = 0;
  Clock::time_point last = release;
  for (const auto& t : answered_at) {
    if (t <= release) continue;
    soon += t <= release + kFirstAnswerWithin;
    longest = std::max(longest, std::chrono::duration<double>(t - last).count());
    last = t;
  }
  longest = std::max(longest, std::chrono::duration<double>(end - last).count());
  std::ostringstream said;
  said << "the log grew to " << frames << " frames in " << held_s
       << " s of the reader; after the release: " << begun_after << " chats begun and answered, " << while_copied
       << " of them before the log started over (" << start_over_s << " s after the release), " << soon
       << " chats answered in the first " << kFirstAnswerWithin.count() << " s, the longest wait for an answer "
       << longest << " s";
  const std::string figures = said.str();
  std::printf("%s\n", figures.c_str());
  RecordProperty("figures", figures);

  ASSERT_TRUE(grown) << figures;
  EXPECT_TRUE(started_over) << figures;
  EXPECT_GE(while_copied, 1) << figures;
  EXPECT_GE(soon, 1) << figures;
  EXPECT_EQ(refused, 0) << first_failure;
  EXPECT_EQ(failed, 0) << first_failure;

  // Every chat answered is in the store after an orderly stop.
  EXPECT_EQ(server_->StopWith(SIGTERM), 128 + SIGTERM);
  const std::string log = server_->Log();
  EXPECT_EQ(log.find("❌"), std::string::npos) << log;
  EXPECT_EQ(ThreadsStored(file_, threads), threads.size());
}

}  // namespace
}  // namespace tolvex::server
