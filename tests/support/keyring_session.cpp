#include "tests/support/keyring_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tests/support/test_env.h"

namespace kova_test {

namespace {

using namespace std::chrono_literals;

[[noreturn]] void fail(const std::string& what, GError* error) {
    std::string text = what + (error ? std::string(": ") + error->message : std::string());
    if (error) g_error_free(error);
    throw std::runtime_error(text);
}

void end_process(GSubprocess*& process) {
    if (!process) return;
    g_subprocess_send_signal(process, SIGTERM);
    g_subprocess_wait(process, nullptr, nullptr);
    g_clear_object(&process);
}

// Polls `ready` until it holds, for at most ten seconds.
template <class F>
void wait_for(const char* what, F ready) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error(std::string("timed out waiting for ") + what);
        }
        std::this_thread::sleep_for(20ms);
    }
}

GVariant* call_sync(GDBusConnection* connection, const char* name, const char* path,
                    const char* interface, const char* method, GVariant* args,
                    const char* reply_type) {
    return g_dbus_connection_call_sync(connection, name, path, interface, method, args,
                                       G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 2000,
                                       nullptr, nullptr);
}

bool secrets_has_owner(GDBusConnection* connection) {
    GVariant* reply = call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "NameHasOwner",
                                g_variant_new("(s)", "org.freedesktop.secrets"), "(b)");
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

// The keyring has made its login collection and made it the default one.
bool default_collection_ready(GDBusConnection* connection) {
    GVariant* reply = call_sync(connection, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                "org.freedesktop.Secret.Service", "ReadAlias",
                                g_variant_new("(s)", "default"), "(o)");
    if (!reply) return false;
    const char* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    bool ready = std::string(path) != "/";
    g_variant_unref(reply);
    return ready;
}

// The paths of the items, unlocked or locked, whose attributes include `match`.
std::vector<std::string> search_items(GDBusConnection* connection,
                                      const keyring_session::attributes& match) {
    GVariantBuilder wanted;
    g_variant_builder_init(&wanted, G_VARIANT_TYPE("a{ss}"));
    for (const auto& [name, value] : match)
        g_variant_builder_add(&wanted, "{ss}", name.c_str(), value.c_str());
    GVariant* reply = call_sync(connection, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                "org.freedesktop.Secret.Service", "SearchItems",
                                g_variant_new("(a{ss})", &wanted), "(aoao)");
    if (!reply) throw std::runtime_error("the keyring did not answer a search");
    std::vector<std::string> paths;
    for (std::size_t list = 0; list < 2; ++list) {
        GVariant* found = g_variant_get_child_value(reply, list);
        GVariantIter iter;
        g_variant_iter_init(&iter, found);
        const char* path = nullptr;
        while (g_variant_iter_next(&iter, "&o", &path)) paths.emplace_back(path);
        g_variant_unref(found);
    }
    g_variant_unref(reply);
    return paths;
}

}  // namespace

keyring_session::keyring_session(bool with_keyring, bool activation) {
    static int sessions = 0;
    auto folder = test_root() / ("keyring-bus-" + std::to_string(++sessions));
    std::filesystem::create_directories(folder);
    auto config = folder / "session.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                             "Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/"
                             "busconfig.dtd\">\n"
                             "<busconfig><type>session</type>"
                          << "<listen>unix:dir=" << folder.string() << "</listen>"
                          << (activation ? "<standard_session_servicedirs/>" : "")
                          << "<policy context=\"default\"><allow send_destination=\"*\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                             "</busconfig>\n";

    GError* error = nullptr;
    std::string config_arg = "--config-file=" + config.string();
    bus_ = g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error, "dbus-daemon",
                            config_arg.c_str(), "--nofork", "--print-address=1", nullptr);
    if (!bus_) fail("cannot start dbus-daemon", error);
    GDataInputStream* out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(bus_));
    char* address = g_data_input_stream_read_line(out, nullptr, nullptr, &error);
    g_object_unref(out);
    if (!address) fail("dbus-daemon printed no address", error);
    address_ = address;
    g_setenv("DBUS_SESSION_BUS_ADDRESS", address, TRUE);

    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!connection_) fail("cannot connect to the private bus", error);
    if (!with_keyring) return;

    // The password only protects a throw-away keyring below the test's HOME.
    keyring_ = g_subprocess_new(static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE |
                                                              G_SUBPROCESS_FLAGS_STDOUT_SILENCE |
                                                              G_SUBPROCESS_FLAGS_STDERR_SILENCE),
                                &error, "gnome-keyring-daemon", "--foreground", "--unlock",
                                "--components=secrets", nullptr);
    if (!keyring_) fail("cannot start gnome-keyring-daemon", error);
    GOutputStream* in = g_subprocess_get_stdin_pipe(keyring_);
    const char password[] = "kova-test-keyring";
    if (!g_output_stream_write_all(in, password, sizeof password - 1, nullptr, nullptr, &error) ||
        !g_output_stream_close(in, nullptr, &error)) {
        fail("cannot hand the keyring its password", error);
    }
    wait_for("the keyring on the bus", [&] { return secrets_has_owner(connection_); });
    wait_for("the default collection", [&] { return default_collection_ready(connection_); });
}

