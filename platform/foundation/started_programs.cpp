/*
 * Keeps one list of variable names and takes them out of what started programs receive, either
 * from a copied environment or through a launch context; this process's own variables stay set.
 */
#include "platform/foundation/started_programs.h"

#include <gio/gio.h>

#include <algorithm>

namespace platform {

namespace {

std::vector<std::string>& kept_names() {
    static std::vector<std::string> names;
    return names;
}

}  // namespace

void keep_from_started_programs(const std::string& name) {
    auto& names = kept_names();
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

std::vector<std::string> started_program_environment() {
    gchar** environment = g_get_environ();
    // g_environ_unsetenv takes over the array and returns the one to go on with, so the result is
    // assigned back.
    for (const auto& name : kept_names())
        environment = g_environ_unsetenv(environment, name.c_str());
    std::vector<std::string> entries;
    for (gchar** entry = environment; *entry; ++entry) entries.emplace_back(*entry);
    g_strfreev(environment);
    return entries;
}

void keep_from_launched_programs(GAppLaunchContext* context) {
    if (!context) return;
    for (const auto& name : kept_names()) g_app_launch_context_unsetenv(context, name.c_str());
}

}  // namespace platform
