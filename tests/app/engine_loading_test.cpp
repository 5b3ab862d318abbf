#include <dlfcn.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/web/engine.h"

namespace {

// The libraries the program's loader maps before main(), as ldd lists them.
std::string libraries_loaded_at_start() {
    std::vector<std::string> env = {"LD_TRACE_LOADED_OBJECTS=1"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = KOVA_PROGRAM;
    char* argv[] = {program.data(), nullptr};
    gchar* out = nullptr;
    gint status = -1;
    GError* error = nullptr;
    const bool ran = g_spawn_sync(nullptr, argv, envp.data(), G_SPAWN_STDERR_TO_DEV_NULL, nullptr,
                                  nullptr, &out, nullptr, &status, &error);
    if (error) g_error_free(error);
    std::string text = ran && out ? out : "";
    g_free(out);
    return text;
}

TEST(EngineLoading, TheProgramStartsWithTheToolkitFirstButWithoutTheEngineOrTheAddressBook) {
    const std::string loaded = libraries_loaded_at_start();
    const struct {
        const char* library;
        bool at_start;
    } rows[] = {
        {"libgtk-4.so", true},
        {"libsqlite3.so", true},
        {"libwebkitgtk-6.0.so", false},
        {"libjavascriptcoregtk-6.0.so", false},
        // The address book's client and what it brings.
        {"libebook-1.2.so", false},
        {"libedataserver-1.2.so", false},
        {"libcamel-1.2.so", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(loaded.find(row.library) != std::string::npos, row.at_start)
            << row.library << " in\n"
            << loaded;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The loader searches the libraries in this order for every symbol it
    // binds; most of them are the toolkit's (a sanitizer's runtime comes
    // first instead).
    EXPECT_LT(loaded.find("libgtkmm-4.0.so"), loaded.find("libsqlite3.so")) << loaded;
    EXPECT_LT(loaded.find("libglib-2.0.so"), loaded.find("libcurl.so")) << loaded;
#endif
}

TEST(EngineLoading, TheEngineOpensOnceOnItsFirstUseFromAnyThread) {
    EXPECT_EQ(dlopen(KOVA_WEBKIT_LIBRARY, RTLD_LAZY | RTLD_NOLOAD), nullptr)
        << "opened before it was asked for";
    platform::web::load_engine_in_background();
    const platform::web::engine_functions* from_worker = nullptr;
    std::thread worker([&] { from_worker = &platform::web::engine(); });
    const platform::web::engine_functions& functions = platform::web::engine();
    worker.join();
    EXPECT_EQ(from_worker, &functions);
    void* library = dlopen(KOVA_WEBKIT_LIBRARY, RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(reinterpret_cast<void*>(functions.webkit_web_view_load_uri),
              dlsym(library, "webkit_web_view_load_uri"));
    dlclose(library);
    // The functions are the engine's own: its types come out of them.
    EXPECT_STREQ(g_type_name(functions.webkit_web_view_get_type()), "WebKitWebView");
    EXPECT_STREQ(g_type_name(functions.webkit_navigation_policy_decision_get_type()),
                 "WebKitNavigationPolicyDecision");
}

}  // namespace
