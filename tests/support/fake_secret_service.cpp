#include "tests/support/fake_secret_service.h"

#include <gio/gio.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kova_test {

namespace {

constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kCollectionPath = "/org/freedesktop/secrets/collection/login";
constexpr const char* kAliasPath = "/org/freedesktop/secrets/aliases/default";
constexpr const char* kSessionPath = "/org/freedesktop/secrets/session/1";

constexpr const char* kInterfaces = R"xml(<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession">
      <arg name="algorithm" type="s" direction="in"/><arg name="input" type="v" direction="in"/>
      <arg name="output" type="v" direction="out"/><arg name="result" type="o" direction="out"/>
    </method>
    <method name="SearchItems">
      <arg name="attributes" type="a{ss}" direction="in"/>
      <arg name="unlocked" type="ao" direction="out"/><arg name="locked" type="ao" direction="out"/>
    </method>
    <method name="Unlock">
      <arg name="objects" type="ao" direction="in"/>
      <arg name="unlocked" type="ao" direction="out"/><arg name="prompt" type="o" direction="out"/>
    </method>
    <method name="GetSecrets">
      <arg name="items" type="ao" direction="in"/><arg name="session" type="o" direction="in"/>
      <arg name="secrets" type="a{o(oayays)}" direction="out"/>
    </method>
    <method name="ReadAlias">
      <arg name="name" type="s" direction="in"/><arg name="collection" type="o" direction="out"/>
    </method>
    <property name="Collections" type="ao" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Collection">
    <method name="CreateItem">
      <arg name="properties" type="a{sv}" direction="in"/>
      <arg name="secret" type="(oayays)" direction="in"/>
      <arg name="replace" type="b" direction="in"/>
      <arg name="item" type="o" direction="out"/><arg name="prompt" type="o" direction="out"/>
    </method>
    <property name="Locked" type="b" access="read"/>
    <property name="Label" type="s" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Item">
    <method name="Delete"><arg name="prompt" type="o" direction="out"/></method>
    <method name="GetSecret">
      <arg name="session" type="o" direction="in"/>
      <arg name="secret" type="(oayays)" direction="out"/>
    </method>
    <property name="Locked" type="b" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Prompt">
    <method name="Prompt"><arg name="window_id" type="s" direction="in"/></method>
    <method name="Dismiss"/>
    <signal name="Completed">
      <arg name="dismissed" type="b"/><arg name="result" type="v"/>
    </signal>
  </interface>
</node>)xml";

GVariant* path_list(const std::vector<std::string>& paths) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("ao"));
    for (const auto& path : paths) g_variant_builder_add(&list, "o", path.c_str());
    return g_variant_builder_end(&list);
}

GVariant* plain_secret(const std::string& secret) {
    return g_variant_new(
        "(o@ay@ays)", kSessionPath, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, secret.data(), secret.size(), 1),
        "text/plain");
}

}  // namespace

struct fake_secret_service::state {
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* connection = nullptr;
    GDBusNodeInfo* node = nullptr;
    std::thread thread;

    bool locked = false;
    bool hanging = false;
    std::vector<GDBusMethodInvocation*> held;

    struct stored {
        item value;
        guint registration = 0;
    };
    std::map<std::string, stored> items;  // by object path
    int next_item = 0;

    struct prompt {
        std::vector<std::string> objects;
        guint registration = 0;
        bool shown = false;
        bool done = false;
    };
    std::map<std::string, prompt> prompts;  // by object path
    int next_prompt = 0;
    std::size_t shown = 0;
    std::size_t dismissed_by_caller = 0;

    // Work the test hands to the service's thread. The hand-over goes through
    // this mutex, made before the thread, so that race detectors see it.
    struct job {
        const std::function<void()>* work;
        bool done = false;
    };
    std::mutex jobs_mutex;
    std::condition_variable jobs_done;
    std::vector<job*> jobs;

    void run_jobs() {
        std::lock_guard lock(jobs_mutex);
        for (job* j : jobs) {
            (*j->work)();
            j->done = true;
        }
        jobs.clear();
        jobs_done.notify_all();
    }

    GDBusInterfaceInfo* interface(const char* name) const {
        return g_dbus_node_info_lookup_interface(node, name);
    }

