/*
 * Finds the desktop entry through GIO and writes the association only when another handler, or
 * none, is the current default.
 */
#include "platform/google/url_scheme.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

namespace platform {

bool register_url_scheme_handler(const std::string& desktop_id, const std::string& scheme) {
    GDesktopAppInfo* info = g_desktop_app_info_new(desktop_id.c_str());
    if (!info) return false;
    const std::string type = "x-scheme-handler/" + scheme;
    bool ok = true;
    // This reference is owned here, like info, and is null when no default exists.
    GAppInfo* current = g_app_info_get_default_for_uri_scheme(scheme.c_str());
    if (!current || !g_app_info_equal(current, G_APP_INFO(info)))
        ok = g_app_info_set_as_default_for_type(G_APP_INFO(info), type.c_str(), nullptr);
    if (current) g_object_unref(current);
    g_object_unref(info);
    return ok;
}

}  // namespace platform
