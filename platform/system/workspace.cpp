#include "platform/system/workspace.h"

#include <gio/gio.h>

#include <mutex>

#include "platform/foundation/started_programs.h"

namespace platform {

namespace {

std::mutex& current_mutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<workspace>& current_slot() {
    static std::shared_ptr<workspace> w;
    return w;
}

bool launch_uri(const std::string& uri, GAppLaunchContext* context) {
    keep_from_launched_programs(context);
    GError* error = nullptr;
    const bool ok = g_app_info_launch_default_for_uri(uri.c_str(), context, &error);
    if (error) g_error_free(error);
    return ok;
}

std::string file_uri(const std::filesystem::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    std::string out = uri ? uri : "";
    g_free(uri);
    g_object_unref(file);
    return out;
}

class desktop_workspace final : public workspace {
  public:
    desktop_workspace(std::function<void(const std::string&)> clipboard,
                      std::function<GAppLaunchContext*()> activating)
        : clipboard_(std::move(clipboard)), activating_(std::move(activating)) {}

    bool open_uri(const std::string& uri, bool activate) override {
        GAppLaunchContext* context =
            activate && activating_ ? activating_() : g_app_launch_context_new();
        const bool ok = launch_uri(uri, context);
        if (context) g_object_unref(context);
        return ok;
    }

    void reveal(const std::vector<std::filesystem::path>& paths) override {
        if (paths.empty()) return;
        GVariantBuilder uris;
        g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
        for (const auto& p : paths) g_variant_builder_add(&uris, "s", file_uri(p).c_str());
        const auto folder = paths.front().parent_path();
        GDBusConnection* bus = session();
        if (!bus) {
            g_variant_builder_clear(&uris);
            open_folder(folder);
            return;
        }
        g_dbus_connection_call(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::filesystem::path> folder(
                    static_cast<std::filesystem::path*>(data));
                GError* error = nullptr;
                GVariant* answer =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                if (answer) g_variant_unref(answer);
                if (!error) return;
                g_error_free(error);
                open_folder(*folder);
            },
            std::make_unique<std::filesystem::path>(folder).release());
    }

    void copy_text(const std::string& text) override {
        if (clipboard_) clipboard_(text);
    }

  private:
    static void open_folder(const std::filesystem::path& folder) {
        GAppLaunchContext* context = g_app_launch_context_new();
        launch_uri(file_uri(folder), context);
        g_object_unref(context);
    }

    static GDBusConnection* session() {
        static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        return bus;
    }

    std::function<void(const std::string&)> clipboard_;
    std::function<GAppLaunchContext*()> activating_;
};

}  // namespace

std::shared_ptr<workspace> workspace::current() {
    std::lock_guard lock(current_mutex());
    return current_slot();
}

void workspace::set_current(std::shared_ptr<workspace> w) {
    std::lock_guard lock(current_mutex());
    current_slot() = std::move(w);
}

std::shared_ptr<workspace> make_desktop_workspace(
    std::function<void(const std::string&)> clipboard,
    std::function<GAppLaunchContext*()> activating_context) {
    return std::make_shared<desktop_workspace>(std::move(clipboard), std::move(activating_context));
}

}  // namespace platform
