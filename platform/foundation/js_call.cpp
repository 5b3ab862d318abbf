/*
 * Builds the script text of a function call, turning a parameter it cannot send into
 * std::invalid_argument before any text is returned.
 */
#include "platform/foundation/js_call.h"

#include <glib.h>

#include <memory>

namespace platform {

std::string encoded_js_call(const std::string& function,
                            const std::optional<nlohmann::json>& parameter) {
    if (!parameter) return function + "();";
    if (!parameter->is_object() && !parameter->is_array())
        throw std::invalid_argument("the parameter of " + function + " is not an object or array");
    std::string json;
    try {
        json = parameter->dump();
    } catch (const nlohmann::json::exception& e) {
        throw std::invalid_argument(e.what());
    }
    std::unique_ptr<gchar, decltype(&g_free)> encoded(
        g_base64_encode(reinterpret_cast<const guchar*>(json.data()), json.size()), g_free);
    // An empty object dumps as {} and encodes to e30=, so a function f gives f('e30=').
    return function + "('" + encoded.get() + "')";
}

}  // namespace platform
