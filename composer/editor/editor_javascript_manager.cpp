/*
 * Turns editor actions into script calls for the page and carries the answers back to C++. A
 * command travels from execute_command through focus to run_command, while plain scripts go
 * straight to evaluate_javascript. The steps share one weak delegate, which is locked again after
 * each wait, so a composer that has closed ends the chain without a callback. The command steps
 * also hold the bridge weakly through weak_from_this, so they run only while a shared_ptr owns it.
 */
#include "composer/editor/editor_javascript_manager.h"

#include <glib.h>

#include "Core/error/errors.h"
#include "Core/logging/log.h"
#include "Core/preferences/preference_data.h"
#include "composer/drafts/composer_message_utility.h"
#include "content/html_manager.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/localization.h"
#include "platform/html/html_sanitizer.h"

namespace {

using delegate_ref = std::weak_ptr<VKOComposerMacEditorJavascriptManagerProtocol>;

// The pointer is borrowed: the lock taken here ends on return, so callers fetch the view just
// before using it and don't keep it across a queued block.
VKOEditorScriptHost* host_of(const delegate_ref& delegate) {
    auto strong = delegate.lock();
    return strong ? strong->editor_script_host() : nullptr;
}

}  // namespace

// Built from domain and code by hand so that it can carry its own localized text; it shares both
// with the script failures reported below.
VKOError editor_page_failed_error() {
    return VKOError(std::string(error_domain<js_error>::name),
                    static_cast<int>(js_error::invalid_action),
                    platform::localized("The message body cannot be edited: the editor did not "
                                        "start. Your draft is kept as it was last saved."));
}

VKOComposerMacEditorJavascriptManager::VKOComposerMacEditorJavascriptManager(
    std::weak_ptr<VKOComposerMacEditorJavascriptManagerProtocol> delegate)
    : composer_js_editor_delegatex(std::move(delegate)) {}

VKOEditorScriptHost* VKOComposerMacEditorJavascriptManager::host() const {
    return host_of(composer_js_editor_delegatex);
}

// Unlike evaluate_javascript, this hands a script error to the completion, so the caller can learn
// that the page did not start.
void VKOComposerMacEditorJavascriptManager::initialize_composer(const parameters& values,
                                                                error_completion completion) {
    // The block captures the delegate and not this, so it can still run after the bridge is gone.
    platform::main_queue().async(
        [delegate = composer_js_editor_delegatex, values, completion = std::move(completion)] {
            auto* view = host_of(delegate);
            // With no view the completion is dropped, so a caller can't count on being called in
            // every case.
            if (!view) return;
            std::string script;
            try {
                script = platform::encoded_js_call("vko_initialize", values);
            } catch (const std::invalid_argument& e) {
                // Values that can't be encoded end here: the completion gets the exception's text
                // and no script is sent.
                log_error(std::string("initialize_composer ") + e.what());
                if (completion)
                    completion(VKOError(std::string(error_domain<js_error>::name),
                                        static_cast<int>(js_error::invalid_action), e.what()));
                return;
            }
            view->evaluate(script, [completion](platform::script_answer answer) {
                if (!completion) return;
                if (answer.error)
                    completion(VKOError(std::string(error_domain<js_error>::name),
                                        static_cast<int>(js_error::invalid_action), *answer.error));
                else
                    completion(std::nullopt);
            });
        });
}

// The completion runs only after a script that succeeded, and its error argument is then empty. A
// failure is logged and goes no further, which also stops whatever the caller chained onto the
// answer.
void VKOComposerMacEditorJavascriptManager::evaluate_javascript(const std::string& script,
                                                                result_completion completion) {
    platform::main_queue().async(
        [delegate = composer_js_editor_delegatex, script, completion = std::move(completion)] {
            auto* view = host_of(delegate);
            if (!view) return;
            view->evaluate(script, [delegate, script, completion](platform::script_answer answer) {
                // The answer arrives later, when the composer may have closed, so the delegate is
                // tested a second time.
                if (delegate.expired()) return;
                if (answer.error) {
                    log_error("evaluateJavaScript " + script + " error " + *answer.error);
                    return;
                }
                if (completion) completion(std::move(answer.value), std::nullopt);
            });
        });
}

// Entry point for commands. The native view takes keyboard focus first, at once and on the
// caller's thread; the page's own focus and the command follow from the main queue.
void VKOComposerMacEditorJavascriptManager::execute_command(editor_command command,
                                                            const parameters& values,
                                                            result_completion completion) {
    if (auto* view = host(); view && !view->is_first_responder()) view->make_first_responder();
    platform::main_queue().async(
        [self = weak_from_this(), command, values, completion = std::move(completion)] {
            if (auto bridge = self.lock()) bridge->focus(command, values, completion);
        });
}

// The command is sent from the answer to vko_focus, so the page has finished focusing before the
// command acts. If that script fails, the command is not sent.
void VKOComposerMacEditorJavascriptManager::focus(editor_command command, const parameters& values,
                                                  result_completion completion) {
    evaluate_javascript("vko_focus()", [self = weak_from_this(), command, values, completion](
                                           std::optional<nlohmann::json>, std::optional<VKOError>) {
        if (auto bridge = self.lock()) bridge->run_command(command, values, completion);
    });
}

