/*
 * Walks the object tree that a process exposes on the accessibility bus and turns it into plain
 * atspi_node values that tests can search, print and check. The reader first asks the session bus
 * for the address of the accessibility bus, then looks for the application by process id, then
 * fetches its nodes level by level, so the three steps must run in that order. One deadline covers
 * all of them. D-Bus calls go out asynchronously and their replies arrive while run_until turns
 * the main loop. The functions on atspi_node and misread_nodes work on the finished tree and need
 * no bus.
 */
#include "tests/support/atspi_tree.h"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <memory>
#include <set>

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

// Drops one reference. unique_ptr skips the deleter for null, so a failed call can be held in a
// variant_ptr as it is.
struct variant_deleter {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using variant_ptr = std::unique_ptr<GVariant, variant_deleter>;

// Takes a gpointer so that it fits any GObject type; here it gives back the one reference held on
// a D-Bus connection.
struct object_deleter {
    void operator()(gpointer o) const { g_object_unref(o); }
};

// Holds the accessibility bus connection and the deadline for one reading. Both application_of and
// read use bus_, so connect must have returned true before either is called.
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
        // Only the address lookup needs the session bus, so this reference is given back on every
        // way out of the function.
        std::unique_ptr<GDBusConnection, object_deleter> hold(session);
        auto address = call(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                            nullptr, "(s)");
        if (!address) return false;
        const gchar* text = nullptr;
        // "&s" lends a pointer into the reply instead of copying it, so address has to live until
        // the new connection has been made from text.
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
        // Asks the registry again on each pass, because a failed call and an application not yet
        // registered both look like a list without a match. The first entry with the wanted
        // process id wins.
        while (std::chrono::steady_clock::now() < deadline_) {
            for (const auto& [name, path] :
                 children("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root")) {
                // The registry lists bus names, not process ids; the bus daemon knows which
                // process owns each name. A failed lookup, for instance for a name that has just
                // left the bus, gives null and the entry is passed over.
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

    // The tree below (name, path). The calls for every node of a level go
    // out together and the application answers them in one stream, where a
    // walk of one call at a time would wait a round trip for each.
    atspi_node read(const std::string& name, const std::string& path) {
        // A node being filled in by replies. The children field holds the addresses as received,
        // while below holds the pending nodes made from them once the level has been waited for.
        struct pending {
            std::string name, path;
            atspi_node node;
            std::vector<std::pair<std::string, std::string>> children;
            std::vector<std::shared_ptr<pending>> below;
        };
        auto root = std::make_shared<pending>();
        root->name = name;
        root->path = path;
        std::vector<std::shared_ptr<pending>> level{root};
        // The deadline is tested between levels. When it ends the loop, children already listed
        // but not yet asked stay in the result as blank nodes, so a late reading gives a partial
        // tree rather than none.
        while (!level.empty() && std::chrono::steady_clock::now() < deadline_) {
            auto waiting = std::make_shared<int>(0);
            // Each answer holds its node and the count, so an answer that
            // comes after the reader gave up writes into nothing freed.
            const auto ask = [&](const std::shared_ptr<pending>& p, const char* interface,
                                 const char* method, GVariant* params, const char* reply,
                                 void (*take)(pending&, GVariant*)) {
                // Counted before sending, once per request. Each node makes six requests, so a
                // level of three nodes waits for 18 replies.
                ++*waiting;
                send(bus_.get(), p->name, p->path, interface, method, params, reply,
                     [p, waiting, take](GVariant* v) {
                         // A failed request leaves the field at its default: a node that does not
                         // answer GetExtents keeps 0, 0, 0, 0. The count drops in both cases,
                         // since otherwise one error would hold up the level until the wait times
                         // out.
                         if (v) take(*p, v);
                         --*waiting;
                     });
            };
            for (const auto& p : level) {
                ask(p, accessible_interface, "GetRoleName", nullptr, "(s)",
                    [](pending& n, GVariant* v) { n.node.role = string_of(v); });
                ask(p, properties_interface, "Get",
                    g_variant_new("(ss)", accessible_interface, "Name"), "(v)",
                    [](pending& n, GVariant* v) { n.node.name = property_text(v); });
                ask(p, properties_interface, "Get",
                    g_variant_new("(ss)", accessible_interface, "Description"), "(v)",
                    [](pending& n, GVariant* v) { n.node.description = property_text(v); });
                ask(p, accessible_interface, "GetState", nullptr, "(au)",
                    [](pending& n, GVariant* v) { n.node.states = states_of(v); });
                // Coordinates relative to the window (1).
                ask(p, "org.a11y.atspi.Component", "GetExtents", g_variant_new("(u)", 1u),
                    "((iiii))", [](pending& n, GVariant* v) {
                        g_variant_get(v, "((iiii))", &n.node.x, &n.node.y, &n.node.width,
                                      &n.node.height);
                    });
                ask(p, accessible_interface, "GetChildren", nullptr, "(a(so))",
                    [](pending& n, GVariant* v) { n.children = children_of(v); });
            }
            // The requests themselves time out after about left(), so the extra second lets those
            // errors arrive and be counted before the wait is given up.
            run_until([&] { return *waiting == 0; }, left() + std::chrono::seconds(1));
            std::vector<std::shared_ptr<pending>> next;
            for (const auto& p : level) {
                for (const auto& [child_name, child_path] : p->children) {
                    auto child = std::make_shared<pending>();
                    child->name = child_name;
                    child->path = child_path;
                    // The same pending object goes into its parent and into the next level, so
                    // what the next round fills in is already in place in the tree, in the order
                    // the application listed its children.
                    p->below.push_back(child);
                    next.push_back(child);
                }
            }
            level = std::move(next);
        }
        // Builds the result from the bottom up. It moves each node out of its pending object, so
        // it can run only once per tree.
        const std::function<atspi_node(pending&)> assemble = [&](pending& p) {
            atspi_node n = std::move(p.node);
            for (const auto& child : p.below) n.children.push_back(assemble(*child));
            return n;
        };
        return assemble(*root);
    }

  private:
    static constexpr const char* accessible_interface = "org.a11y.atspi.Accessible";
    static constexpr const char* properties_interface = "org.freedesktop.DBus.Properties";

    // Negative once the deadline has passed; send raises it to at least 1 ms and the waits add a
    // second to it.
    std::chrono::milliseconds left() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline_ - std::chrono::steady_clock::now());
    }

