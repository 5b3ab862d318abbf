#include "platform/system/gio_defaults.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

void platform::make_gio_defaults() {
    // The settings backend first: the others may need it.
    g_object_unref(g_settings_backend_get_default());
    g_proxy_resolver_get_default();
    g_network_monitor_get_default();
}
