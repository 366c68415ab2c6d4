// libsoup 3 transport of the updater (see fetch.h), with a watchdog that
// ends a transfer that has become too slow or has run past its deadline.
//
// Thread rule: each call builds its own SoupSession on the calling thread and
// uses only the blocking API there, so no session is shared between threads.
#include "updater/fetch.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/config.h"
#include "updater/glib_owner.h"
#include "updater/manifest.h"

namespace karv::updater {

namespace {

constexpr int kMaxRedirects = 5;
constexpr std::size_t kPieceBytes = 64 * 1024;

Result<GObjectPtr<SoupSession>> make_session(const FetchOptions& options) {
  std::string agent = std::string(config::kProductName) + "/" + config::kVersion;
  GObjectPtr<SoupSession> session(soup_session_new_with_options(
      "timeout", options.timeout_seconds, "idle-timeout", options.timeout_seconds, "user-agent",
      agent.c_str(), nullptr));
  // The package's length and signature are over the bytes as published; a
  // transparent decoder would hand us other bytes than the server counted.
  soup_session_remove_feature_by_type(session.get(), SOUP_TYPE_CONTENT_DECODER);
  if (options.direct) soup_session_set_proxy_resolver(session.get(), nullptr);
  if (!options.trusted_certificates.empty()) {
    GError* err = nullptr;
    GObjectPtr<GTlsDatabase> db(g_tls_file_database_new(options.trusted_certificates.c_str(), &err));
    if (!db) return make_error("cannot read trusted certificates: " + take_message(err));
    soup_session_set_tls_database(session.get(), db.get());
  }
  return session;
}

std::string host_of(const std::string& url) {
  GUriPtr uri(g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr));
  const char* host = uri ? g_uri_get_host(uri.get()) : nullptr;
  return host ? host : url;
}

std::string duration_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 60000 == 0) return std::to_string(ms / 60000) + " min";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