    guint register_at(const std::string& path, const char* interface_name) {
        static const GDBusInterfaceVTable vtable = {&state::on_call, &state::on_get, nullptr, {}};
        GError* error = nullptr;
        guint id = g_dbus_connection_register_object(
            connection, path.c_str(), interface(interface_name), &vtable, this, nullptr, &error);
        if (!id) {
            std::string text = error->message;
            g_error_free(error);
            throw std::runtime_error("cannot serve " + path + ": " + text);
        }
        return id;
    }

    static void on_call(GDBusConnection*, const char*, const char* path, const char* interface,
                        const char* method, GVariant* args, GDBusMethodInvocation* invocation,
                        gpointer data) {
        auto* self = static_cast<state*>(data);
        if (self->hanging) {
            self->held.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
            return;
        }
        self->call(path, interface, method, args, invocation);
    }

    static GVariant* on_get(GDBusConnection*, const char*, const char* path, const char* interface,
                            const char* property, GError**, gpointer data) {
        auto* self = static_cast<state*>(data);
        const std::string name = property;
        if (name == "Collections") return path_list({kCollectionPath});
        if (name == "Label") return g_variant_new_string("Login");
        if (name == "Locked") return g_variant_new_boolean(self->locked);
        (void)path;
        (void)interface;
        return nullptr;
    }

    std::string new_prompt(std::vector<std::string> objects) {
        const std::string path =
            "/org/freedesktop/secrets/prompt/p" + std::to_string(++next_prompt);
        prompt& p = prompts[path];
        p.objects = std::move(objects);
        p.registration = register_at(path, "org.freedesktop.Secret.Prompt");
        return path;
    }

    void complete(const std::string& path, bool dismissed) {
        prompt& p = prompts.at(path);
        if (p.done) return;
        p.done = true;
        if (!dismissed) locked = false;
        GVariant* result =
            g_variant_new_variant(path_list(dismissed ? std::vector<std::string>{} : p.objects));
        g_dbus_connection_emit_signal(connection, nullptr, path.c_str(),
                                      "org.freedesktop.Secret.Prompt", "Completed",
                                      g_variant_new("(b@v)", dismissed, result), nullptr);
    }

    std::vector<std::string> matching(GVariant* wanted) const {
        std::vector<std::string> paths;
        for (const auto& [path, entry] : items) {
            GVariantIter iter;
            g_variant_iter_init(&iter, wanted);
            const char *name = nullptr, *value = nullptr;
            bool all = true;
            while (g_variant_iter_next(&iter, "{&s&s}", &name, &value)) {
                auto it = entry.value.attrs.find(name);
                if (it == entry.value.attrs.end() || it->second != value) all = false;
            }
            if (all) paths.push_back(path);
        }
        return paths;
    }

