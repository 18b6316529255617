// Conversation engine costs: one model turn of 50 text chunks (parse, chat
// events, bus events) from memory; the same with the message saved to a
// database file; chat events per second; and whole loops against a provider
// on loopback HTTP.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "services/threads/store.h"
#include "migrations/schema.h"
#include "platform/http.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/log.h"
#include "stream/chat_events.h"
#include "stream/loop.h"
#include "providers/anthropic/parser.h"
#include "stream/turn.h"

namespace {

using namespace tolvex;
using json::Json;

// Process-wide surroundings for the benchmarks that call S(): a temporary directory, CONFIG_PATH
// pointing into it, and a log sink that drops its input. The variable is set before GetConfig() is
// called, and that order must stay if the path is to count for that call.
struct Setup {
  std::filesystem::path dir;
  Setup() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/tolvex-bench-engine-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::setenv("CONFIG_PATH", (dir / "agent-config.json").c_str(), 1);
    log::SetSinkForTesting([](std::string_view) {});
    (void)config::GetConfig();
  }
  ~Setup() {
    // With an error_code, remove_all reports a failed removal there instead of throwing a
    // filesystem error out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};
// Built on the first call and destroyed at normal process exit, so the directory outlasts each
// single benchmark run.
Setup& S() {
  static Setup s;
  return s;
}

// Returns the reply as server-sent-event lines without their newlines. Two opening payloads, one
// per chunk and three closing ones each become three lines: 50 chunks give 55 payloads and 165
// lines.
std::vector<std::string> AnthropicTurn(int chunks) {
  std::vector<std::string> d = {
      R"({"type":"message_start","message":{"id":"msg_1","usage":{"input_tokens":12,"output_tokens":1}}})",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"};
  for (int i = 0; i < chunks; ++i)
    d.push_back(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"word )" +
                std::to_string(i) + R"( and some more text "}})");
  d.push_back(R"({"type":"content_block_stop","index":0})");
  d.push_back(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":70}})");
  d.push_back(R"({"type":"message_stop"})");
  std::vector<std::string> out;
  for (auto& x : d) {
    // The event name is the same x throughout; the real type stands only in the JSON of the data
    // line.
    out.push_back("event: x");
    out.push_back("data: " + x);
    // The empty line ends one event in the SSE format.
    out.push_back("");
  }
  return out;
}

// Replays a borrowed vector of lines, which must outlive the body. It is used up after one pass,
// so each turn needs a new one. The end shows as false from ReadLine together with an empty Error,
// which sets it apart from a failed read.
class MemoryBody : public http::ResponseBody {
 public:
  explicit MemoryBody(const std::vector<std::string>* lines) : lines_(lines) {}
  bool ReadLine(std::string* line, size_t) override {
    if (i_ >= lines_->size()) return false;
    *line = (*lines_)[i_++];
    return true;
  }
  size_t Read(std::string*, size_t) override { return 0; }
  Error error() const override { return Error(); }
  // Moves the index to the end, so a later ReadLine returns false.
  void Close() override { i_ = lines_->size(); }

 private:
  const std::vector<std::string>* lines_;
  size_t i_ = 0;
};

// Counts the bytes and drops them. Write and Flush report success each time, so a turn never sees
// a failing client.
class NullWriter : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return h_; }
  void WriteHeader(int s) override { status_ = s; }
  bool Write(std::string_view d) override {
    bytes_ += static_cast<int64_t>(d.size());
    return true;
  }
  bool Flush() override { return true; }
  int Status() const override { return status_; }
  int64_t BytesWritten() const override { return bytes_; }

 private:
  http::Headers h_;
  int status_ = 200;
  int64_t bytes_ = 0;
};

// Accepts each call and stores nothing; the history it returns is empty, so no turn carries
// earlier messages.
class NullSaver : public services::threads::MessageSaver {
 public:
  Result<std::string> CreateThread(const std::string&) override { return std::string("t"); }
  Result<std::vector<services::threads::Message>> GetThreadMessages(const std::string&) override {
    return std::vector<services::threads::Message>{};
  }
  std::string GetThreadTaskID(const std::string&) override { return ""; }
  Error MergeThreadMetadata(const std::string&, const Json&) override { return Error(); }
  Error SaveMessage(const std::string&, const std::string&, const Json&, const std::optional<std::string>&,
                    const Json*) override {
    return Error();
  }
  Error UpdateThreadActivity(const std::string&, const std::string&, const std::optional<std::string>&) override {
    return Error();
  }
  Error UpdateThreadMetadata(const std::string&, const Json*) override { return Error(); }
};

