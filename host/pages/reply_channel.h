// A one-message channel between two threads: the sending end travels with a
// job to the worker that answers it, the receiving end stays with the command
// that waits. A sending end dropped without a message shows the receiver a
// disconnect at once; a message sent to a dropped receiving end is discarded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace karv::pages {

template <class T>
class ReplyReceiver;

namespace detail {
template <class T>
struct ReplySlot {
  std::mutex mu;  // guards every field; never held while calling out
  std::condition_variable ready;
  std::optional<T> message;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<detail::ReplySlot<T>> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& o) noexcept {
    if (this != &o) {
      hang_up();
      slot_ = std::move(o.slot_);
    }
    return *this;
  }
  ~ReplySender() { hang_up(); }

  // Sends the one message; false when nobody waits for it any more (the
  // message is then dropped). The sending end is used up either way.
  bool send(T message) {
    auto slot = std::move(slot_);
    if (!slot) return false;
    std::lock_guard lock(slot->mu);
    slot->sender_gone = true;
    if (slot->receiver_gone) return false;
    slot->message = std::move(message);
    slot->ready.notify_all();
    return true;
  }

 private:
  void hang_up() {
    if (!slot_) return;
    std::lock_guard lock(slot_->mu);
    slot_->sender_gone = true;
    slot_->ready.notify_all();
    slot_.reset();
  }
  std::shared_ptr<detail::ReplySlot<T>> slot_;
};

template <class T>
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<detail::ReplySlot<T>> slot) : slot_(std::move(slot)) {}
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&&) = delete;
  ~ReplyReceiver() {
    if (!slot_) return;
    std::lock_guard lock(slot_->mu);
    slot_->receiver_gone = true;
  }

  // Waits without a time-out; nullopt is a disconnect (the sending end was
  // dropped without a message).
  std::optional<T> recv() {
    std::unique_lock lock(slot_->mu);
    slot_->ready.wait(lock, [&] { return slot_->message || slot_->sender_gone; });
    return take(lock);
  }

  enum class Status { Message, Disconnected, TimedOut };
  // Waits at most `timeout`; the message is set only for Status::Message.
  template <class Rep, class Period>
  Status recv_for(std::chrono::duration<Rep, Period> timeout, std::optional<T>& out) {
    std::unique_lock lock(slot_->mu);
    if (!slot_->ready.wait_for(lock, timeout, [&] { return slot_->message || slot_->sender_gone; }))
      return Status::TimedOut;
    out = take(lock);
    return out ? Status::Message : Status::Disconnected;
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    std::optional<T> m = std::move(slot_->message);
    slot_->message.reset();
    return m;
  }
  std::shared_ptr<detail::ReplySlot<T>> slot_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply_channel() {
  auto slot = std::make_shared<detail::ReplySlot<T>>();
  return {ReplySender<T>(slot), ReplyReceiver<T>(slot)};
}

}  // namespace karv::pages
