// A small HTTPS server on 127.0.0.1 for the updater's tests: a certificate
// made at start (openssl) that the client is told to trust, and routes that
// serve fixed answers, cut a body short, trickle it, or redirect.
#pragma once

#include <libsoup/soup.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace karv::test {

class HttpsServer {
 public:
  struct Route {
    std::string body;
    unsigned status = 200;
    std::string location;                  // for redirects
    std::size_t cut_after = std::string::npos;  // announce the whole body, send this much, hang up
    std::size_t trickle_bytes = 0;              // announce the whole body, send this much
    unsigned trickle_ms = 0;                    // every this many milliseconds

    static Route ok(std::string body) { return {std::move(body), 200, "", std::string::npos}; }
    static Route status_only(unsigned status) { return {"", status, "", std::string::npos}; }
    static Route redirect(unsigned status, std::string to) { return {"", status, std::move(to), std::string::npos}; }
    static Route cut(std::string body, std::size_t after) { return {std::move(body), 200, "", after}; }
    static Route trickle(std::string body, std::size_t bytes, unsigned every_ms) {
      return {std::move(body), 200, "", std::string::npos, bytes, every_ms};
    }
  };

  // Makes the certificate in `dir` and starts serving on a free port.
  explicit HttpsServer(const std::filesystem::path& dir);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::string url(const std::string& path) const;  // path starts with "/"
  const std::filesystem::path& certificate() const { return cert_; }
  void serve(const std::string& path, Route route);

 private:
  static void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self);

  std::filesystem::path cert_, key_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  unsigned port_ = 0;
  std::mutex mu_;  // guards routes_ (written by tests, read by the server thread)
  std::map<std::string, Route> routes_;
};

}  // namespace karv::test