    void call(const std::string& path, const std::string& interface, const std::string& method,
              GVariant* args, GDBusMethodInvocation* invocation) {
        auto locked_error = [&](const char* text) {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.Secret.Error.IsLocked", text);
        };
        if (method == "OpenSession") {
            const char* algorithm = nullptr;
            g_variant_get_child(args, 0, "&s", &algorithm);
            if (std::string(algorithm) != "plain") {
                g_dbus_method_invocation_return_dbus_error(
                    invocation, "org.freedesktop.DBus.Error.NotSupported",
                    "only the plain algorithm");
                return;
            }
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(@vo)", g_variant_new_variant(g_variant_new_string("")),
                                          kSessionPath));
        } else if (method == "ReadAlias") {
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(o)", kCollectionPath));
        } else if (method == "SearchItems") {
            GVariant* wanted = g_variant_get_child_value(args, 0);
            auto found = matching(wanted);
            g_variant_unref(wanted);
            std::vector<std::string> none;
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(@ao@ao)", path_list(locked ? none : found),
                                          path_list(locked ? found : none)));
        } else if (method == "Unlock") {
            std::vector<std::string> objects;
            GVariantIter* iter = nullptr;
            g_variant_get(args, "(ao)", &iter);
            const char* object = nullptr;
            while (g_variant_iter_next(iter, "&o", &object)) objects.emplace_back(object);
            g_variant_iter_free(iter);
            if (!locked) {
                g_dbus_method_invocation_return_value(
                    invocation,
                    g_variant_new("(@ao@o)", path_list(objects), g_variant_new_object_path("/")));
                return;
            }
            const std::string prompt = new_prompt(objects);
            g_dbus_method_invocation_return_value(
                invocation,
                g_variant_new("(@ao@o)", path_list({}), g_variant_new_object_path(prompt.c_str())));
        } else if (method == "GetSecrets") {
            GVariantIter* iter = nullptr;
            const char* session = nullptr;
            g_variant_get(args, "(ao&o)", &iter, &session);
            GVariantBuilder secrets;
            g_variant_builder_init(&secrets, G_VARIANT_TYPE("a{o(oayays)}"));
            const char* wanted = nullptr;
            while (g_variant_iter_next(iter, "&o", &wanted)) {
                auto it = items.find(wanted);
                if (it != items.end() && !locked)
                    g_variant_builder_add(&secrets, "{o@(oayays)}", wanted,
                                          plain_secret(it->second.value.secret));
            }
            g_variant_iter_free(iter);
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(@a{o(oayays)})", g_variant_builder_end(&secrets)));
        } else if (method == "CreateItem") {
            if (locked) return locked_error("Cannot create an item in a locked collection");
            create_item(args, invocation);
        } else if (interface == "org.freedesktop.Secret.Item" && method == "Delete") {
            if (locked) return locked_error("Cannot delete a locked item");
            auto it = items.find(path);
            if (it != items.end()) {
                g_dbus_connection_unregister_object(connection, it->second.registration);
                items.erase(it);
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", "/"));
        } else if (method == "GetSecret") {
            if (locked) return locked_error("Cannot get the secret of a locked item");
            g_dbus_method_invocation_return_value(
                invocation,
                g_variant_new("(@(oayays))", plain_secret(items.at(path).value.secret)));
        } else if (method == "Prompt") {
            prompts.at(path).shown = true;
            ++shown;
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else if (method == "Dismiss") {
            ++dismissed_by_caller;
            complete(path, true);
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.UnknownMethod", method.c_str());
        }
    }

    void create_item(GVariant* args, GDBusMethodInvocation* invocation) {
        GVariant* properties = g_variant_get_child_value(args, 0);
        GVariant* secret = g_variant_get_child_value(args, 1);
        item created;
        GVariant* attrs = g_variant_lookup_value(
            properties, "org.freedesktop.Secret.Item.Attributes", G_VARIANT_TYPE("a{ss}"));
        if (attrs) {
            GVariantIter iter;
            g_variant_iter_init(&iter, attrs);
            const char *name = nullptr, *value = nullptr;
            while (g_variant_iter_next(&iter, "{&s&s}", &name, &value)) created.attrs[name] = value;
        }
        GVariant* bytes = g_variant_get_child_value(secret, 2);
        gsize length = 0;
        const auto* data =
            static_cast<const char*>(g_variant_get_fixed_array(bytes, &length, sizeof(char)));
        created.secret.assign(data, length);
        g_variant_unref(bytes);
        g_variant_unref(secret);
        g_variant_unref(properties);

        std::string path;
        if (attrs) {
            auto same = matching(attrs);
            if (!same.empty()) path = same.front();
            g_variant_unref(attrs);
        }
        if (path.empty()) {
            path = std::string(kCollectionPath) + "/i" + std::to_string(++next_item);
            items[path].registration = register_at(path, "org.freedesktop.Secret.Item");
        }
        items[path].value = std::move(created);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(oo)", path.c_str(), "/"));
    }
};

