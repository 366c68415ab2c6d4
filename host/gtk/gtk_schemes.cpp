// Page files and page calls over WebKitGTK URI schemes (see gtk_schemes.h).
#include "gtk/gtk_schemes.h"

#include <libsoup/soup.h>

#include <atomic>
#include <cstdio>
#include <memory>

#include "bridge/bridge_policy.h"
#include "bridge/content_types.h"
#include "gtk/gtk_ref.h"

namespace karv::shell {

namespace {

// Main thread.
void respond(WebKitURISchemeRequest* request, int status, std::string_view type, std::string body, bool grant_page) {
  // The body moves to the heap so the GBytes can point at its data without a copy; the free
  // function deletes the string once the last reference to the bytes goes.
  auto* holder = new std::string(std::move(body));
  const auto size = static_cast<gint64>(holder->size());
  GBytes* bytes = g_bytes_new_with_free_func(holder->data(), holder->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, holder);
  GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  // The memory stream keeps its own reference to the bytes.
  g_bytes_unref(bytes);
  GRef<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
  const std::string mime(type);
  // A null reason phrase lets WebKit pick the standard one for the status.
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
  // The type also goes into the headers: fetch().headers and streaming
  // WebAssembly read it from there.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Text types are declared UTF-8 in the header; for example, text/html becomes "text/html;
  // charset=utf-8".
  const std::string header_type = is_text_type(mime) ? mime + "; charset=utf-8" : mime;
  soup_message_headers_append(headers, "Content-Type", header_type.c_str());
  // Only answers on the call scheme grant the page's origin read access; page files and refusals
  // get no CORS header.
  if (grant_page) {
    const std::string origin(kPageOrigin);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
    // 204 is used only for the preflight answer, which must also allow the method and the
    // Content-Type header that a call sends.
    if (status == 204) {
      soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST");
      soup_message_headers_append(headers, "Access-Control-Allow-Headers", "Content-Type");
    }
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Main thread: the caller was admitted, so the page may read every answer.
void finish_call(WebKitURISchemeRequest* request, Reply reply) {
  // Every reply kind maps to one status and type; an Error becomes a readable 400 so the page sees
  // the message.
  switch (reply.kind) {
    case Reply::Kind::Json: return respond(request, 200, "application/json", std::move(reply.body), true);
    case Reply::Kind::Bytes: return respond(request, 200, "application/octet-stream", std::move(reply.body), true);
    case Reply::Kind::Error: return respond(request, 400, "text/plain", std::move(reply.body), true);
  }
}

// One call between its arrival and its one reply. The request's reference
// travels to the main thread with the reply and is released there; a call
// dropped without any reply is answered with an error, so the page never
// waits forever.
class PendingCall {
 public:
  // Holds a reference to the request until the main thread finishes it.
  explicit PendingCall(WebKitURISchemeRequest* request)
      : request_(static_cast<WebKitURISchemeRequest*>(g_object_ref(request))) {}
  // If a reply was already sent, request_ is null and this send returns at once.
  ~PendingCall() { send(Reply::error("the call ended without a reply")); }
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  // Any thread; only the first reply counts.
  void send(Reply reply) {
    // The atomic exchange lets exactly one sender, on any thread, take the request; later replies
    // find null and are dropped.
    WebKitURISchemeRequest* request = request_.exchange(nullptr);
    if (!request) return;
    struct Finish {
      WebKitURISchemeRequest* request;  // one reference
      Reply reply;
    };
    // A null context is the default main context; if this thread owns it, the function may run
    // before this call returns.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* f = static_cast<Finish*>(data);
          finish_call(f->request, std::move(f->reply));
          return G_SOURCE_REMOVE;
        },
        new Finish{request, std::move(reply)},
        [](gpointer data) {
          auto* f = static_cast<Finish*>(data);
          g_object_unref(f->request);
          delete f;
        });
  }

 private:
  std::atomic<WebKitURISchemeRequest*> request_;
};

}  // namespace

// Carries a call from its arrival to dispatch across the asynchronous body read: the handlers, a
// reference to the request, the command name and whether the body is raw bytes.
struct SchemeHandlers::BodyRead {
  SchemeHandlers* handlers;
  GRef<WebKitURISchemeRequest> request;
  std::string name;
  bool raw;
};

void SchemeHandlers::register_on(WebKitWebContext* context) {
  const std::string page(kPageScheme), ipc(kIpcScheme);
  // `this` is passed without a destroy function, which is why the handlers must outlive the
  // context.
  webkit_web_context_register_uri_scheme(context, page.c_str(), on_page_request, this, nullptr);
  webkit_web_context_register_uri_scheme(context, ipc.c_str(), on_ipc_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Both schemes are marked secure and CORS-enabled, so the page origin may fetch the call scheme.
  for (const std::string* s : {&page, &ipc}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, s->c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s->c_str());
  }
}

void SchemeHandlers::on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<SchemeHandlers*>(data);
  // Page files go only to window main's view; any other view gets a 403.
  if (webkit_uri_scheme_request_get_web_view(request) != self->our_view_())
    return respond(request, 403, "text/plain", "refused", false);
  const std::string path = page_path_of(webkit_uri_scheme_request_get_uri(request), self->start_page_);
  // An empty path from page_path_of is treated like a missing file and answered 404.
  const PageFile* file = path.empty() ? nullptr : find_page_file(self->files_, path);
  if (!file) return respond(request, 404, "text/plain", "not found: " + path, false);
  auto bytes = decompress(*file);
  // A file that fails to decompress is answered 500 with the error text.
  if (!bytes) return respond(request, 500, "text/plain", bytes.error(), false);
  respond(request, 200, file->content_type, std::move(*bytes), false);
}

