// libsoup 3 transport of the updater (see fetch.h).
//
// Thread rule: each call builds its own SoupSession on the calling thread and
// uses only the blocking API there, so no session is shared between threads.
#include "app/updater/fetch.h"

#include <libsoup/soup.h>

#include <vector>

#include "app/config.h"
#include "app/updater/glib_owner.h"
#include "app/updater/manifest.h"

namespace karv::updater {

namespace {

// The hop counter starts at 0 and a redirect is refused once it reaches 5, so hops 0 to 4 may each
// redirect and a sixth redirect in a row is an error.
constexpr int kMaxRedirects = 5;
// Size of the one read buffer, so each on_data call receives at most 64 KiB.
constexpr std::size_t kPieceBytes = 64 * 1024;

// Builds a session for one call only; both the whole-request timeout and the idle timeout take
// options.timeout_seconds, and the only failure is an unreadable certificate file.
Result<GObjectPtr<SoupSession>> make_session(const FetchOptions& options) {
  std::string agent = std::string(config::kProductName) + "/" + config::kVersion;
  GObjectPtr<SoupSession> session(soup_session_new_with_options(
      "timeout", options.timeout_seconds, "idle-timeout", options.timeout_seconds, "user-agent",
      agent.c_str(), nullptr));
  // The package's length and signature are over the bytes as published; a
  // transparent decoder would hand us other bytes than the server counted.
  soup_session_remove_feature_by_type(session.get(), SOUP_TYPE_CONTENT_DECODER);
  // A null resolver makes libsoup connect straight to the server, ignoring any proxy settings of
  // the system.
  if (options.direct) soup_session_set_proxy_resolver(session.get(), nullptr);
  // A given file replaces the session's certificate store, so servers are then verified against
  // that file alone.
  if (!options.trusted_certificates.empty()) {
    GError* err = nullptr;
    GObjectPtr<GTlsDatabase> db(g_tls_file_database_new(options.trusted_certificates.c_str(), &err));
    if (!db) return make_error("cannot read trusted certificates: " + take_message(err));
    soup_session_set_tls_database(session.get(), db.get());
  }
  return session;
}

// Only for error texts: the host part of the address, or the whole text when it does not parse or
// names no host.
std::string host_of(const std::string& url) {
  GUriPtr uri(g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr));
  const char* host = uri ? g_uri_get_host(uri.get()) : nullptr;
  return host ? host : url;
}

}  // namespace

// One pass of the loop per hop; only the final 200 response reaches the sink, with one on_start
// and then on_data per piece, and any error the sink returns ends the fetch unchanged.
Result<void> fetch(const std::string& start_url, const FetchOptions& options, const FetchSink& sink) {
  auto session = make_session(options);
  if (!session) return std::move(session).take_error();

  std::string url = start_url;
  for (int hop = 0;; ++hop) {
    if (auto ok = require_https(url); !ok) return ok;
    GObjectPtr<SoupMessage> msg(soup_message_new("GET", url.c_str()));
    if (!msg) return make_error("invalid address \"" + url + "\"");
    // Redirects are followed here, so that each hop is checked for https.
    soup_message_add_flags(msg.get(), SOUP_MESSAGE_NO_REDIRECT);

    GError* err = nullptr;
    // A null stream means the server could not be reached at all; an HTTP error status still
    // arrives here with a stream.
    GObjectPtr<GInputStream> body(soup_session_send(session->get(), msg.get(), nullptr, &err));
    if (!body) return make_error("cannot reach " + host_of(url) + ": " + take_message(err));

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
    // Every status but 200 fails, 204 and 206 included, and this text names the full address
    // rather than only its host.
    if (status != SOUP_STATUS_OK) {
      const char* reason = soup_message_get_reason_phrase(msg.get());
      g_input_stream_close(body.get(), nullptr, nullptr);
      return make_error("HTTP " + std::to_string(status) + (reason && *reason ? std::string(" ") + reason : "") +
                        " from " + url);
    }

    // A length is known only with Content-Length framing; chunked or close-delimited bodies give
    // on_start nothing and skip the final byte count check.
    std::optional<std::uint64_t> length;
    if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH)
      length = static_cast<std::uint64_t>(soup_message_headers_get_content_length(headers));
    if (auto ok = sink.on_start(length); !ok) return ok;

    std::vector<char> buf(kPieceBytes);
    std::uint64_t received = 0;
    for (;;) {
      // Zero means the body has ended; a negative count is a read error.
      gssize n = g_input_stream_read(body.get(), buf.data(), buf.size(), nullptr, &err);
      if (n < 0) return make_error("download from " + host_of(url) + " broke off: " + take_message(err));
      if (n == 0) break;
      received += static_cast<std::uint64_t>(n);
      if (auto ok = sink.on_data(std::string_view(buf.data(), static_cast<std::size_t>(n))); !ok) return ok;
    }
    g_input_stream_close(body.get(), nullptr, nullptr);
    // A body that ends cleanly but short of its declared length still fails, e.g. 40000 of 65536
    // bytes.
    if (length && received != *length)
      return make_error("download from " + host_of(url) + " broke off after " + std::to_string(received) + " of " +
                        std::to_string(*length) + " bytes");
    return success();
  }
}

// The cap is checked twice: up front against a declared length, then on each piece for bodies
// without one. With max_bytes 1000, pieces of 600 and 500 fail on the second, at 1100; exactly
// 1000 is accepted.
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
