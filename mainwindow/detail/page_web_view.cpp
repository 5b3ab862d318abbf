/*
 * Turns a page function and its parameter into script text and has the web view evaluate it on the
 * main queue. The text is built on the caller's thread, so a parameter that cannot be encoded
 * throws there, before anything is queued.
 */
#include "mainwindow/detail/page_web_view.h"

#include "Core/error/errors.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/js_call.h"

namespace {

VKOError invalid_parameter(const std::string& why) {
    return VKOError(std::string(error_domain<js_error>::name),
                    static_cast<int>(js_error::invalid_action), why);
}

}  // namespace

std::string VKOPageWebView::js_function_text(const std::string& function,
                                             const std::optional<nlohmann::json>& parameter) {
    try {
        return platform::encoded_js_call(function, parameter);
    } catch (const std::invalid_argument& e) {
        // Keeps the encoder's message but changes the type, so callers meet a VKOError in the
        // js_error domain.
        throw invalid_parameter(e.what());
    }
}

void VKOPageWebView::call_js_function(const std::string& function,
                                      const std::optional<nlohmann::json>& parameter,
                                      js_completion completion) {
    auto text = js_function_text(function, parameter);
    // The block owns the view until it has run, so the view must itself be held by a shared_ptr.
    platform::main_queue().async(
        [view = shared_from_this(), text = std::move(text), completion = std::move(completion)] {
            view->evaluate(text, [completion](VKOScriptAnswer answer) {
                if (completion) completion(std::move(answer.value), std::move(answer.error));
            });
        });
}
