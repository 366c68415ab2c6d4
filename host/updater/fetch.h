// HTTPS downloads with libsoup 3: plain http is refused, also as the target
// of a redirect; the server's certificate is checked against the system's
// trust store (or one given file of trusted certificates, for tests).
// Blocking: call from a worker thread, never from the GTK main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace karv::updater {

struct FetchOptions {
  std::filesystem::path trusted_certificates;  // empty: the system's trust store
  unsigned timeout_seconds = 30;               // per connect and per read
  bool direct = false;                         // ignore the system's proxy settings (tests)
  // A server that keeps a transfer alive with a byte now and then would pass
  // the per-read time-out for ever. A transfer fails when fewer than
  // `low_speed_bytes` arrive in any `low_speed_window`, and when it has not
  // ended `deadline` after it began (zero: no such limit). About 0.5 KiB/s
  // is far below any link that can fetch an update at all; half an hour
  // takes today's 5 MB package at under 3 KiB/s.
  std::uint64_t low_speed_bytes = 32 * 1024;
  std::chrono::milliseconds low_speed_window = std::chrono::seconds(60);
  std::chrono::milliseconds deadline = std::chrono::minutes(30);
};

struct FetchSink {
  // Once, before any data: the length the server announced, if it did.
  std::function<Result<void>(std::optional<std::uint64_t> length)> on_start;
  // For each piece as it arrives; an error stops the download.
  std::function<Result<void>(std::string_view piece)> on_data;
};

// Fetches `url` (status 200 only) into `sink`. A connection that ends before
// the announced length is reached fails, and so does a transfer too slow or
// too long for the options' limits ("the transfer from <host> is too slow:
// …", "… did not finish within …").
Result<void> fetch(const std::string& url, const FetchOptions& options, const FetchSink& sink);

// Fetches a small text whole, refusing one longer than `max_bytes`.
Result<std::string> fetch_text(const std::string& url, const FetchOptions& options, std::size_t max_bytes);

}  // namespace karv::updater
