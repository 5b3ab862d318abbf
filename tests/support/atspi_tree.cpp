#include "tests/support/atspi_tree.h"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <memory>

#include "tests/support/main_loop.h"

namespace kova_test {

namespace {

// AT-SPI's state numbers, in the order of its AtspiStateType enumeration.
constexpr std::array<const char*, 44> state_names{"invalid",         "active",
                                                  "armed",           "busy",
                                                  "checked",         "collapsed",
                                                  "defunct",         "editable",
                                                  "enabled",         "expandable",
                                                  "expanded",        "focusable",
                                                  "focused",         "has tooltip",
                                                  "horizontal",      "iconified",
                                                  "modal",           "multi line",
                                                  "multiselectable", "opaque",
                                                  "pressed",         "resizable",
                                                  "selectable",      "selected",
                                                  "sensitive",       "showing",
                                                  "single line",     "stale",
                                                  "transient",       "vertical",
                                                  "visible",         "manages descendants",
                                                  "indeterminate",   "required",
                                                  "truncated",       "animated",
                                                  "invalid entry",   "supports autocompletion",
                                                  "selectable text", "is default",
                                                  "visited",         "checkable",
                                                  "has popup",       "read only"};

struct variant_deleter {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using variant_ptr = std::unique_ptr<GVariant, variant_deleter>;

struct object_deleter {
    void operator()(gpointer o) const { g_object_unref(o); }
};

class reader {
  public:
    explicit reader(std::chrono::steady_clock::time_point deadline) : deadline_(deadline) {}

    bool connect(const std::string& session_bus) {
        GDBusConnection* session =
            session_bus.empty()
                ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)
                : g_dbus_connection_new_for_address_sync(
                      session_bus.c_str(),
                      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                      nullptr, nullptr, nullptr);
        if (!session) return false;
        std::unique_ptr<GDBusConnection, object_deleter> hold(session);
        auto address = call(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                            nullptr, "(s)");
        if (!address) return false;
        const gchar* text = nullptr;
        g_variant_get(address.get(), "(&s)", &text);
        bus_.reset(g_dbus_connection_new_for_address_sync(
            text,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr));
        return bus_ != nullptr;
    }

    // The (bus name, path) of the process's application in the registry.
    std::optional<std::pair<std::string, std::string>> application_of(pid_t wanted) {
        while (std::chrono::steady_clock::now() < deadline_) {
            for (const auto& [name, path] :
                 children("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root")) {
                auto pid = call(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                g_variant_new("(s)", name.c_str()), "(u)");
                guint32 value = 0;
                if (pid) g_variant_get(pid.get(), "(u)", &value);
                if (pid && pid_t(value) == wanted) return std::pair{name, path};
            }
            // GTK registers the application shortly after its first window.
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
            run_until([&] { return std::chrono::steady_clock::now() > until; });
        }
        return std::nullopt;
    }

    atspi_node read(const std::string& name, const std::string& path) {
        atspi_node n;
        if (auto role = accessible(name, path, "GetRoleName", "(s)")) {
            const gchar* text = nullptr;
            g_variant_get(role.get(), "(&s)", &text);
            n.role = text;
        }
        n.name = text_property(name, path, "Name");
        n.description = text_property(name, path, "Description");
        if (auto states = accessible(name, path, "GetState", "(au)")) {
            variant_ptr words(g_variant_get_child_value(states.get(), 0));
            for (gsize w = 0; w < g_variant_n_children(words.get()); ++w) {
                variant_ptr word(g_variant_get_child_value(words.get(), w));
                const guint32 bits = g_variant_get_uint32(word.get());
                for (unsigned b = 0; b < 32; ++b) {
                    const auto index = w * 32 + b;
                    if ((bits >> b & 1u) && index < state_names.size())
                        n.states.insert(state_names[index]);
                }
            }
        }
        // Coordinates relative to the window (1).
        if (auto extents = call(bus_.get(), name, path, "org.a11y.atspi.Component", "GetExtents",
                                g_variant_new("(u)", 1u), "((iiii))")) {
            g_variant_get(extents.get(), "((iiii))", &n.x, &n.y, &n.width, &n.height);
        }
        for (const auto& [child_name, child_path] : children(name, path))
            n.children.push_back(read(child_name, child_path));
        return n;
    }

  private:
    variant_ptr call(GDBusConnection* c, const std::string& name, const std::string& path,
                     const char* interface, const char* method, GVariant* params,
                     const char* reply) {
        struct outcome {
            bool done = false;
            GVariant* value = nullptr;
        };
        auto result = std::make_shared<outcome>();
        auto* holder = new std::shared_ptr<outcome>(result);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline_ - std::chrono::steady_clock::now());
        g_dbus_connection_call(
            c, name.c_str(), path.c_str(), interface, method, params, G_VARIANT_TYPE(reply),
            G_DBUS_CALL_FLAGS_NONE, std::max<int>(1, int(left.count())), nullptr,
            [](GObject* source, GAsyncResult* res, gpointer data) {
                std::unique_ptr<std::shared_ptr<outcome>> r(
                    static_cast<std::shared_ptr<outcome>*>(data));
                (*r)->value =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
                (*r)->done = true;
            },
            holder);
        run_until(
            [&] { return result->done; },
            std::chrono::duration_cast<std::chrono::milliseconds>(left) + std::chrono::seconds(1));
        return variant_ptr(result->value);
    }