// One model turn of 50 text chunks from memory: parse + chat events (+ the
// bus events the turn publishes); the saver does nothing.
void BM_TurnOf50Chunks(benchmark::State& state) {
  S();
  const auto lines = AnthropicTurn(50);
  NullSaver saver;
  // A named string, since in keeps only its address; it must live as long as the loop.
  const std::string model = "m";
  stream::TurnInputs in;
  in.model = &model;
  in.saver = &saver;
  in.thread_id = "thread";
  in.request_id = "req";
  for (auto _ : state) {
    // Writer, body and parser are made anew each round, inside the timed part, so no turn starts
    // from the state of the last.
    NullWriter w;
    auto writer = stream::ChatEventWriter::Make(&w);
    MemoryBody body(&lines);
    stream::AnthropicProcessor parser;
    auto out = stream::ProcessStreamWithToolsAndSaveContext(Context::Background(), writer, body, parser, in);
    benchmark::DoNotOptimize(out.text);
  }
  // A fixed 56, not a measured count; change it together with the 50 passed to AnthropicTurn.
  state.counters["events_per_turn"] = 50 + 6;
}
BENCHMARK(BM_TurnOf50Chunks)->Unit(benchmark::kMicrosecond);

// The same with the final message committed to a database file (the
// difference to the above is the commit).
void BM_TurnOf50ChunksSavedToDB(benchmark::State& state) {
  S();
  auto db = *migrations::InitDBAt((S().dir / "app.db").string());
  auto saver = services::threads::NewDatabaseMessageSaver(db);
  // The saver issues this id itself, and all rounds save to that one thread, so its history grows
  // during the run.
  const std::string thread = *saver->CreateThread("bench");
  const auto lines = AnthropicTurn(50);
  const std::string model = "m";
  stream::TurnInputs in;
  in.model = &model;
  // A plain pointer: the local saver keeps ownership and has to outlive the loop.
  in.saver = saver.get();
  in.thread_id = thread;
  for (auto _ : state) {
    NullWriter w;
    auto writer = stream::ChatEventWriter::Make(&w);
    MemoryBody body(&lines);
    stream::AnthropicProcessor parser;
    auto out = stream::ProcessStreamWithToolsAndSaveContext(Context::Background(), writer, body, parser, in);
    benchmark::DoNotOptimize(out.text);
  }
}
BENCHMARK(BM_TurnOf50ChunksSavedToDB)->Unit(benchmark::kMicrosecond);

// Chat events written (escaped, framed, flushed) per second.
void BM_ChatEvents(benchmark::State& state) {
  NullWriter w;
  stream::ChatEventWriter writer(&w);
  // The quote and the line break give the escaping something to do.
  const std::string piece = "Some reply text with a \"quote\" and a line\nbreak, about sixty bytes.";
  for (auto _ : state) writer.Content(piece);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChatEvents);

// Whole conversations (one turn of 50 chunks) against a provider on loopback.
class LoopbackProvider : public stream::Provider {
 public:
  explicit LoopbackProvider(std::string url) : url_(std::move(url)) {}
  // Ignores the messages and tools and posts an empty request. The response body is moved out
  // unread, so the parser pulls the stream from it; a failed request returns its error instead.
  Result<stream::RawStream> GetRawStream(const Context& ctx, std::vector<stream::Message>&,
                                         const stream::ToolDefinitions&, const stream::BuiltinTools&) override {
    http::ClientRequest req;
    req.method = "POST";
    req.url = url_;
    auto resp = http::Do(ctx, req);
    if (!resp.ok()) return resp.error();
    return std::move(resp->body);
  }

 private:
  std::string url_;
};

void BM_LoopOverLoopback(benchmark::State& state) {
  S();
  std::string reply;
  // Putting the newlines back turns the empty entries into the blank lines that separate events.
  for (const auto& l : AnthropicTurn(50)) reply += l + "\n";
  // The handler reads reply by reference and sends it in one write, so the figure holds no pauses
  // between chunks.
  http::Server server([&](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    w.Write(reply);
    w.Flush();
  });
  // Port 0 lets the system pick a free port, so Port() can be asked only after Listen.
  server.Listen("127.0.0.1:0");
  server.Start();
  LoopbackProvider provider("http://127.0.0.1:" + std::to_string(server.Port()) + "/");
  NullSaver saver;
  const std::string model = "m";
  for (auto _ : state) {
    NullWriter w;
    stream::AnthropicProcessor parser;
    Error err = stream::UnifiedToolConversationWithContext(
        {.out = &w,
         .provider = &provider,
         .parser = &parser,
         .model = &model,
         .messages = {stream::Message{"user", stream::MessageContent("hi"), "", nullptr}},
         .saver = &saver,
         .thread_id = "thread",
         .request_id = "req"});
    if (err) state.SkipWithError(err.message().c_str());
  }
  // Stopped while reply, which the handler still refers to, is in scope.
  server.Stop();
}
// Real time, because the server's work and the waiting on the socket would not show in this
// thread's CPU time.
BENCHMARK(BM_LoopOverLoopback)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