    // Sends a call; `done` gets the reply, or null for an error, when it comes.
    void send(GDBusConnection* c, const std::string& name, const std::string& path,
              const char* interface, const char* method, GVariant* params, const char* reply,
              std::function<void(GVariant*)> done) {
        // The timeout is kept at 1 ms or more because GDBus reads -1 as its own default timeout
        // and rejects other negative values. A reply whose type differs from `reply` counts as an
        // error, which is why the functions that unpack replies need not check the outer type.
        g_dbus_connection_call(
            c, name.c_str(), path.c_str(), interface, method, params, G_VARIANT_TYPE(reply),
            G_DBUS_CALL_FLAGS_NONE, std::max<int>(1, int(left().count())), nullptr,
            [](GObject* source, GAsyncResult* res, gpointer data) {
                // Takes back the function allocated for this call, so it is freed after its single
                // use whether the call succeeded or failed. The reply is released here too, so a
                // callback that wants to keep it must take its own reference.
                std::unique_ptr<std::function<void(GVariant*)>> done(
                    static_cast<std::function<void(GVariant*)>*>(data));
                variant_ptr value(
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr));
                (*done)(value.get());
            },
            new std::function<void(GVariant*)>(std::move(done)));
    }

    // Waits for one reply by turning the main loop instead of using GDBus's blocking call, which
    // would stall when the application asked is this very process. Returns null on an error or
    // when the wait runs out.
    variant_ptr call(GDBusConnection* c, const std::string& name, const std::string& path,
                     const char* interface, const char* method, GVariant* params,
                     const char* reply) {
        // Shared with the callback, so a reply that comes after the wait has ended still has
        // somewhere to go.
        struct outcome {
            bool done = false;
            variant_ptr value;
        };
        auto result = std::make_shared<outcome>();
        send(c, name, path, interface, method, params, reply, [result](GVariant* v) {
            if (v) result->value.reset(g_variant_ref(v));
            result->done = true;
        });
        run_until([&] { return result->done; }, left() + std::chrono::seconds(1));
        return std::move(result->value);
    }

    // Expects a "(s)" reply. The text is borrowed from v and copied into the returned string.
    static std::string string_of(GVariant* v) {
        const gchar* text = nullptr;
        g_variant_get(v, "(&s)", &text);
        return text;
    }

    // Properties.Get wraps its value in a variant inside a tuple, so two layers come off before
    // the type can be tested. A value that is not a string gives an empty one.
    static std::string property_text(GVariant* v) {
        variant_ptr inner(g_variant_get_child_value(v, 0));
        variant_ptr text(g_variant_get_variant(inner.get()));
        if (!g_variant_is_of_type(text.get(), G_VARIANT_TYPE_STRING)) return {};
        return g_variant_get_string(text.get(), nullptr);
    }

    // The states come as a bit set in 32-bit words, lowest bit first. Bit 23 of word 0 is index
    // 23, "selected"; bit 9 of word 1 is 32 + 9 = 41, "checkable". Bits beyond the end of
    // state_names are ignored.
    static std::set<std::string> states_of(GVariant* v) {
        std::set<std::string> states;
        variant_ptr words(g_variant_get_child_value(v, 0));
        for (gsize w = 0; w < g_variant_n_children(words.get()); ++w) {
            variant_ptr word(g_variant_get_child_value(words.get(), w));
            const guint32 bits = g_variant_get_uint32(word.get());
            for (unsigned b = 0; b < 32; ++b) {
                const auto index = w * 32 + b;
                if ((bits >> b & 1u) && index < state_names.size())
                    states.insert(state_names[index]);
            }
        }
        return states;
    }

    static std::vector<std::pair<std::string, std::string>> children_of(GVariant* v) {
        std::vector<std::pair<std::string, std::string>> list;
        GVariantIter* it = nullptr;
        // This format allocates the iterator, hence the free below. The strings it lends belong to
        // v and are copied into the list.
        g_variant_get(v, "(a(so))", &it);
        const gchar* child_name = nullptr;
        const gchar* child_path = nullptr;
        while (g_variant_iter_next(it, "(&s&o)", &child_name, &child_path))
            list.emplace_back(child_name, child_path);
        g_variant_iter_free(it);
        return list;
    }

    // An error gives an empty list, which application_of treats like a registry with no entries
    // yet and asks again.
    std::vector<std::pair<std::string, std::string>> children(const std::string& name,
                                                              const std::string& path) {
        auto v =
            call(bus_.get(), name, path, accessible_interface, "GetChildren", nullptr, "(a(so))");
        return v ? children_of(v.get()) : std::vector<std::pair<std::string, std::string>>{};
    }

    // Fixed at construction, so time spent connecting or searching is taken from what is left for
    // reading.
    std::chrono::steady_clock::time_point deadline_;
    // Null until connect succeeds.
    std::unique_ptr<GDBusConnection, object_deleter> bus_;
};

