// Owner types for GObject references held by the GTK shell: each releases
// its reference on every path. Only for objects that the shell owns a
// reference to (not for widgets that their container owns).
#pragma once

#include <glib-object.h>

#include <memory>

namespace karv::shell {

struct GObjectUnref {
  void operator()(gpointer object) const noexcept {
    if (object) g_object_unref(object);
  }
};

template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

// Takes an extra reference: for objects borrowed from a signal.
template <class T>
GRef<T> add_ref(T* object) {
  return GRef<T>(static_cast<T*>(g_object_ref(object)));
}

struct GErrorFree {
  void operator()(GError* e) const noexcept {
    if (e) g_error_free(e);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

}  // namespace karv::shell
