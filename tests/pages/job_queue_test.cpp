// The job queue and the reply channel: order of service, prefetch dropping,
// closing, pushes into a closed queue, and disconnects seen by waiters.
#include "pages/job_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace karv::pages {
namespace {

// A page request with a reply channel whose receiver the test keeps.
struct Request {
  ReplyReceiver<PageReply> rx;
  PageJob job;
};

Request render(std::uint32_t page) {
  auto [tx, rx] = make_reply_channel<PageReply>();
  return {std::move(rx), RenderJob{page, 1.5f, 0, std::move(tx)}};
}
Request geometry(std::uint32_t page) {
  auto [tx, rx] = make_reply_channel<PageReply>();
  return {std::move(rx), GeometryJob{page, std::move(tx)}};
}
PageJob prefetch(std::uint32_t page) { return RenderJob{page, 1.5f, 0, std::nullopt}; }

// "R3" for a page request of page 3, "P3" a prefetch, "G3" a geometry job,
// "S" shutdown.
std::string describe(const PageJob& j) {
  // A RenderJob with a reply sender is a page request (R), one without is a prefetch (P); page
  // requests and prefetches differ only in that.
  if (auto* r = std::get_if<RenderJob>(&j)) return std::string(r->reply ? "R" : "P").append(std::to_string(r->page));
  if (auto* g = std::get_if<GeometryJob>(&j)) return std::string("G").append(std::to_string(g->page));
  // Any other alternative prints S, which is what the tests expect for a shutdown job.
  return "S";
}

// This pops only while size() is nonzero, so it never calls next_job on an empty open queue, where
// next_job blocks (see the worker test below).
std::vector<std::string> drain(JobQueue& q) {
  std::vector<std::string> out;
  while (q.size()) out.push_back(describe(q.next_job()));
  return out;
}

using V = std::vector<std::string>;

// Each case pushes into a fresh queue and compares the order drain() serves. Receivers are parked
// in rx so every request's channel stays connected during the drain.
TEST(JobQueue, OrderOfService) {
  struct Case {
    const char* name;
    std::function<void(JobQueue&, std::vector<ReplyReceiver<PageReply>>&)> pushes;
    V served;
  };
  // front and back keep the receiver before pushing, so the job's sender still has someone
  // listening.
  auto front = [](JobQueue& q, std::vector<ReplyReceiver<PageReply>>& rx, Request r) {
    rx.push_back(std::move(r.rx));
    q.enqueue_front(std::move(r.job));
  };
  auto back = [](JobQueue& q, std::vector<ReplyReceiver<PageReply>>& rx, Request r) {
    rx.push_back(std::move(r.rx));
    q.enqueue_back(std::move(r.job));
  };
  const Case cases[] = {
      {"page request drops five prefetches, keeps geometry",
       [&](JobQueue& q, auto& rx) {
         // Traced: the queue holds P1 P2 G9 P3 P4 P5 when R7 is pushed to the front. All five
         // prefetches go, G9 stays and is served after R7.
         for (std::uint32_t p : {1, 2}) q.enqueue_back(prefetch(p));
         back(q, rx, geometry(9));
         for (std::uint32_t p : {3, 4, 5}) q.enqueue_back(prefetch(p));
         front(q, rx, render(7));
       },
       V{"R7", "G9"}},
      {"newest page request first",
       [&](JobQueue& q, auto& rx) {
         // Each front push goes ahead of earlier ones, so the newer R2 is served before R1.
         front(q, rx, render(1));
         front(q, rx, render(2));
       },
       V{"R2", "R1"}},
      {"prefetches in arrival order",
       [&](JobQueue& q, auto&) {
         for (std::uint32_t p : {3, 4, 5}) q.enqueue_back(prefetch(p));
       },
       V{"P3", "P4", "P5"}},
      {"front push without prefetches drops nothing",
       [&](JobQueue& q, auto& rx) {
         // With no prefetches queued, front pushes only reorder: R4 then R2, ahead of G1 and G3 in
         // arrival order.
         back(q, rx, geometry(1));
         front(q, rx, render(2));
         back(q, rx, geometry(3));
         front(q, rx, render(4));
       },
       V{"R4", "R2", "G1", "G3"}},
      {"repeated pages stay repeated",
       [&](JobQueue& q, auto&) {
         // The queue does not deduplicate. Page 1 pushed twice is served twice.
         for (std::uint32_t p : {0, 1, 1}) q.enqueue_back(prefetch(p));
       },
       V{"P0", "P1", "P1"}},
  };
  for (const auto& c : cases) {
    JobQueue q;
    std::vector<ReplyReceiver<PageReply>> rx;
    c.pushes(q, rx);
    EXPECT_EQ(drain(q), c.served) << c.name;
  }
}

TEST(JobQueue, DroppedPrefetchesAndClosingTellWaitersADisconnect) {
  JobQueue q;
  Request a = render(1), b = render(2);
  q.enqueue_front(std::move(a.job));
  q.enqueue_front(std::move(b.job));
  std::optional<PageReply> msg;
  // A zero wait on a still-queued request times out rather than reporting a disconnect, so nothing
  // has answered or dropped it before the close.
  EXPECT_EQ(a.rx.recv_for(std::chrono::milliseconds(0), msg), ReplyReceiver<PageReply>::Status::TimedOut);
  q.close_queue();
  EXPECT_TRUE(q.closed());
  // Close empties the queue. Waiters of the dropped jobs then see recv() return nothing.
  EXPECT_EQ(q.size(), 0u);
  EXPECT_FALSE(a.rx.recv());  // disconnect
  EXPECT_FALSE(b.rx.recv());
  // Every later next_job returns Shutdown at once.
  EXPECT_EQ(describe(q.next_job()), "S");
  EXPECT_EQ(describe(q.next_job()), "S");

  // A push into the closed queue is dropped at once: its waiter is released.
  Request late = render(3), late_geo = geometry(4);
  // Pushes after close are not queued, whether to the front or the back. Their waiters are
  // released at once and size stays 0.
  q.enqueue_front(std::move(late.job));
  q.enqueue_back(std::move(late_geo.job));
  EXPECT_FALSE(late.rx.recv());
  EXPECT_FALSE(late_geo.rx.recv());
  EXPECT_EQ(q.size(), 0u);
}

TEST(JobQueue, CloseWakesEveryBlockedWorkerAndATakenJobIsStillAnswered) {
  JobQueue q;
  Request r = render(5);
  q.enqueue_back(std::move(r.job));
  // The only job is taken before the workers start, so all four find the queue empty and block in
  // next_job.
  PageJob taken = q.next_job();  // a worker has it in hand
  std::atomic<int> shut{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i)
    workers.emplace_back([&] {
      if (std::holds_alternative<ShutdownJob>(q.next_job())) ++shut;
    });
  // Close must wake every blocked next_job with ShutdownJob, or the joins below would hang.
  q.close_queue();
  for (auto& t : workers) t.join();
  EXPECT_EQ(shut.load(), 4);
  // A job handed out before close keeps a working sender. Closing disconnects only jobs still in
  // the queue.
  ASSERT_TRUE(std::get<RenderJob>(taken).reply->send(std::string("png")));
  auto got = r.rx.recv();
  ASSERT_TRUE(got && got->ok());
  EXPECT_EQ(**got, "png");
}

TEST(ReplyChannel, SendAfterTheReceiverIsGoneIsDiscarded) {
  auto [tx, rx] = make_reply_channel<PageReply>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(std::string("late")));
}

