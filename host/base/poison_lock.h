// A mutex over a value that stays poisoned for the rest of the process once a
// holder leaves its critical section by an exception (an internal fault).
// Commands that then take it get the poisoned-lock error text instead of the
// value, so a half-updated map or set is never trusted again.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>

#include "base/result.h"

namespace karv {

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

template <class T>
class Poisonable {
 public:
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      // Unwinding out of the critical section: the value may be half-changed.
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_)
        owner_->poisoned_.store(true);
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    friend class Poisonable;
    explicit Guard(Poisonable* owner)
        : owner_(owner), lock_(owner->mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}
    Poisonable* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  Poisonable() = default;
  explicit Poisonable(T value) : value_(std::move(value)) {}
  Poisonable(const Poisonable&) = delete;
  Poisonable& operator=(const Poisonable&) = delete;

  // Blocks until the lock is free; fails once the lock is poisoned.
  Result<Guard> lock() {
    Guard g(this);
    if (poisoned_.load()) return make_error(kPoisonedLockText);
    return g;
  }

  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace karv
