#include "platform/system/power_events.h"

#include <gio/gio.h>

#include <string>

namespace platform {

namespace {

class logind_power_events final : public power_events {
  public:
    ~logind_power_events() override {
        g_cancellable_cancel(cancellable_);
        if (bus_) {
            for (guint id : subscriptions_) {
                if (id != 0) g_dbus_connection_signal_unsubscribe(bus_, id);
            }
            g_object_unref(bus_);
        }
        g_object_unref(cancellable_);
    }

    void start(handlers on_event) override {
        handlers_ = std::move(on_event);
        g_bus_get(G_BUS_TYPE_SYSTEM, cancellable_, &logind_power_events::connected, this);
    }

  private:
    static void connected(GObject*, GAsyncResult* result, gpointer self_ptr) {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_finish(result, &error);
        if (!bus) {
            if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
                g_warning("power events: no system bus: %s", error->message);
            }
            g_error_free(error);
            return;
        }
        auto* self = static_cast<logind_power_events*>(self_ptr);
        self->bus_ = bus;
        self->subscriptions_[0] = self->subscribe("PrepareForSleep");
        self->subscriptions_[1] = self->subscribe("PrepareForShutdown");
    }

    guint subscribe(const char* member) {
        return g_dbus_connection_signal_subscribe(
            bus_, "org.freedesktop.login1", "org.freedesktop.login1.Manager", member,
            "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            &logind_power_events::signal, this, nullptr);
    }

    static void signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* member, GVariant* parameters, gpointer self_ptr) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
        gboolean starting = FALSE;
        g_variant_get(parameters, "(b)", &starting);
        auto* self = static_cast<logind_power_events*>(self_ptr);
        const std::string name(member);
        const std::function<void()>* handler = nullptr;
        if (name == "PrepareForSleep") {
            handler = starting ? &self->handlers_.will_sleep : &self->handlers_.did_wake;
        } else if (name == "PrepareForShutdown" && starting) {
            handler = &self->handlers_.will_power_off;
        }
        if (handler && *handler) (*handler)();
    }

    handlers handlers_;
    GCancellable* cancellable_ = g_cancellable_new();
    GDBusConnection* bus_ = nullptr;
    guint subscriptions_[2] = {0, 0};
};

}  // namespace

std::unique_ptr<power_events> make_logind_power_events() {
    return std::make_unique<logind_power_events>();
}

}  // namespace platform
