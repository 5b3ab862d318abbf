// The bridge through which the composer calls its editor page. Every call runs
// on a later turn of the main queue, so calls made in a row keep their order;
// a command first makes the editor the focused widget, then evaluates
// "vko_focus()", and only when that succeeded calls vko_command. Completions
// run only for calls that succeeded; failures are logged and handed to the
// delegate's error presentation. With the delegate gone (the composer closed)
// nothing is evaluated and nothing is logged.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "composer/editor/editor_command.h"
#include "platform/foundation/js_call.h"

#include "Core/error/errors.h"

// Where the editor's page stands: only a started page shows the message as
// it is and takes the user's keys.
enum class VKOEditorPageState { loading, ready, failed };

// What the user is told when the page could not start.
VKOError editor_page_failed_error();

// What the bridge needs of the editor web view.
class VKOEditorScriptHost {
  public:
    virtual ~VKOEditorScriptHost() = default;
    // Runs the script in the page's script world; `done` runs on the main
    // thread.
    virtual void evaluate(const std::string& script,
                          std::function<void(platform::script_answer)> done) = 0;
    virtual bool is_first_responder() const = 0;
    virtual void make_first_responder() = 0;
};

class VKOComposerMacEditorJavascriptManagerProtocol {
  public:
    virtual ~VKOComposerMacEditorJavascriptManagerProtocol() = default;
    // The editor web view; none once it is gone.
    virtual VKOEditorScriptHost* editor_script_host() = 0;
    // Shows the error as a sheet on the editor's window.
    virtual void present_error(const VKOError& error) = 0;
};

class VKOComposerMacEditorJavascriptManager
    : public std::enable_shared_from_this<VKOComposerMacEditorJavascriptManager> {
  public:
    using parameters = nlohmann::json;  // an object
    using result_completion =
        std::function<void(std::optional<nlohmann::json> result, std::optional<VKOError> error)>;
    using error_completion = std::function<void(std::optional<VKOError> error)>;

    explicit VKOComposerMacEditorJavascriptManager(
        std::weak_ptr<VKOComposerMacEditorJavascriptManagerProtocol> delegate);
    virtual ~VKOComposerMacEditorJavascriptManager() = default;

    std::weak_ptr<VKOComposerMacEditorJavascriptManagerProtocol> composer_js_editor_delegatex;

    // vko_initialize with the parameters; the completion gets the error of a
    // call that could not be built or failed, none on success.
    virtual void initialize_composer(const parameters& values, error_completion completion);
    // The script unchanged; the completion gets its result (none when
    // undefined).
    virtual void evaluate_javascript(const std::string& script, result_completion completion);
    virtual void execute_command(editor_command command, const parameters& values,
                                 result_completion completion);
    // vko_command at once: no focus change first.
    virtual void run_command(editor_command command, const parameters& values,
                             result_completion completion);
    void focus(editor_command command, const parameters& values, result_completion completion);
    void run_insert_html(const std::string& html, error_completion completion);
    void run_change_signature(const std::string& html, error_completion completion);
    // The page's own look for the desktop's light or dark appearance.
    void apply_appearance(bool dark);
    // "vko_focus()", then the image element of the composer's copy of a file;
    // `done` once the page has it (never when the page could not take it).
    void insert_inline_image(const std::filesystem::path& copy,
                             std::function<void()> done = nullptr);

  private:
    VKOEditorScriptHost* host() const;
};

// The editor's command entry: a style_with_css choice of font or size is
// stored ("pref_composer_font_name", "pref_composer_font_size") before the
// command goes to the bridge, so later composers start with it.
void run_editor_command(VKOComposerMacEditorJavascriptManager& bridge, editor_command command,
                        const nlohmann::json& values,
                        VKOComposerMacEditorJavascriptManager::result_completion completion);

// One img element of class "vko_inline_image" whose src is the copy's file
// name as one escaped path segment inside one quoted attribute: no file name
// can add an attribute or leave the composer folder.
std::string inline_image_html(const std::filesystem::path& copy);
