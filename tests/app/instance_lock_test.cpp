// The single-instance guard's lock file and hand-over socket.
#include "app/shell/instance_lock.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <future>

#include "test_support.h"

namespace karv::shell {
namespace {

using namespace std::chrono_literals;

// Each case is encoded and decoded again, and the result must equal the input field by field.
TEST(SecondStartWire, RoundTripsAndRejectsGarbage) {
  const SecondStart cases[] = {
      {{"karv"}, "/home/u"},
      {{"karv", "/tmp/a drawing.pdf", "--flag=ü", ""}, "/home/u/Plans Größe"},
      {{}, ""},
  };
  for (const SecondStart& s : cases) {
    auto back = decode_second_start(encode_second_start(s));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->cwd, s.cwd);
    EXPECT_EQ(back->args, s.args);
  }
  EXPECT_FALSE(decode_second_start("").has_value());
  // The explicit length of 12 keeps the embedded NUL, which a plain literal would cut at. The
  // buffer then ends after "karv" with no closing NUL, so decode must refuse it.
  EXPECT_FALSE(decode_second_start(std::string("/home/u\0karv", 12)).has_value()) << "unterminated";
}

TEST(InstanceLock, SecondHolderIsRefusedAndHandsOverToTheFirst) {
  test::TempDir dir;
  // ok() means the lock file could be used at all. The value inside is truthy only for the caller
  // that now holds the lock.
  auto first = InstanceLock::try_acquire(dir.path(), "com.karv.test");
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(*first);
  // A second try on the same folder and name is not an error. It just comes back empty because the
  // first holder still has the lock.
  auto second = InstanceLock::try_acquire(dir.path(), "com.karv.test");
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(*second) << "the lock is held";

  const SecondStart sent{{"karv", "/tmp/x.pdf"}, "/home/u"};
  // hand_over runs on its own thread so that this thread can poll and accept while it connects and
  // sends. The 5s is how long it keeps trying.
  auto handed = std::async(std::launch::async, [&] { return hand_over(dir.path(), "com.karv.test", sent, 5s); });
  pollfd p{(*first)->listen_fd(), POLLIN, 0};
  // A readable listen socket means a connection is queued. The 5000 ms bound keeps a failed
  // hand-over from hanging the test.
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  auto got = (*first)->accept_one();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->args, sent.args);
  EXPECT_EQ(got->cwd, sent.cwd);
  // get() waits for hand_over to finish. It must report success once the first holder has read the
  // message.
  EXPECT_TRUE(handed.get().ok());
  // The test relies on accept_one coming back empty at once when no connection is queued.
  EXPECT_FALSE((*first)->accept_one().has_value()) << "nothing else is waiting";

  // Once the first holder is gone, the next start is the first again.
  first->reset();
  // After reset() drops the first holder, the same folder and name can be locked again.
  auto again = InstanceLock::try_acquire(dir.path(), "com.karv.test");
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(*again);
}

TEST(InstanceLock, HandOverWithNobodyListeningFailsAfterItsPatience) {
  test::TempDir dir;
  // No instance ever listened in this fresh folder, so the connect keeps failing until the 200ms
  // runs out.
  auto r = hand_over(dir.path(), "com.karv.test", {{"karv"}, "/"}, 200ms);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("connect to the running instance"), std::string::npos) << r.error();
}

TEST(InstanceLock, UnusableFolderIsAnError) {
  // A folder that does not exist is reported as an error, not as "another instance holds the
  // lock".
  auto r = InstanceLock::try_acquire("/nonexistent/karv-test-dir", "com.karv.test");
  EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace karv::shell
