// The editor web view controller: owns the editor web view and its bridge,
// starts the page when it reports ready, keeps the composer message's HTML in
// step with the page, hands selection reports and focus to the editor pane,
// sends followed links to the desktop (http and https to the browser, mailto
// to a new composer; any other scheme is refused and the page stays) and
// shows the bridge's errors. In the editable body a plain click places the
// caret; Ctrl+click follows the link (the page's "composer_link_clicked").
//
// The page coalesces its change reports (one a frame); the controller reads
// the HTML at most five times a second while the user types, one read at a
// time (see VKOHtmlReadPacer). flush_html reads
// it once more, once the page has taken every key the view passed on (the
// engine holds keys back while the page is busy, and a read would overtake
// them), so a send, close or save right after typing keeps the last
// keystroke.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "composer/editor/editor_javascript_manager.h"
#include "composer/editor/html_read_pacer.h"
#include "composer/editor/ui/composer_base_view_controller.h"
#include "composer/editor/ui/composer_wk_web_view.h"
#include "store/model/enums.h"

class VKOAccount;

class VKOComposerEditorWebViewControllerProtocol {
  public:
    virtual ~VKOComposerEditorWebViewControllerProtocol() = default;
    virtual void editor_selection_changed(const nlohmann::json& state) = 0;
    virtual void editor_focus_changed(bool focused) = 0;
    virtual std::optional<std::filesystem::path> add_inline_image(
        const std::filesystem::path& file) = 0;
    virtual void add_attachment(const std::filesystem::path& file) = 0;
};

// What the controller reaches outside itself; what a caller leaves empty is
// the application's own.
struct VKOEditorServices {
    std::function<bool(const std::string& url)> open_url;
    // A new composer for a mailto link, with the fields it fills.
    std::function<void(const std::string& link)> compose_to;
    std::function<void(const VKOError& error)> present_error;
};

// Whether the composer opens with the keyboard in the body rather than in
// the To row: the message already has a To recipient. The page then puts
// its caret into the body at once, so keys typed before any click land.
bool body_takes_focus(const VKOComposerMessageProtocol& message);

class VKOComposerEditorWebViewController
    : public VKOComposerBaseViewController,
      public VKOComposerMacEditorJavascriptManagerProtocol,
      public VKOComposerWKWebViewProtocol,
      public std::enable_shared_from_this<VKOComposerEditorWebViewController> {
  public:
    explicit VKOComposerEditorWebViewController(VKOEditorServices services = {});
    ~VKOComposerEditorWebViewController() override;

    std::weak_ptr<VKOComposerEditorWebViewControllerProtocol> compose_editor_web_delegatex;

    VKOComposerWKWebView& composer_wk_web_view();
    std::shared_ptr<VKOComposerMacEditorJavascriptManager> editor_javascript() override;

    void setup_interface() override;
    void update_appearance() override;
    // A 1-point light grey border around a signature's editor.
    void update_border();

    // Writes the message's page and loads it; false (logged "cannot load
    // html ") when the page cannot be written.
    bool load_editor_page();
    // Ready once the loaded page has started with the message's body; failed
    // when it could not (then the body shown, if any, is not the message's
    // and no key reaches it).
    VKOEditorPageState page_state() const { return page_state_; }
    // Called when the page could not start; without it the error goes to
    // the error presentation.
    std::function<void()> on_page_failed;

    // The toolbar's command entry: a style_with_css choice of font or size is
    // remembered for later composers before the page gets the command.
    void run_editor_command(editor_command command, const nlohmann::json& values,
                            VKOComposerMacEditorJavascriptManager::result_completion completion);
    void change_sender_signature(const std::shared_ptr<VKOAccount>& account,
                                 std::function<void(std::optional<VKOError>)> completion);
    // The keyboard goes to the body: the view takes the focus and the page
    // puts its caret where the user left it, else at the body's start.
    void take_keyboard();
    // Keys were passed to the page, or are held for it, since it was loaded.
    bool keys_typed() const { return web_view_ && web_view_->keys_passed_on() > 0; }
    // Reads the page's HTML once the page has taken the keys typed so far
    // (or stopped taking them for a while) and stores it (marking the
    // message modified when it changed); `done` runs afterwards, also when
    // the page could not be read.
    void flush_html(std::function<void()> done);

    // VKOComposerMacEditorJavascriptManagerProtocol
    VKOEditorScriptHost* editor_script_host() override;
    void present_error(const VKOError& error) override;

    // VKOComposerWKWebViewProtocol
    void editor_focus_changed(bool focused) override;
    std::optional<std::filesystem::path> add_inline_image(
        const std::filesystem::path& file) override;
    void add_attachment(const std::filesystem::path& file) override;
    void script_message(const std::string& name, const nlohmann::json& body) override;
    void link_clicked(const std::string& uri) override;
    void web_process_ended() override;
    void page_loaded(bool ok) override;
    void format_command(editor_command command) override;
    void when_keys_taken(std::uint64_t count, std::function<void()> then) override;

    std::string description() const override { return "VKOComposerEditorWebViewController"; }

  private:
    void initialize_editor();
    void page_failed();
    // Every read of the page's HTML goes through here, paced.
    VKOHtmlReadPacer& reads();
    // `as_loaded`: the page's first serialisation of the body it loaded,
    // stored without counting as a change unless the user has edited the
    // body since.
    void read_html(std::function<void()> done, bool as_loaded);
    // Polls the page's count of keys until it has `count` (all the view
    // passed on, when none is given), then runs `then`; gives up waiting
    // once the count stops moving, and logs `what` then.
    void after_keys(std::optional<std::uint64_t> count, std::uint64_t seen,
                    std::chrono::steady_clock::time_point progress, const char* what,
                    std::function<void()> then);
    // Reads the body once the page has every key passed on to it.
    void read_after_keys(std::function<void()> done);
    void store_changed_html(std::string html);
    // Applies the page's answer to "vko_html_update"; false when it does not
    // fit the pieces kept here. `edited` gets whether the user has edited
    // the body since the page loaded it.
    bool apply_html_update(std::string_view text, bool& edited);

    VKOEditorServices services_;
    std::unique_ptr<VKOComposerWKWebView> web_view_;
    std::shared_ptr<VKOComposerMacEditorJavascriptManager> bridge_;
    std::unique_ptr<VKOHtmlReadPacer> reads_;
    // The next read is the one at load.
    bool loaded_read_ = false;
    // The read at load waits for the keys held while the page loaded: the
    // page's changes meanwhile are read by it, not on their own.
    bool loaded_read_waits_ = false;
    VKOEditorPageState page_state_ = VKOEditorPageState::loading;
    // The body as the page last sent it: a read brings only what changed.
    std::uint64_t page_version_ = 0;
    std::vector<std::string> page_pieces_;
};
