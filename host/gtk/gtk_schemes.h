// The two URI schemes of window main's web view on WebKitGTK: "karv" serves
// the embedded page files from memory, "karv-ipc" carries the page's calls
// to the host, each checked by check_ipc_caller before anything runs.
//
// Thread rule: WebKit calls the handlers on the main thread; a call's reply
// may come from any thread and is handed back to the main thread before the
// request is finished.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/call.h"
#include "bridge/page_files.h"

namespace karv::shell {

class SchemeHandlers {
 public:
  // Routes one admitted call; `reply` is called once, from any thread.
  using Dispatch = std::function<void(std::string_view name, Payload payload, ReplyFn reply)>;
  // Window main's web view, or null when there is none.
  using OurView = std::function<WebKitWebView*()>;

  SchemeHandlers(OurView our_view, Dispatch dispatch) : our_view_(std::move(our_view)), dispatch_(std::move(dispatch)) {}

  void set_page(PageFileTable files, std::string start_page) {
    files_ = files;
    start_page_ = std::move(start_page);
  }

  // Registers both schemes (secure, CORS-enabled) on `context`. This object
  // must outlive the context.
  void register_on(WebKitWebContext* context);

 private:
  static void on_page_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_ipc_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_body_read(GObject* sink, GAsyncResult* result, gpointer data);
  struct BodyRead;
  void dispatch(BodyRead* read, std::string body);

  OurView our_view_;
  Dispatch dispatch_;
  PageFileTable files_;
  std::string start_page_;
};

}  // namespace karv::shell
