/*
 * Starts a browser program with an address as its argument, without waiting for it to end.
 * open_in_browser cuts $BROWSER at colons and has browser_command turn each entry into arguments
 * for spawn, until one starts. Only when the variable is unset or empty does GIO's default handler
 * for the address get its turn. Failure on either path ends in an oauth_error.
 */
#include "platform/google/browser.h"

#include <gio/gio.h>

#include <memory>

#include "platform/foundation/started_programs.h"
#include "platform/google/oauth_request.h"

namespace platform {

namespace {

struct error_free {
    void operator()(GError* e) const { g_error_free(e); }
};
using error_ptr = std::unique_ptr<GError, error_free>;

// Keeps empty pieces: "a:" gives "a" and "", because start 2 still equals the size, and an empty
// text gives one empty piece. For such a piece browser_command returns no arguments, and
// open_in_browser moves on.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> out;
    std::string::size_type start = 0;
    while (start <= text.size()) {
        auto end = text.find(separator, start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

bool spawn(const std::vector<std::string>& args) {
    // Both pointer arrays borrow from args and environment, so those strings must stay alive and
    // unchanged until g_spawn_async returns. GLib finds the end of each array by its null entry.
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> environment = started_program_environment();
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    GError* raw = nullptr;
    // Success means the program was started; its exit status is not looked at.
    bool ok =
        g_spawn_async(nullptr, argv.data(), envp.data(),
                      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL),
                      nullptr, nullptr, nullptr, &raw);
    error_ptr error(raw);
    return ok;
}

}  // namespace

std::vector<std::string> browser_command(const std::string& entry, const std::string& url) {
    gint argc = 0;
    gchar** raw = nullptr;
    if (entry.find_first_not_of(" \t") == std::string::npos ||
        !g_shell_parse_argv(entry.c_str(), &argc, &raw, nullptr))
        return {};
    std::vector<std::string> args;
    bool placed = false;
    for (gint i = 0; i < argc; ++i) {
        std::string arg = raw[i];
        // The search resumes behind the inserted address, so a "%s" within the address itself is
        // not replaced again, which would never end.
        for (auto at = arg.find("%s"); at != std::string::npos;
             at = arg.find("%s", at + url.size())) {
            arg.replace(at, 2, url);
            placed = true;
        }
        args.push_back(std::move(arg));
    }
    g_strfreev(raw);
    if (!placed) args.push_back(url);
    return args;
}

void open_in_browser(const std::string& url) {
    if (const char* browsers = g_getenv("BROWSER"); browsers && *browsers) {
        for (const auto& entry : split(browsers, ':')) {
            auto args = browser_command(entry, url);
            if (!args.empty() && spawn(args)) return;
        }
        // A $BROWSER that is set is binding: the desktop's default is not tried after its entries
        // fail.
        throw oauth_error(oauth_error_code::browser_open_error,
                          "no browser named in $BROWSER could be started");
    }
    GAppLaunchContext* context = g_app_launch_context_new();
    keep_from_launched_programs(context);
    GError* raw = nullptr;
    const bool launched = g_app_info_launch_default_for_uri(url.c_str(), context, &raw);
    // Released before the result is looked at, so that both outcomes drop the context.
    g_object_unref(context);
    if (launched) return;
    error_ptr error(raw);
    throw oauth_error(oauth_error_code::browser_open_error,
                      std::string("the default browser could not be opened: ") +
                          (error ? error->message : "unknown error"));
}

}  // namespace platform
