// Event bus benchmarks: publishing with persistence to SQLite, and fan-out
// to many channel subscribers beside one that never reads.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <thread>

#include "events/bus.h"
#include "migrations/schema.h"
#include "platform/log.h"

namespace {

using namespace tolvex;
namespace fs = std::filesystem;

events::Event ChunkEvent(int i) {
  events::Event e = events::NewEvent(events::kCategoryChat, events::kTypeStreamChunk, events::kLevelDebug);
  e.thread_id = "8c0e7f5e-3c55-4c1e-9d0b-3f2d2a1c9e11";
  e.data["chunk"] = "some streamed text of a reply, chunk " + std::to_string(i);
  e.data["index"] = i;
  return e;
}

// 4 threads publish with persistence on. The benchmark's time is the
// publishing phase (publishers never wait for the database); the counter
// end_to_end_per_s runs until every event is committed to the table, which
// is then checked to hold all of them.
void BM_PublishPersisted(benchmark::State& state) {
  log::SetSinkForTesting([](std::string_view) {});
  const int threads = static_cast<int>(state.range(0));
  const int per_thread = static_cast<int>(state.range(1));
  fs::path dir = fs::temp_directory_path() / ("tolvex_bench_events_" + std::to_string(::getpid()));
  int64_t total = 0;
  double end_to_end_seconds = 0;
  for (auto _ : state) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto opened = db::Database::Open((dir / "app.db").string());
    if (!opened.ok()) {
      state.SkipWithError(opened.error().message().c_str());
      break;
    }
    auto d = *opened;
    (void)migrations::CreateSchema(*d);
    auto bus = std::make_unique<events::EventBus>();
    (void)bus->Start();
    bus->EnablePersistence(d);
    // Build the events up front so the clock sees only publishing.
    std::vector<std::vector<events::Event>> prepared(threads);
    for (int t = 0; t < threads; ++t) {
      prepared[t].reserve(per_thread);
      for (int i = 0; i < per_thread; ++i) prepared[t].push_back(ChunkEvent(i));
    }

    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([&, t] {
        for (auto& e : prepared[t]) (void)bus->Publish(std::move(e));
      });
    }
    for (auto& t : ts) t.join();
    auto published = std::chrono::steady_clock::now();
    bus->FlushPersistence();
    auto committed = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(published - start).count());
    end_to_end_seconds += std::chrono::duration<double>(committed - start).count();

    int64_t rows = (*d->QueryRow("SELECT COUNT(*) FROM events"))->Int(0);
    auto stats = bus->GetStats();
    bus.reset();
    d.reset();
    fs::remove_all(dir);
    if (rows != static_cast<int64_t>(threads) * per_thread) {
      std::string msg =
          "rows in table: " + std::to_string(rows) + ", dropped: " + std::to_string(stats.persist_dropped);
      state.SkipWithError(msg.c_str());
      break;
    }
    total += static_cast<int64_t>(threads) * per_thread;
  }
  state.SetItemsProcessed(total);
  if (end_to_end_seconds > 0) state.counters["end_to_end_per_s"] = static_cast<double>(total) / end_to_end_seconds;
  log::SetSinkForTesting(nullptr);
}
BENCHMARK(BM_PublishPersisted)
    ->Args({4, 25000})
    ->Args({4, 50000})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

// 100 reading subscribers and one that never reads. Paced: the publisher
// goes in bursts smaller than a queue and waits until every reader has
// caught up, so no reader may lose an event; the idle subscriber keeps 100
// and loses the rest without ever holding the publisher up. Unpaced: the
// publisher runs flat out and readers lose what overflows their queue.
void FanOut(benchmark::State& state, bool paced) {
  const int readers = 100;
  const int count = 10000;
  const int burst = 90;
  uint64_t lost = 0, deliveries = 0;
  for (auto _ : state) {
    state.PauseTiming();
    events::EventBus bus;
    (void)bus.Start();
    auto idle = *bus.Subscribe({});
    std::vector<std::shared_ptr<events::Subscriber>> subs;
    for (int i = 0; i < readers; ++i) subs.push_back(*bus.Subscribe({}));
    std::vector<int> got(readers, 0);
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<int> target{0};
    int arrived = 0;
    std::vector<std::thread> ts;
    for (int i = 0; i < readers; ++i) {
      ts.emplace_back([&, i] {
        events::EventPtr ev;
        for (;;) {
          auto w = subs[i]->Next(Clock::now() + std::chrono::seconds(60), &ev);
          if (w != events::Subscriber::Wait::kEvent) return;
          if (++got[i] == target.load(std::memory_order_acquire)) {
            std::lock_guard lk(mu);
            if (++arrived == readers) cv.notify_one();
          }
        }
      });
    }
    std::vector<events::Event> prepared;
    prepared.reserve(count);
    for (int i = 0; i < count; ++i) prepared.push_back(ChunkEvent(i));
    state.ResumeTiming();

    for (int i = 0; i < count;) {
      int end = paced ? std::min(count, i + burst) : count;
      if (paced) target.store(end, std::memory_order_release);
      for (; i < end; ++i) (void)bus.Publish(std::move(prepared[i]));
      if (paced) {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return arrived == readers; });
        arrived = 0;
      }
    }

    state.PauseTiming();
    bus.Stop();  // closes the queues; readers drain and end
    for (auto& t : ts) t.join();
    for (int r = 0; r < readers; ++r) {
      deliveries += got[r];
      lost += count - got[r];
    }
    if (idle->pending() != 100) {
      state.SkipWithError("idle subscriber should hold exactly 100 events");
      break;
    }
    if (paced && lost) {
      state.SkipWithError("a reading subscriber lost events");
      break;
    }
    state.ResumeTiming();
  }
  state.counters["deliveries_per_s"] = benchmark::Counter(static_cast<double>(deliveries), benchmark::Counter::kIsRate);
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(count) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["lost_per_iter"] = static_cast<double>(lost) / static_cast<double>(state.iterations());
}

void BM_FanOutPaced(benchmark::State& state) { FanOut(state, true); }
void BM_FanOutUnpaced(benchmark::State& state) { FanOut(state, false); }
BENCHMARK(BM_FanOutPaced)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FanOutUnpaced)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