fake_secret_service::fake_secret_service(const std::string& bus_address)
    : state_(std::make_unique<state>()) {
    state_->context = g_main_context_new();
    state_->loop = g_main_loop_new(state_->context, FALSE);
    state_->node = g_dbus_node_info_new_for_xml(kInterfaces, nullptr);
    std::promise<std::string> started;
    state_->thread = std::thread([this, &started, bus_address] {
        g_main_context_push_thread_default(state_->context);
        std::string failure;
        try {
            GError* error = nullptr;
            state_->connection = g_dbus_connection_new_for_address_sync(
                bus_address.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
            if (!state_->connection) {
                failure = std::string("cannot reach the bus: ") + error->message;
                g_error_free(error);
            } else {
                state_->register_at(kServicePath, "org.freedesktop.Secret.Service");
                state_->register_at(kCollectionPath, "org.freedesktop.Secret.Collection");
                state_->register_at(kAliasPath, "org.freedesktop.Secret.Collection");
                GVariant* reply = g_dbus_connection_call_sync(
                    state_->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                    "org.freedesktop.DBus", "RequestName",
                    // Replaces the service of an earlier test whose leaving the
                    // bus has not been seen yet, and may be replaced so.
                    g_variant_new("(su)", "org.freedesktop.secrets",
                                  1u /* allow replacement */ | 2u /* replace existing */ |
                                      4u /* do not queue */),
                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
                guint32 answer = 0;
                if (reply) {
                    g_variant_get(reply, "(u)", &answer);
                    g_variant_unref(reply);
                } else {
                    g_error_free(error);
                }
                if (answer != 1) failure = "cannot own org.freedesktop.secrets";
            }
        } catch (const std::exception& e) {
            failure = e.what();
        }
        started.set_value(failure);
        if (failure.empty()) g_main_loop_run(state_->loop);
        g_main_context_pop_thread_default(state_->context);
    });
    const std::string failure = started.get_future().get();
    if (!failure.empty()) {
        state_->thread.join();
        throw std::runtime_error("fake Secret Service: " + failure);
    }
}

fake_secret_service::~fake_secret_service() {
    on_service_thread([this] {
        for (auto* invocation : state_->held) {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.NoReply", "the service is going");
            g_object_unref(invocation);
        }
        state_->held.clear();
        g_main_loop_quit(state_->loop);
    });
    state_->thread.join();
    if (state_->connection) {
        g_dbus_connection_close_sync(state_->connection, nullptr, nullptr);
        g_object_unref(state_->connection);
    }
    g_dbus_node_info_unref(state_->node);
    g_main_loop_unref(state_->loop);
    g_main_context_unref(state_->context);
}

void fake_secret_service::on_service_thread(const std::function<void()>& work) const {
    state::job pending{&work};
    {
        std::lock_guard lock(state_->jobs_mutex);
        state_->jobs.push_back(&pending);
    }
    g_main_context_invoke(
        state_->context,
        [](gpointer data) -> gboolean {
            static_cast<state*>(data)->run_jobs();
            return G_SOURCE_REMOVE;
        },
        state_.get());
    std::unique_lock lock(state_->jobs_mutex);
    state_->jobs_done.wait(lock, [&] { return pending.done; });
}

void fake_secret_service::lock() {
    on_service_thread([this] { state_->locked = true; });
}

void fake_secret_service::hang() {
    on_service_thread([this] { state_->hanging = true; });
}

void fake_secret_service::resume() {
    on_service_thread([this] {
        state_->hanging = false;
        for (auto* invocation : state_->held) {
            state_->call(g_dbus_method_invocation_get_object_path(invocation),
                         g_dbus_method_invocation_get_interface_name(invocation),
                         g_dbus_method_invocation_get_method_name(invocation),
                         g_dbus_method_invocation_get_parameters(invocation), invocation);
            g_object_unref(invocation);
        }
        state_->held.clear();
    });
}

std::size_t fake_secret_service::calls_held() const {
    std::size_t n = 0;
    on_service_thread([&] { n = state_->held.size(); });
    return n;
}

std::size_t fake_secret_service::prompts_shown() const {
    std::size_t n = 0;
    on_service_thread([&] { n = state_->shown; });
    return n;
}

std::size_t fake_secret_service::prompts_dismissed_by_caller() const {
    std::size_t n = 0;
    on_service_thread([&] { n = state_->dismissed_by_caller; });
    return n;
}

void fake_secret_service::complete_prompts(bool answered) {
    on_service_thread([&] {
        for (auto& [path, p] : state_->prompts)
            if (p.shown && !p.done) state_->complete(path, !answered);
    });
}

std::vector<fake_secret_service::item> fake_secret_service::items() const {
    std::vector<item> out;
    on_service_thread([&] {
        for (const auto& [path, entry] : state_->items) out.push_back(entry.value);
    });
    return out;
}

}  // namespace kova_test
