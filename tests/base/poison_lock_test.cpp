// Poisoned locks: a holder that leaves by an exception poisons the lock for good.
#include "base/poison_lock.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <thread>

namespace karv {
namespace {

TEST(PoisonLock, AFaultWhileHeldPoisonsForTheRestOfTheProcess) {
  Poisonable<std::set<std::string>> hung;
  {
    auto g = hung.lock();
    ASSERT_TRUE(g);
    (*g)->insert("a.pdf");
  }
  {
    // A guard destroyed during normal unwinding of an unrelated exception
    // that started before the lock was taken does not poison.
    try {
      throw std::runtime_error("earlier");
    } catch (...) {
      auto g = hung.lock();
      ASSERT_TRUE(g);
    }
  }
  EXPECT_FALSE(hung.poisoned());
  std::thread t([&] {
    try {
      auto g = hung.lock();
      (*g)->insert("b.pdf");
      throw std::runtime_error("internal fault");
    } catch (...) {
    }
  });
  t.join();
  EXPECT_TRUE(hung.poisoned());
  for (int i = 0; i < 2; ++i) {
    auto g = hung.lock();
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error(), "poisoned lock: another task failed inside");
  }
}

}  // namespace
}  // namespace karv
