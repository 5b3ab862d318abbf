// What the detail pane needs of the web view that shows its page: script
// evaluation in the isolated world of our own scripts, and the one way native
// code calls a page function with values, call_js_function.
//
// call_js_function passes its parameter as the standard Base64 of the compact
// JSON, between single quotes: Base64 holds no quote, backslash or line break,
// so nothing a value holds can end the string or reach the script's source.
// The evaluation runs on a later main-loop turn, even from the main thread, so
// calls made one after another run in order once the current turn is over.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/foundation/js_call.h"

using VKOScriptAnswer = platform::script_answer;

class VKOPageWebView : public std::enable_shared_from_this<VKOPageWebView> {
  public:
    using js_completion =
        std::function<void(std::optional<nlohmann::json> result, std::optional<std::string> error)>;

    virtual ~VKOPageWebView() = default;

    // Runs the script in the isolated world; `done` runs on the main thread.
    virtual void evaluate(const std::string& script, std::function<void(VKOScriptAnswer)> done) = 0;

    // Schedules `function`(parameter) on the main queue and returns at once;
    // `completion` gets what the evaluation answered. Throws a js_error, with
    // nothing scheduled, when the parameter is not an object or an array or
    // cannot be written as JSON. Any thread.
    void call_js_function(const std::string& function,
                          const std::optional<nlohmann::json>& parameter, js_completion completion);

    // "f();" without a parameter, else "f('<base64 of the JSON>')".
    static std::string js_function_text(const std::string& function,
                                        const std::optional<nlohmann::json>& parameter);
};