std::string amount_text(std::uint64_t bytes) {
  if (bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// libsoup 3 has no low-speed limit, and its time-out is per read, so a byte
// now and then keeps a transfer alive for ever. The watchdog's thread looks
// at the bytes received every so often and cancels the transfer's
// GCancellable when fewer than the limit arrived in the last window, or
// when the deadline has passed; the blocked connect or read then returns
// at once.
//
// Thread rule: the fetching thread calls add() and reason(); the watchdog's
// thread reads `received_` (atomic) and cancels, which GCancellable allows
// from any thread. `mu_` guards `stop_` and `reason_`.
class Watchdog {
 public:
  explicit Watchdog(const FetchOptions& options)
      : low_speed_bytes_(options.low_speed_bytes),
        window_(options.low_speed_window),
        deadline_(options.deadline),
        cancellable_(g_cancellable_new()) {
    thread_ = std::thread([this] { watch(); });
  }
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  GCancellable* cancellable() const { return cancellable_.get(); }
  void add(std::uint64_t bytes) { received_.fetch_add(bytes, std::memory_order_relaxed); }

  // Why the watchdog ended the transfer, if it did.
  std::optional<std::string> reason() {
    std::lock_guard lock(mu_);
    return reason_;
  }

 private:
  using Clock = std::chrono::steady_clock;

  void watch() {
    const bool low_speed = low_speed_bytes_ > 0 && window_.count() > 0;
    const auto start = Clock::now();
    const auto deadline = deadline_.count() > 0 ? start + deadline_ : Clock::time_point::max();
    // Checked several times a window, and at least every second, so that a
    // stall is seen soon after the window it filled.
    const auto tick = low_speed ? std::clamp<std::chrono::milliseconds>(window_ / 8, std::chrono::milliseconds(1),
                                                                        std::chrono::seconds(1))
                                : std::chrono::milliseconds(std::chrono::seconds(1));
    // (when, bytes so far); the first is the newest at least a window old.
    std::deque<std::pair<Clock::time_point, std::uint64_t>> samples{{start, 0}};
    std::unique_lock lock(mu_);
    for (;;) {
      const auto wake = std::min(Clock::now() + tick, deadline);
      if (wake_.wait_until(lock, wake, [this] { return stop_; })) return;
      const auto now = Clock::now();
      const std::uint64_t got = received_.load(std::memory_order_relaxed);
      if (now >= deadline) {
        reason_ = "did not finish within " + duration_text(deadline_);
        break;
      }
      if (!low_speed) continue;
      samples.emplace_back(now, got);
      while (samples.size() > 1 && samples[1].first <= now - window_) samples.pop_front();
      if (samples.front().first <= now - window_ && got - samples.front().second < low_speed_bytes_) {
        reason_ = "is too slow: less than " + amount_text(low_speed_bytes_) + " in " + duration_text(window_);
        break;
      }
    }
    lock.unlock();
    g_cancellable_cancel(cancellable_.get());
  }

  const std::uint64_t low_speed_bytes_;
  const std::chrono::milliseconds window_, deadline_;
  GObjectPtr<GCancellable> cancellable_;
  std::atomic<std::uint64_t> received_{0};
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::optional<std::string> reason_;
  std::thread thread_;  // last: started once everything above is set
};

}  // namespace

Result<void> fetch(const std::string& start_url, const FetchOptions& options, const FetchSink& sink) {
  auto session = make_session(options);
  if (!session) return std::move(session).take_error();

  // One watchdog for every hop: the deadline is the whole fetch's.
  Watchdog watchdog(options);
  std::string url = start_url;
  // The watchdog's reason when it ended the transfer, else `what` and the
  // error's own text.
  auto failed = [&](GError* err, const std::string& what) {
    std::string message = take_message(err);
    if (auto why = watchdog.reason()) return make_error("the transfer from " + host_of(url) + " " + *why);
    return make_error(what + message);
  };
  for (int hop = 0;; ++hop) {
    if (auto ok = require_https(url); !ok) return ok;
    GObjectPtr<SoupMessage> msg(soup_message_new("GET", url.c_str()));
    if (!msg) return make_error("invalid address \"" + url + "\"");
    // Redirects are followed here, so that each hop is checked for https.
    soup_message_add_flags(msg.get(), SOUP_MESSAGE_NO_REDIRECT);

    GError* err = nullptr;
    GObjectPtr<GInputStream> body(soup_session_send(session->get(), msg.get(), watchdog.cancellable(), &err));
    if (!body) return failed(err, "cannot reach " + host_of(url) + ": ");

    guint status = soup_message_get_status(msg.get());
    SoupMessageHeaders* headers = soup_message_get_response_headers(msg.get());
    if (SOUP_STATUS_IS_REDIRECTION(status)) {
      const char* location = soup_message_headers_get_one(headers, "Location");
      g_input_stream_close(body.get(), nullptr, nullptr);
      if (!location || hop >= kMaxRedirects)
        return make_error("too many or broken redirects from " + host_of(start_url));
      GCharPtr next(g_uri_resolve_relative(url.c_str(), location, G_URI_FLAGS_NONE, &err));
      if (!next) return make_error("bad redirect from " + host_of(url) + ": " + take_message(err));
      url = next.get();
      continue;
    }
    if (status != SOUP_STATUS_OK) {
      const char* reason = soup_message_get_reason_phrase(msg.get());
      g_input_stream_close(body.get(), nullptr, nullptr);
      return make_error("HTTP " + std::to_string(status) + (reason && *reason ? std::string(" ") + reason : "") +
                        " from " + url);
    }

    std::optional<std::uint64_t> length;
    if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH)
      length = static_cast<std::uint64_t>(soup_message_headers_get_content_length(headers));
    if (auto ok = sink.on_start(length); !ok) return ok;

    std::vector<char> buf(kPieceBytes);
    std::uint64_t received = 0;
    for (;;) {
      gssize n = g_input_stream_read(body.get(), buf.data(), buf.size(), watchdog.cancellable(), &err);
      if (n < 0) return failed(err, "download from " + host_of(url) + " broke off: ");
      if (n == 0) break;
      received += static_cast<std::uint64_t>(n);
      watchdog.add(static_cast<std::uint64_t>(n));
      if (auto ok = sink.on_data(std::string_view(buf.data(), static_cast<std::size_t>(n))); !ok) return ok;
    }
    g_input_stream_close(body.get(), nullptr, nullptr);
    if (length && received != *length)
      return make_error("download from " + host_of(url) + " broke off after " + std::to_string(received) + " of " +
                        std::to_string(*length) + " bytes");
    return success();
  }
}

Result<std::string> fetch_text(const std::string& url, const FetchOptions& options, std::size_t max_bytes) {
  std::string text;
  FetchSink sink;
  sink.on_start = [&](std::optional<std::uint64_t> length) -> Result<void> {
    if (length && *length > max_bytes) return make_error("the answer from " + host_of(url) + " is too large");
    return success();
  };
  sink.on_data = [&](std::string_view piece) -> Result<void> {
    if (text.size() + piece.size() > max_bytes) return make_error("the answer from " + host_of(url) + " is too large");
    text.append(piece);
    return success();
  };
  auto r = fetch(url, options, sink);
  if (!r) return std::move(r).take_error();
  return text;
}

}  // namespace karv::updater