    std::string text_property(const std::string& name, const std::string& path,
                              const char* property) {
        auto v = call(bus_.get(), name, path, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", "org.a11y.atspi.Accessible", property), "(v)");
        if (!v) return {};
        variant_ptr inner(g_variant_get_child_value(v.get(), 0));
        variant_ptr text(g_variant_get_variant(inner.get()));
        if (!g_variant_is_of_type(text.get(), G_VARIANT_TYPE_STRING)) return {};
        return g_variant_get_string(text.get(), nullptr);
    }

    variant_ptr accessible(const std::string& name, const std::string& path, const char* method,
                           const char* reply) {
        return call(bus_.get(), name, path, "org.a11y.atspi.Accessible", method, nullptr, reply);
    }

    std::vector<std::pair<std::string, std::string>> children(const std::string& name,
                                                              const std::string& path) {
        std::vector<std::pair<std::string, std::string>> list;
        auto v = accessible(name, path, "GetChildren", "(a(so))");
        if (!v) return list;
        GVariantIter* it = nullptr;
        g_variant_get(v.get(), "(a(so))", &it);
        const gchar* child_name = nullptr;
        const gchar* child_path = nullptr;
        while (g_variant_iter_next(it, "(&s&o)", &child_name, &child_path))
            list.emplace_back(child_name, child_path);
        g_variant_iter_free(it);
        return list;
    }

    std::chrono::steady_clock::time_point deadline_;
    std::unique_ptr<GDBusConnection, object_deleter> bus_;
};

void collect_role(const atspi_node& n, const std::string& role,
                  std::vector<const atspi_node*>& out) {
    for (const auto& c : n.children) {
        if (c.role == role) out.push_back(&c);
        collect_role(c, role, out);
    }
}

}  // namespace

std::vector<const atspi_node*> atspi_node::find_all(const std::string& role) const {
    std::vector<const atspi_node*> out;
    collect_role(*this, role, out);
    return out;
}

std::string atspi_node::text(int depth) const {
    std::string out(std::size_t(depth) * 2, ' ');
    out += role + " \"" + name + "\"";
    for (const auto& state : states) out += " [" + state + "]";
    out += '\n';
    for (const auto& c : children) out += c.text(depth + 1);
    return out;
}

std::vector<std::string> misread_nodes(const atspi_node& root) {
    // AT-SPI's role names, and GTK's own for the same roles.
    static const std::set<std::string> control_roles = {
        "push button",   "toggle button", "check box", "radio button", "entry",     "text",
        "password text", "menu bar",      "menu",      "menu item",    "combo box", "list",
        "list item",     "table",         "tree",      "tree table",   "slider",    "spin button",
        "page tab",      "page tab list", "link",      "search bar",   "canvas",    "document web",
        "button",        "text box",      "checkbox",  "switch",       "search box"};
    auto type_like = [](const std::string& name) {
        if (name.find("gtkmm__") != std::string::npos) return true;
        if (name.find("CustomObject") != std::string::npos) return true;
        if (name.find(' ') != std::string::npos) return false;
        // The toolkit's, the web engine's and this program's class prefixes
        // ("GtkScrollbar", "VKOSplitView"), not a word that merely starts
        // like one ("Kova").
        for (const std::string prefix : {"Gtk", "WebKit", "Kova", "VKO", "LMN"}) {
            if (name.size() > prefix.size() && name.rfind(prefix, 0) == 0 &&
                std::isupper(static_cast<unsigned char>(name[prefix.size()])))
                return true;
        }
        const bool identifier = std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        });
        return identifier && name.find('_') != std::string::npos;
    };
    auto said_twice = [](const std::string& name) {
        const auto half = name.size() / 2;
        return name.size() % 2 == 1 && name[half] == ' ' &&
               name.compare(0, half, name, half + 1, half) == 0;
    };
    std::vector<std::string> found;
    std::function<void(const atspi_node&)> walk = [&](const atspi_node& n) {
        for (const auto& c : n.children) {
            const bool reachable = c.has("focusable") || control_roles.count(c.role) != 0;
            if ((reachable && c.name.empty()) || type_like(c.name) || said_twice(c.name))
                found.push_back(n.role + " \"" + n.name + "\" > " + c.role + " \"" + c.name + "\"");
            walk(c);
        }
    };
    walk(root);
    return found;
}

std::optional<atspi_node> read_accessibility_tree(pid_t pid, std::chrono::milliseconds timeout,
                                                  const std::string& session_bus) {
    reader r(std::chrono::steady_clock::now() +
             std::chrono::duration_cast<std::chrono::milliseconds>(timeout * load_stretch()));
    if (!r.connect(session_bus)) return std::nullopt;
    auto app = r.application_of(pid);
    if (!app) return std::nullopt;
    return r.read(app->first, app->second);
}

std::optional<atspi_node> read_own_accessibility_tree(std::chrono::milliseconds timeout) {
    return read_accessibility_tree(getpid(), timeout);
}

}  // namespace kova_test