void VKOComposerMacEditorJavascriptManager::run_command(editor_command command,
                                                        const parameters& values,
                                                        result_completion completion) {
    // Values that are not an object, such as null, become an empty one, because the name is added
    // as a key: bold with null sends {"command": "bold"}. A "command" key supplied by the caller
    // is overwritten.
    nlohmann::json arguments = values.is_object() ? values : nlohmann::json::object();
    arguments["command"] = std::string(raw_value(command));
    // The strong reference lasts to the end of the method, so the delegate can still present an
    // encoding error.
    auto delegate = composer_js_editor_delegatex.lock();
    if (!delegate) return;
    auto* view = delegate->editor_script_host();
    if (!view) return;
    std::string script;
    try {
        script = platform::encoded_js_call("vko_command", arguments);
    } catch (const std::invalid_argument& e) {
        log_error(std::string("cannot execute command ") + e.what());
        delegate->present_error(VKOError(std::string(error_domain<js_error>::name),
                                         static_cast<int>(js_error::invalid_action), e.what()));
        return;
    }
    // The parameters as they are logged: the text of a failure names them.
    const std::string printed =
        values.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The callback holds the delegate weakly, so a pending script does not keep it alive.
    view->evaluate(script, [weak = composer_js_editor_delegatex, printed,
                            completion](platform::script_answer answer) {
        auto delegate = weak.lock();
        if (!delegate) return;
        if (answer.error) {
            log_error("cannot evaluateJavaScriptEncoded " + printed + " " + *answer.error);
            delegate->present_error(VKOError(data_error::generic_error));
            return;
        }
        // A script can succeed and still report a failure in its answer. An object whose "error"
        // is a string counts as one and skips the completion; {"error": null}, a number or no
        // value at all passes as success.
        if (answer.value && answer.value->is_object()) {
            auto error = answer.value->find("error");
            if (error != answer.value->end() && error->is_string()) {
                log_error("internal evaluateJavaScriptEncoded " + printed + " -> " +
                          error->get<std::string>());
                delegate->present_error(VKOError(js_error::invalid_action));
                return;
            }
        }
        // The completion gets its own turn on the main queue, after this callback has returned,
        // and the delegate is tested once more because it may go in between.
        platform::main_queue().async([weak, completion, value = std::move(answer.value)] {
            if (weak.expired() || !completion) return;
            completion(value, std::nullopt);
        });
    });
}

// The completion signals success only. A failed command is presented through the delegate by
// run_command, and the completion is then not called.
void VKOComposerMacEditorJavascriptManager::run_insert_html(const std::string& html,
                                                            error_completion completion) {
    execute_command(editor_command::insert_html, {{"html", html}},
                    [completion](std::optional<nlohmann::json>, std::optional<VKOError>) {
                        if (completion) completion(std::nullopt);
                    });
}

// Same contract as run_insert_html: called with no error on success, otherwise not called.
void VKOComposerMacEditorJavascriptManager::run_change_signature(const std::string& html,
                                                                 error_completion completion) {
    execute_command(editor_command::change_signature, {{"html", html}},
                    [completion](std::optional<nlohmann::json>, std::optional<VKOError>) {
                        if (completion) completion(std::nullopt);
                    });
}

// Styling choices are stored as preferences before the command is sent, so they persist whatever
// the page answers. Other commands pass straight through.
void run_editor_command(VKOComposerMacEditorJavascriptManager& bridge, editor_command command,
                        const nlohmann::json& values,
                        VKOComposerMacEditorJavascriptManager::result_completion completion) {
    if (command == editor_command::style_with_css && values.is_object() && !values.empty()) {
        auto& preferences = VKOPreferenceData::shared();
        for (const auto& [key, pref] :
             {std::pair{"font", "pref_composer_font_name"}, {"size", "pref_composer_font_size"}}) {
            auto value = values.find(key);
            // A missing key leaves its preference as it was: {"size": 14} stores 14 and does not
            // touch the font name.
            if (value == values.end()) continue;
            // Strings and whole numbers keep their type in the store; another kind, such as 14.5
            // or true, is not stored but still goes to the page.
            if (value->is_string())
                preferences.set(pref, value->get<std::string>());
            else if (value->is_number_integer())
                preferences.set(pref, value->get<std::int64_t>());
        }
    }
    bridge.execute_command(command, values, std::move(completion));
}

// With dark off, css stays empty and is sent all the same, so the page hears of both switches.
void VKOComposerMacEditorJavascriptManager::apply_appearance(bool dark) {
    std::string css;
    try {
        auto& html = VKOHtmlManager::shared();
        if (dark)
            css = html.load_resource(
                std::string(VKOHtmlManager::template_name(body_template::composer_mac)) +
                "Dark.css");
    } catch (const std::exception& e) {
        // When the style sheet can't be loaded no script is sent, and the page keeps its present
        // look.
        log_error(std::string("apply_appearance ") + e.what());
        return;
    }
    evaluate_javascript(platform::encoded_js_call("vko_appearance", nlohmann::json{{"css", css}}),
                        nullptr);
}

// The markup is built before anything is queued. The insertion waits for the focus script's
// answer, and done runs only once the insertion has succeeded.
void VKOComposerMacEditorJavascriptManager::insert_inline_image(const std::filesystem::path& copy,
                                                                std::function<void()> done) {
    evaluate_javascript("vko_focus()", [self = weak_from_this(), html = inline_image_html(copy),
                                        done = std::move(done)](auto, auto) {
        if (auto bridge = self.lock())
            bridge->run_insert_html(html, [done](std::optional<VKOError>) {
                if (done) done();
            });
    });
}

// Only the file name of the copy is used, so /a/b/pic.png gives pic.png, and copy_address makes
// the address from it. Escaping comes last because the result lands inside a quoted attribute.
std::string inline_image_html(const std::filesystem::path& copy) {
    return "<img class=\"vko_inline_image\" src=\"" +
           platform::html::escape_html(
               VKOComposerProxyMessageUtility::copy_address(copy.filename().string())) +
           "\">";
}
