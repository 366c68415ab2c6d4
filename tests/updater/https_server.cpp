// The loopback HTTPS server of the updater's tests (see https_server.h).
#include "https_server.h"

#include <algorithm>
#include <future>
#include <stdexcept>

namespace karv::test {

namespace {

void make_certificate(const std::filesystem::path& cert, const std::filesystem::path& key) {
  std::string c = cert.string(), k = key.string();
  const char* argv[] = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", k.c_str(), "-out", c.c_str(), "-days", "2", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1", nullptr};
  gint status = 0;
  GError* err = nullptr;
  if (!g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr,
                    GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                    nullptr, nullptr, nullptr, &status, &err) ||
      !g_spawn_check_wait_status(status, nullptr)) {
    if (err) g_error_free(err);
    throw std::runtime_error("openssl could not make a test certificate");
  }
}

}  // namespace

HttpsServer::HttpsServer(const std::filesystem::path& dir) : cert_(dir / "cert.pem"), key_(dir / "key.pem") {
  make_certificate(cert_, key_);
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  std::promise<unsigned> started;
  auto port = started.get_future();
  // Thread rule: the server, its messages and the main loop live on this
  // thread only; other threads touch nothing but routes_ (under mu_) and quit.
  thread_ = std::thread([this, &started] {
    g_main_context_push_thread_default(context_);
    GError* err = nullptr;
    GTlsCertificate* tls = g_tls_certificate_new_from_files(cert_.c_str(), key_.c_str(), &err);
    SoupServer* server = tls ? soup_server_new("tls-certificate", tls, nullptr) : nullptr;
    GSocketAddress* addr = g_inet_socket_address_new_from_string("127.0.0.1", 0);
    unsigned bound = 0;
    if (server) {
      soup_server_add_handler(server, nullptr, &HttpsServer::handle, this, nullptr);
      if (soup_server_listen(server, addr, SOUP_SERVER_LISTEN_HTTPS, &err)) {
        GSList* uris = soup_server_get_uris(server);
        if (uris) bound = static_cast<unsigned>(g_uri_get_port(static_cast<GUri*>(uris->data)));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
      }
    }
    g_object_unref(addr);
    if (err) g_error_free(err);
    started.set_value(bound);
    if (bound) g_main_loop_run(loop_);
    if (server) {
      soup_server_disconnect(server);
      g_object_unref(server);
    }
    if (tls) g_object_unref(tls);
    g_main_context_pop_thread_default(context_);
  });
  port_ = port.get();
  if (!port_) {
    thread_.join();
    throw std::runtime_error("the test HTTPS server could not start");
  }
}

HttpsServer::~HttpsServer() {
  g_main_loop_quit(loop_);
  if (thread_.joinable()) thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

std::string HttpsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpsServer::serve(const std::string& path, Route route) {
  std::lock_guard lock(mu_);
  routes_[path] = std::move(route);
}

void HttpsServer::handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self_ptr) {
  auto* self = static_cast<HttpsServer*>(self_ptr);
  Route route;
  {
    std::lock_guard lock(self->mu_);
    auto it = self->routes_.find(path);
    if (it == self->routes_.end()) {
      soup_server_message_set_status(msg, 404, nullptr);
      return;
    }
    route = it->second;
  }
  soup_server_message_set_status(msg, route.status, nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  if (!route.location.empty()) soup_message_headers_replace(headers, "Location", route.location.c_str());
  if (route.cut_after == std::string::npos && route.trickle_bytes == 0) {
    soup_server_message_set_response(msg, "application/octet-stream", SOUP_MEMORY_COPY, route.body.data(),
                                      route.body.size());
    return;
  }
  // Promise the whole body, then send only the start of it and hang up, or
  // send it a few bytes at a time: written by hand on the taken-over
  // connection, since libsoup would send the whole body at once.
  GIOStream* conn = soup_server_message_steal_connection(msg);
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                     std::to_string(route.body.size()) + "\r\nConnection: close\r\n\r\n";
  GOutputStream* out = g_io_stream_get_output_stream(conn);
  if (route.trickle_bytes == 0) {
    std::string raw = head + route.body.substr(0, route.cut_after);
    g_output_stream_write_all(out, raw.data(), raw.size(), nullptr, nullptr, nullptr);
    g_io_stream_close(conn, nullptr, nullptr);
    g_object_unref(conn);
    return;
  }
  g_output_stream_write_all(out, head.data(), head.size(), nullptr, nullptr, nullptr);
  // A timer on the server's own loop sends the next few bytes each time, so
  // other requests are still served meanwhile. It stops when the body is
  // sent or the client has gone; the connection closes with the timer.
  struct Trickle {
    GIOStream* conn;
    std::string body;
    std::size_t at = 0, step;
  };
  auto* t = new Trickle{conn, std::move(route.body), 0, route.trickle_bytes};
  GSource* timer = g_timeout_source_new(route.trickle_ms);
  g_source_set_callback(
      timer,
      [](gpointer data) -> gboolean {
        auto* t = static_cast<Trickle*>(data);
        std::size_t n = std::min(t->step, t->body.size() - t->at);
        GOutputStream* out = g_io_stream_get_output_stream(t->conn);
        if (!g_output_stream_write_all(out, t->body.data() + t->at, n, nullptr, nullptr, nullptr))
          return G_SOURCE_REMOVE;
        t->at += n;
        return t->at < t->body.size() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      t,
      [](gpointer data) {
        auto* t = static_cast<Trickle*>(data);
        g_io_stream_close(t->conn, nullptr, nullptr);
        g_object_unref(t->conn);
        delete t;
      });
  g_source_attach(timer, self->context_);
  g_source_unref(timer);
}

}  // namespace karv::test