// Adds a match before looking below it, and goes on below a match too, so nested nodes of the same
// role are all found.
void collect_role(const atspi_node& n, const std::string& role,
                  std::vector<const atspi_node*>& out) {
    for (const auto& c : n.children) {
        if (c.role == role) out.push_back(&c);
        collect_role(c, role, out);
    }
}

}  // namespace

// The pointers lead into this tree, so they hold only while it lives and its children vectors stay
// unchanged; do not call this on a temporary.
std::vector<const atspi_node*> atspi_node::find_all(const std::string& role) const {
    std::vector<const atspi_node*> out;
    collect_role(*this, role, out);
    return out;
}

// The states come out in alphabetical order because they are kept in a std::set, so equal trees
// give equal text. A button at depth 1 reads: two spaces, then button "OK" [focusable] [visible].
// The depth must not be negative, as it is converted to an unsigned size.
std::string atspi_node::text(int depth) const {
    std::string out(std::size_t(depth) * 2, ' ');
    out += role + " \"" + name + "\"";
    for (const auto& state : states) out += " [" + state + "]";
    out += '\n';
    for (const auto& c : children) out += c.text(depth + 1);
    return out;
}

// The root serves only as a parent in the messages and is not checked itself. A node is listed
// once even when several of the rules apply to it.
std::vector<std::string> misread_nodes(const atspi_node& root) {
    // AT-SPI's role names, and GTK's own for the same roles.
    static const std::set<std::string> control_roles = {
        "push button",   "toggle button", "check box", "radio button", "entry",     "text",
        "password text", "menu bar",      "menu",      "menu item",    "combo box", "list",
        "list item",     "table",         "tree",      "tree table",   "slider",    "spin button",
        "page tab",      "page tab list", "link",      "search bar",   "canvas",    "document web",
        "button",        "text box",      "checkbox",  "switch",       "search box"};
    // The order of the tests matters: the first two fragments count even in a name with spaces,
    // while any other name with a space is taken as real words.
    auto type_like = [](const std::string& name) {
        if (name.find("gtkmm__") != std::string::npos) return true;
        if (name.find("CustomObject") != std::string::npos) return true;
        if (name.find(' ') != std::string::npos) return false;
        // The toolkit's, the web engine's and this program's class prefixes
        // ("GtkScrollbar", "VKOSplitView"), not a word that merely starts
        // like one ("Kova").
        for (const std::string prefix : {"Gtk", "WebKit", "Kova", "VKO", "LMN"}) {
            // The capital after the prefix is what marks a class name: "GtkScrollbar" has 'S'
            // there, "Kovan" has 'n' and passes, and "Kova" alone is no longer than its prefix.
            if (name.size() > prefix.size() && name.rfind(prefix, 0) == 0 &&
                std::isupper(static_cast<unsigned char>(name[prefix.size()])))
                return true;
        }
        // Lower-case letters, digits and underscores with at least one underscore: "list_pane" is
        // caught, the plain word "list" is not. An empty name has no underscore and so is not
        // caught here.
        const bool identifier = std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        });
        return identifier && name.find('_') != std::string::npos;
    };
    // Two equal halves around a space make an odd length. "Dismiss Dismiss" has 15 characters, so
    // half is 7: position 7 is the space, and characters 0 to 6 are compared with 8 to 14. An
    // empty name has an even length and stops before name[half] is read.
    auto said_twice = [](const std::string& name) {
        const auto half = name.size() / 2;
        return name.size() % 2 == 1 && name[half] == ' ' &&
               name.compare(0, half, name, half + 1, half) == 0;
    };
    std::vector<std::string> found;
    std::function<void(const atspi_node&)> walk = [&](const atspi_node& n) {
        for (const auto& c : n.children) {
            // Known control roles count even without the "focusable" state, so a control that does
            // not report it still needs a name.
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
    // The stretched timeout is one budget for connecting, finding the application and reading.
    // Running out in the first two gives nullopt; running out while reading gives the tree as far
    // as it got.
    reader r(std::chrono::steady_clock::now() +
             std::chrono::duration_cast<std::chrono::milliseconds>(timeout * load_stretch()));
    if (!r.connect(session_bus)) return std::nullopt;
    auto app = r.application_of(pid);
    if (!app) return std::nullopt;
    return r.read(app->first, app->second);
}

// Leaves session_bus empty, which makes connect use this process's own session bus.
std::optional<atspi_node> read_own_accessibility_tree(std::chrono::milliseconds timeout) {
    return read_accessibility_tree(getpid(), timeout);
}

}  // namespace kova_test
