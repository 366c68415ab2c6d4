// Owner types for the GLib and libsoup handles the updater uses, so that every
// reference and error is released on every path, early returns included.
#pragma once

#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <string>

namespace karv::updater {

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GUriUnref {
  void operator()(GUri* u) const { g_uri_unref(u); }
};
using GUriPtr = std::unique_ptr<GUri, GUriUnref>;

struct GFreeDeleter {
  void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

// The message of a GError out-parameter; takes ownership of it.
inline std::string take_message(GError* e) {
  GErrorPtr owned(e);
  return owned ? std::string(owned->message) : std::string("unknown error");
}

}  // namespace karv::updater