// 200 callers race front and back pushes, each followed by a prefetch. Every caller must receive
// its own page number and none may see a disconnect, so dropping may only hit prefetches.
TEST(ReplyChannel, ManyThreadsEachGetTheirOwnAnswer) {
  JobQueue q;
  constexpr int kRequests = 200;
  std::thread worker([&] {
    for (;;) {
      PageJob j = q.next_job();
      if (std::holds_alternative<ShutdownJob>(j)) return;
      // Only render() and prefetch() are pushed here, so every non-shutdown job is a RenderJob.
      auto& r = std::get<RenderJob>(j);
      // Prefetches carry no reply and are skipped.
      if (r.reply) r.reply->send(std::to_string(r.page));
    }
  });
  std::vector<std::thread> callers;
  std::atomic<int> right{0}, dropped{0};
  for (int i = 0; i < kRequests; ++i)
    callers.emplace_back([&, i] {
      Request r = render(static_cast<std::uint32_t>(i));
      if (i % 2) q.enqueue_front(std::move(r.job));
      else q.enqueue_back(std::move(r.job));
      // A prefetch after every request gives later front pushes prefetches to drop alongside live
      // requests.
      q.enqueue_back(prefetch(1000));
      auto got = r.rx.recv();
      if (!got) ++dropped;
      else if (**got == std::to_string(i)) ++right;
    });
  for (auto& t : callers) t.join();
  // Close comes only after every caller is joined, so no request can be dropped by the close.
  q.close_queue();
  worker.join();
  EXPECT_EQ(right.load(), kRequests);
  EXPECT_EQ(dropped.load(), 0);
}

}  // namespace
}  // namespace karv::pages
