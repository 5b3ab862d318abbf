#include "platform/web/engine.h"

#include <cstdio>
#include <cstdlib>
#include <future>

#include "platform/foundation/late_library.h"

namespace platform::web {
namespace {

[[noreturn]] void cannot_load(const char* what) {
    std::fprintf(stderr, "cannot load the web engine (%s): %s\n", KOVA_WEBKIT_LIBRARY, what);
    std::abort();
}

engine_functions open_engine() {
    const platform::late_library library(KOVA_WEBKIT_LIBRARY);
    if (!library.is_open()) cannot_load(library.failure().c_str());
    engine_functions functions;
    // The script values' functions are found through the engine's own
    // dependency on its script library.
#define KOVA_ENGINE_LOOK_UP(name) \
    if (!library.find(#name, functions.name)) cannot_load(#name);
    KOVA_ENGINE_FUNCTIONS(KOVA_ENGINE_LOOK_UP)
#undef KOVA_ENGINE_LOOK_UP
    return functions;
}

}  // namespace

const engine_functions& engine() {
    static const engine_functions functions = open_engine();
    return functions;
}

void load_engine_in_background() {
    // Held until the process's static objects go, so a quit right after the
    // start waits for the load rather than ending under it.
    static const std::future<void> loading =
        std::async(std::launch::async, [] { static_cast<void>(engine()); });
}

}  // namespace platform::web