void keyring_session::lock_default_collection() {
    GVariant* alias = call_sync(connection_, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                "org.freedesktop.Secret.Service", "ReadAlias",
                                g_variant_new("(s)", "default"), "(o)");
    if (!alias) throw std::runtime_error("the keyring has no default collection");
    const char* path = nullptr;
    g_variant_get(alias, "(&o)", &path);
    GVariantBuilder objects;
    g_variant_builder_init(&objects, G_VARIANT_TYPE("ao"));
    g_variant_builder_add(&objects, "o", path);
    GVariant* locked = call_sync(connection_, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                 "org.freedesktop.Secret.Service", "Lock",
                                 g_variant_new("(ao)", &objects), "(aoo)");
    g_variant_unref(alias);
    if (!locked) throw std::runtime_error("the keyring did not lock its default collection");
    g_variant_unref(locked);
}

void keyring_session::freeze_keyring() {
    if (!keyring_) return;
    g_subprocess_send_signal(keyring_, SIGSTOP);
    frozen_ = true;
    // The signal arrives a moment later: wait until the daemon shows stopped.
    const std::string stat =
        std::string("/proc/") + g_subprocess_get_identifier(keyring_) + "/stat";
    wait_for("the keyring to stop", [&] {
        std::ifstream in(stat);
        std::string line;
        std::getline(in, line);
        const auto name_end = line.rfind(')');
        return name_end != std::string::npos && line.size() > name_end + 2 &&
               line[name_end + 2] == 'T';
    });
}

void keyring_session::stop_keyring() {
    if (keyring_ && frozen_) g_subprocess_send_signal(keyring_, SIGCONT);
    end_process(keyring_);
    wait_for("the keyring to leave the bus", [&] { return !secrets_has_owner(connection_); });
}

std::vector<keyring_session::attributes> keyring_session::items(const attributes& match) const {
    std::vector<attributes> out;
    for (const auto& path : search_items(connection_, match)) {
        GVariant* reply = call_sync(
            connection_, "org.freedesktop.secrets", path.c_str(), "org.freedesktop.DBus.Properties",
            "Get", g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"), "(v)");
        if (!reply) throw std::runtime_error("the keyring did not give an item's attributes");
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        attributes& item = out.emplace_back();
        GVariantIter iter;
        g_variant_iter_init(&iter, value);
        const char *name = nullptr, *text = nullptr;
        while (g_variant_iter_next(&iter, "{&s&s}", &name, &text)) item[name] = text;
        g_variant_unref(value);
        g_variant_unref(reply);
    }
    return out;
}

std::size_t keyring_session::clear_items(const attributes& match) {
    const auto paths = search_items(connection_, match);
    for (const auto& path : paths) {
        GVariant* prompt = call_sync(connection_, "org.freedesktop.secrets", path.c_str(),
                                     "org.freedesktop.Secret.Item", "Delete", nullptr, "(o)");
        if (!prompt) throw std::runtime_error("the keyring did not delete " + path);
        const char* needed = nullptr;
        g_variant_get(prompt, "(&o)", &needed);
        // An unlocked item goes at once; a prompt would need a user.
        const bool asks = std::string(needed) != "/";
        g_variant_unref(prompt);
        if (asks) throw std::runtime_error("deleting " + path + " asks for a prompt");
    }
    return paths.size();
}

keyring_session::~keyring_session() {
    if (keyring_ && frozen_) g_subprocess_send_signal(keyring_, SIGCONT);
    end_process(keyring_);
    if (connection_) {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_clear_object(&connection_);
    }
    end_process(bus_);
}

}  // namespace kova_test
