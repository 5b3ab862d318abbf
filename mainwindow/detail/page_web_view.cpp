#include "mainwindow/detail/page_web_view.h"

#include <glib.h>

#include "Core/error/errors.h"
#include "platform/dispatch/queue.h"

namespace {

VKOError invalid_parameter(const std::string& why) {
    return VKOError(std::string(error_domain<js_error>::name),
                    static_cast<int>(js_error::invalid_action), why);
}

}  // namespace

std::string VKOPageWebView::js_function_text(const std::string& function,
                                             const std::optional<nlohmann::json>& parameter) {
    if (!parameter) return function + "();";
    if (!parameter->is_object() && !parameter->is_array())
        throw invalid_parameter("the parameter of " + function + " is not an object or array");
    std::string json;
    try {
        json = parameter->dump();
    } catch (const nlohmann::json::exception& e) {
        throw invalid_parameter(e.what());
    }
    std::unique_ptr<gchar, decltype(&g_free)> encoded(
        g_base64_encode(reinterpret_cast<const guchar*>(json.data()), json.size()), g_free);
    return function + "('" + encoded.get() + "')";
}

void VKOPageWebView::call_js_function(const std::string& function,
                                      const std::optional<nlohmann::json>& parameter,
                                      js_completion completion) {
    auto text = js_function_text(function, parameter);
    platform::main_queue().async(
        [view = shared_from_this(), text = std::move(text), completion = std::move(completion)] {
            view->evaluate(text, [completion](VKOScriptAnswer answer) {
                if (completion) completion(std::move(answer.value), std::move(answer.error));
            });
        });
}
