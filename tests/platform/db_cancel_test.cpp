// A transaction that a context ends: a long read on the writer stops once
// the context is done, whenever that comes (while a statement runs, or
// before it began), and a body cut short never passes for a finished one.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "platform/context.h"
#include "platform/db.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace tolvex::db {
namespace {

using test_support::TempDir;

// A read that runs until it is stopped (it counts far beyond any time a
// test may take).
constexpr const char* kEndless =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n";

std::shared_ptr<Database> OpenWithRows(TempDir& dir) {
  auto opened = Database::Open(dir.File("app.db"));
  EXPECT_TRUE(opened.ok()) << opened.error().message();
  if (!opened.ok()) return nullptr;
  auto d = *opened;
  EXPECT_TRUE(d->Exec("CREATE TABLE t (x)").ok());
  EXPECT_TRUE(d->Exec("INSERT INTO t VALUES (1), (2), (3)").ok());
  return d;
}

// The context ends while the body's statement runs (the test waits until
// the body has begun it): the call returns at once with ctx's error for its
// cause, also where the body made light of its statement's failure, and
// the writer goes on as before (no interrupt or handler left behind).
TEST(CancellableTransaction, EndsALongReadWhenTheContextIsDone) {
  TempDir dir;
  auto d = OpenWithRows(dir);
  ASSERT_TRUE(d);
  const struct {
    const char* name;
    bool body_ignores_the_failure;
  } cases[] = {{"the body returns the failure", false}, {"the body ignores the failure", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::atomic<bool> begun{false};
    std::string said;
    auto call = std::async(std::launch::async, [&, ctx = ctx] {
      return d->CancellableTransaction(ctx, [&](Tx& tx) -> Error {
        begun = true;
        Error e = tx.Query(kEndless, {}, [](const Row&) { return true; });
        said = e.message();
        return c.body_ignores_the_failure ? Error() : e;
      });
    });
    ASSERT_TRUE(test_support::WaitFor([&] { return begun.load(); }, std::chrono::seconds(30)));
    cancel();
    ASSERT_EQ(call.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the read did not stop";
    Error err = call.get();
    EXPECT_TRUE(err.Is(ErrCanceled())) << err.message();
    EXPECT_NE(said.find("interrupted"), std::string::npos) << said;

    auto after = d->QueryRow("SELECT count(*) FROM t");
    ASSERT_TRUE(after.ok() && after->has_value()) << (after.ok() ? "" : after.error().message());
    EXPECT_EQ((**after).Int(0), 3);
    auto wrote = d->Exec("INSERT INTO t VALUES (4)");
    EXPECT_TRUE(wrote.ok()) << wrote.error().message();
    ASSERT_TRUE(d->Exec("DELETE FROM t WHERE x = 4").ok());
  }
}

// A context done before the body runs: its first statement fails at its
// first step (an interrupt sent before a statement starts is lost on an
// idle connection; the step's own check is not), and the call says the
// body was stopped.
TEST(CancellableTransaction, AContextDoneBeforehandStopsTheFirstStatement) {
  TempDir dir;
  auto d = OpenWithRows(dir);
  ASSERT_TRUE(d);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  int statements = 0;
  std::string said;
  Error err = d->CancellableTransaction(ctx, [&](Tx& tx) -> Error {
    Error e = tx.Query(kEndless, {}, [](const Row&) { return true; });
    ++statements;
    said = e.message();
    return e;
  });
  EXPECT_EQ(statements, 1);
  EXPECT_NE(said.find("interrupted"), std::string::npos) << said;
  EXPECT_TRUE(err.Is(ErrCanceled())) << err.message();
  auto after = d->QueryRow("SELECT count(*) FROM t");
  ASSERT_TRUE(after.ok() && after->has_value());
  EXPECT_EQ((**after).Int(0), 3);
}

// A context that stays live changes nothing: the body's rows and result
// come back as Transaction gives them, its writes commit, and its error
// rolls them back.
TEST(CancellableTransaction, ALiveContextIsAPlainTransaction) {
  TempDir dir;
  auto d = OpenWithRows(dir);
  ASSERT_TRUE(d);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int64_t sum = 0;
  Error ok = d->CancellableTransaction(ctx, [&](Tx& tx) -> Error {
    if (auto w = tx.Exec("INSERT INTO t VALUES (10)"); !w.ok()) return w.error();
    return tx.Query("SELECT sum(x) FROM t", {}, [&](const Row& r) {
      sum = r.Int(0);
      return true;
    });
  });
  EXPECT_FALSE(ok) << ok.message();
  EXPECT_EQ(sum, 16);
  Error failed = d->CancellableTransaction(ctx, [&](Tx& tx) -> Error {
    (void)tx.Exec("INSERT INTO t VALUES (100)");
    return Error::New("the body failed");
  });
  EXPECT_EQ(failed.message(), "the body failed");
  auto after = d->QueryRow("SELECT sum(x) FROM t");
  ASSERT_TRUE(after.ok() && after->has_value());
  EXPECT_EQ((**after).Int(0), 16);
  cancel();  // after the calls: nothing of them is left to interrupt
  auto wrote = d->Exec("INSERT INTO t VALUES (20)");
  EXPECT_TRUE(wrote.ok()) << wrote.error().message();
}

}  // namespace
}  // namespace tolvex::db
