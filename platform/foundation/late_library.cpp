#include "platform/foundation/late_library.h"

#include <gmodule.h>

namespace platform {

// Through GModule rather than dlopen: GIO opens its modules on the main
// thread holding GModule's lock and then the loader's, while some of these
// libraries' constructors open a module themselves (the web client library's
// does), taking GModule's lock inside the loader's. Opened here, that lock is
// taken first (it is recursive), so both orders agree and neither thread can
// wait on the other for ever.
late_library::late_library(const char* path) {
    GModule* module = g_module_open(path, G_MODULE_BIND_LOCAL);
    if (!module) {
        failure_ = g_module_error();
        return;
    }
    g_module_make_resident(module);
    module_ = module;
}

void* late_library::symbol(const char* name) const {
    gpointer address = nullptr;
    if (!module_ || !g_module_symbol(static_cast<GModule*>(module_), name, &address))
        return nullptr;
    return address;
}

}  // namespace platform
