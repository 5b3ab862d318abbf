// An owning pointer to a GObject (or any object with its own unref).
#pragma once

#include <glib-object.h>

#include <memory>

namespace platform {

template <class T>
void unref_gobject(T* object) {
    g_object_unref(object);
}

template <class T, auto Unref = unref_gobject<T>>
struct gobject_deleter {
    void operator()(T* object) const {
        if (object) Unref(object);
    }
};

template <class T, auto Unref = unref_gobject<T>>
using gobject_ptr = std::unique_ptr<T, gobject_deleter<T, Unref>>;

}  // namespace platform
