// The task runtime: every task runs, faults stay inside their task, and the
// blocking pool keeps taking work while older blocking jobs wait forever.
#include "base/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>

#include "test_support.h"

namespace karv {
namespace {

TEST(Runtime, RunsEveryTaskAndSurvivesThrowingOnes) {
  std::atomic<int> done{0};
  {
    // Four worker threads. The inner scope ends with the destructor, after which every queued task
    // has run.
    Runtime rt(4);
    for (int i = 0; i < 2000; ++i) {
      rt.spawn([&, i] {
        // Every seventh task throws. The runtime must keep running the rest.
        if (i % 7 == 0) throw std::runtime_error("boom");
        done.fetch_add(1);
      });
    }
  }  // the destructor runs what is queued, then joins
  // i from 0 to 1999 with i % 7 == 0 gives 0, 7, …, 1995, which is 286 tasks. So 2000 - 286 = 1714
  // tasks count up.
  int expected = 2000 - (2000 + 6) / 7;
  EXPECT_EQ(done.load(), expected);
}

TEST(Runtime, BlockingPoolGrowsPastWaitsThatNeverEnd) {
  Runtime rt(2);
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> gate = release->get_future().share();
  // 64 blocking jobs wait on one gate that is opened only at the end, so a fixed pool of 2 threads
  // would be stuck.
  for (int i = 0; i < 64; ++i) rt.spawn_blocking([gate] { gate.wait(); });
  std::promise<int> later;
  auto answer = later.get_future();
  // This job must still run while all 64 are waiting, so the blocking pool has to add threads.
  rt.spawn_blocking([&] { later.set_value(42); });
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(answer.get(), 42);
  // 64 waiting jobs plus this one need at least 65 threads.
  EXPECT_GE(rt.blocking_threads(), 65u);
  // Opening the gate lets the 64 jobs end, so the Runtime destructor can join its threads.
  release->set_value();
}

TEST(Runtime, AFaultInsideACommandBecomesItsErrorReply) {
  // The thrown exception becomes an Error reply whose body is "task failed: " followed by the
  // exception's message.
  Reply r = run_as_task([]() -> Reply { throw std::runtime_error("index out of range"); });
  EXPECT_EQ(r.kind, Reply::Kind::Error);
  EXPECT_EQ(r.body, "task failed: index out of range");
  EXPECT_EQ(run_as_task([] { return Reply::null(); }).body, "null");
}

TEST(Runtime, ManyConcurrentCallsAreAllAnswered) {
  test::TestHost h;
  constexpr int kCalls = 500;
  std::atomic<int> answered{0};
  std::promise<void> all;
  for (int i = 0; i < kCalls; ++i) {
    // The calls alternate between two commands.
    const char* name = (i % 2) ? "list_autosave_keys" : "probe_pdfium";
    ASSERT_TRUE(h.host.invoke_handler(name, Payload::none(), [&](Reply) {
      // fetch_add returns the count before this answer, so +1 counts this one. The answer that
      // brings the total to kCalls fulfils the promise.
      if (answered.fetch_add(1) + 1 == kCalls) all.set_value();
    }));
  }
  ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace karv
