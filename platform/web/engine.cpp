#include "platform/web/engine.h"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <utility>

#include "platform/foundation/late_library.h"
#include "platform/foundation/started_programs.h"

namespace platform::web {
namespace {

[[noreturn]] void cannot_load(const char* what) {
    std::fprintf(stderr, "cannot load the web engine (%s): %s\n", KOVA_WEBKIT_LIBRARY, what);
    std::abort();
}

// The engine's variable for its allocator: set to anything, it uses the
// system's.
constexpr char kSystemAllocator[] = "Malloc";
// Beside it, when this program set it: a process that starts itself again
// keeps the choice as its own, not as the user's.
constexpr char kChosenByUs[] = "KOVA_ENGINE_SYSTEM_ALLOCATOR";

// Whether this process set it (not the user), until it is taken back.
bool system_allocator_chosen_here = false;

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

void choose_system_allocator_for_this_process() {
    if (std::getenv(kSystemAllocator) && !std::getenv(kChosenByUs)) return;
    ::setenv(kSystemAllocator, "1", 1);
    ::setenv(kChosenByUs, "1", 1);
    system_allocator_chosen_here = true;
    // Another program built on the same engine would read it too.
    platform::keep_from_started_programs(kSystemAllocator);
    platform::keep_from_started_programs(kChosenByUs);
}

void keep_allocator_choice_from_engine_processes() {
    if (!std::exchange(system_allocator_chosen_here, false)) return;
    ::unsetenv(kSystemAllocator);
    ::unsetenv(kChosenByUs);
}

}  // namespace platform::web
