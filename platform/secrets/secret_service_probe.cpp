// The Secret Service is asked for a D-Bus ping on its well-known name: the bus
// answers at once when nothing owns the name and nothing can start it, the
// daemon answers when it runs, and a daemon that hangs runs into the timeout.
#include <gio/gio.h>

#include <memory>

#include "platform/secrets/credential_store.h"

namespace platform {

namespace {

struct probe {
    std::function<void(std::string)> done;
    int timeout_ms = 0;
};

void finish(std::unique_ptr<probe> p, GError* error) {
    std::string failure;
    if (error) {
        failure = std::string("Secret Service unavailable: ") + error->message;
        g_error_free(error);
    }
    p->done(std::move(failure));
}

void pinged(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<probe> p(static_cast<probe*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) g_variant_unref(reply);
    finish(std::move(p), error);
}

void connected(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<probe> p(static_cast<probe*>(data));
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (!bus) {
        finish(std::move(p), error);
        return;
    }
    const int timeout = p->timeout_ms;
    g_dbus_connection_call(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                           "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, timeout, nullptr, &pinged, p.release());
    g_object_unref(bus);
}

}  // namespace

void probe_secret_service(int timeout_ms, std::function<void(std::string failure)> done) {
    auto p = std::make_unique<probe>();
    p->done = std::move(done);
    p->timeout_ms = timeout_ms;
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, &connected, p.release());
}

}  // namespace platform