void SchemeHandlers::on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<SchemeHandlers*>(data);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* view_uri = view ? webkit_web_view_get_uri(view) : nullptr;
  // Missing method, origin or view URI are passed as empty strings; the view counts as ours only
  // when it is non-null and equal to our_view_().
  IpcCaller caller{method ? method : "", origin ? origin : "", view && view == self->our_view_(),
                   view_uri ? view_uri : ""};

  if (caller.method == "OPTIONS") {
    // The preflight is checked as the POST it precedes, and on success it is granted with 204 and
    // no body.
    caller.method = "POST";  // a preflight for a call: the same checks, no body
    if (!check_ipc_caller(caller)) return respond(request, 403, "text/plain", "refused", false);
    return respond(request, 204, "text/plain", "", true);
  }
  if (auto ok = check_ipc_caller(caller); !ok) {
    // No CORS grant on a refusal: a foreign frame cannot even read why.
    std::fprintf(stderr, "%s\n", ok.error().c_str());
    return respond(request, 403, "text/plain", ok.error(), false);
  }
  auto name = ipc_command_name(webkit_uri_scheme_request_get_uri(request));
  // The caller was admitted, so this 404 carries the CORS grant and the page can read it.
  if (!name) return respond(request, 404, "text/plain", "no command named in the call", true);

  const char* type = headers ? soup_message_headers_get_content_type(headers, nullptr) : nullptr;
  // libsoup returns the type without parameters, so a body is raw bytes only when its type is
  // application/octet-stream; anything else is read as JSON.
  auto* read = new BodyRead{self, add_ref(request), std::move(*name),
                            type && std::string_view(type) == "application/octet-stream"};
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);  // transfer full
  // A request with no body skips the read and is dispatched with an empty body.
  if (!body) return self->dispatch(read, std::string());
  GOutputStream* sink = g_memory_output_stream_new_resizable();
  // The splice closes both streams and calls on_body_read on the main loop with the whole body or
  // an error.
  g_output_stream_splice_async(sink, body,
                               static_cast<GOutputStreamSpliceFlags>(G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE |
                                                                     G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET),
                               G_PRIORITY_DEFAULT, nullptr, on_body_read, read);
  g_object_unref(body);  // the splice holds its own reference
}

void SchemeHandlers::on_body_read(GObject* sink, GAsyncResult* result, gpointer data) {
  // Takes ownership back, so the request reference is dropped on the error path.
  std::unique_ptr<BodyRead> read(static_cast<BodyRead*>(data));
  GError* raw = nullptr;
  const gssize n = g_output_stream_splice_finish(G_OUTPUT_STREAM(sink), result, &raw);
  GErrorPtr err(raw);
  std::string body;
  if (n >= 0) {
    GBytes* bytes = g_memory_output_stream_steal_as_bytes(G_MEMORY_OUTPUT_STREAM(sink));
    gsize size = 0;
    const auto* p = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // An empty stream may give null data; the body then stays empty.
    if (p) body.assign(p, size);
    g_bytes_unref(bytes);
  }
  g_object_unref(sink);
  if (n < 0) {
    // A failed read is answered 400 with a CORS grant, since the caller had already passed its
    // checks.
    return respond(read->request.get(), 400, "text/plain",
                   std::string("cannot read the call: ") + (err ? err->message : "unknown error"), true);
  }
  // Ownership passes on to dispatch.
  read->handlers->dispatch(read.release(), std::move(body));
}

void SchemeHandlers::dispatch(BodyRead* read, std::string body) {
  std::unique_ptr<BodyRead> owned(read);
  // An empty body becomes no payload, whether raw was asked for or not.
  Payload payload = body.empty() ? Payload::none()
                    : owned->raw ? Payload::bytes(std::move(body))
                                 : Payload::json(std::move(body));
  // The PendingCall is shared by every copy of the reply function; when the last copy goes without
  // a reply, its destructor answers with an error.
  auto pending = std::make_shared<PendingCall>(owned->request.get());
  dispatch_(owned->name, std::move(payload), [pending](Reply reply) { pending->send(std::move(reply)); });
}

}  // namespace karv::shell
