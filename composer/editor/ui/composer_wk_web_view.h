// The web view of the body editor (a composer's or the signature editor's).
// It is the shared web view set up for a page that holds mail: the editor
// script and the "cmsg" and "clog" handlers live in our isolated world only,
// page scripts never run, and every page has an origin of its own on our
// scheme ("kova://composer-<n>/") that serves only its composer folder, with
// the shared assets beside it under "kova://assets/".
//
// Beyond the page it tells the controller when it gains or loses the focus,
// takes dropped and pasted files (an image becomes an inline image, anything
// else an attachment; a TIFF is converted to a PNG in the Drops folder),
// carries the Format actions (bold, italic, bigger, smaller) while it has the
// focus (their keys are the page's, in turn with the letters), and shows a
// context menu of exactly one item, "Show Composer Render".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "composer/editor/editor_command.h"
#include "composer/editor/editor_javascript_manager.h"

namespace Gtk {
class Widget;
}

class VKOError;

// The controller behind the view (the editor web view controller).
class VKOComposerWKWebViewProtocol {
  public:
    virtual ~VKOComposerWKWebViewProtocol() = default;
    virtual void editor_focus_changed(bool focused) = 0;
    // The address of the copy to show inline, or none.
    virtual std::optional<std::filesystem::path> add_inline_image(
        const std::filesystem::path& file) = 0;
    virtual void add_attachment(const std::filesystem::path& file) = 0;
    virtual std::shared_ptr<VKOComposerMacEditorJavascriptManager> editor_javascript() = 0;
    virtual void present_error(const VKOError& error) = 0;
    // A message of our own world: the handler's name and its body.
    virtual void script_message(const std::string& name, const nlohmann::json& body) = 0;
    // A link the user followed; the page never leaves.
    virtual void link_clicked(const std::string& uri) = 0;
    // A Format action or its accelerator.
    virtual void format_command(editor_command command) = 0;
    // The page's web process ended under it (a crash): the page is gone.
    virtual void web_process_ended() = 0;
    // A load of the page ended: `ok` when it finished without error.
    virtual void page_loaded(bool ok) = 0;
    // Runs `then` once the page has taken `count` of the keys passed on to
    // it (or has stopped taking them for a while).
    virtual void when_keys_taken(std::uint64_t count, std::function<void()> then) = 0;
};

class VKOComposerWKWebView : public VKOEditorScriptHost {
  public:
    VKOComposerWKWebView();
    ~VKOComposerWKWebView() override;
    VKOComposerWKWebView(const VKOComposerWKWebView&) = delete;
    VKOComposerWKWebView& operator=(const VKOComposerWKWebView&) = delete;

    std::weak_ptr<VKOComposerWKWebViewProtocol> composer_wk_delegate;

    Gtk::Widget* widget();
    // This view's own host name on our scheme.
    const std::string& page_host() const;

    // Loads the page file: its folder is served as this view's origin, the
    // "Assets" folder beside that folder as "kova://assets/". Remote images
    // load only when `remote_images`.
    void load_page(const std::filesystem::path& page_file, bool remote_images);
    // The page has its caret: keys and clicks of the window held since the
    // page was asked for go on, in their order.
    void page_initialized();
    // The page will never take its caret: what the window holds goes on all
    // the same, so that the window's commands and fields answer again.
    void page_failed();
    // While the window asks a question (`question`, inside the window), its
    // keys and presses outside the question are refused, and what the
    // window holds for the page waits for the answer, to go on in its order
    // once the question is gone (nullptr).
    void set_question(Gtk::Widget* question);
    // Called with whether each load finished without error.
    void on_load_finished(std::function<void(bool)> handler);

    void evaluate(const std::string& script,
                  std::function<void(platform::script_answer)> done) override;
    bool is_first_responder() const override;
    // Key presses other than modifiers passed on to the engine since the page's
    // load began, and those the window still holds (which may yet go to
    // another field); the page counts the ones it has taken ("vko_keys()").
    std::uint64_t keys_passed_on() const;
    // Whether the window holds keys (not modifiers) until the page is ready.
    bool holds_keys() const;
    // Runs the window's `command` in its turn: at once when the window holds
    // nothing, else once what it holds has been handed on, and before what
    // comes after it. A send or a save so acts on a body holding the words
    // typed before it.
    void in_turn(std::function<void()> command);
    // As in_turn, and not before the page is ready (or known never to be):
    // what the command does in the page waits for a page that can take it.
    void in_turn_of_page(std::function<void()> command);
    // Runs `then` once everything the window held has been handed on in its
    // order (at once when nothing is held): what reads or ends the body
    // comes after what the user did before it. While a question is shown,
    // the held input waits for the answer, and `then` with it. When the
    // view goes first, `then` runs on a later turn of the main loop.
    void when_held_passed(std::function<void()> then);
    // Whether the window holds input that goes on once the page has taken
    // what came before it (none counts while a question waits for the
    // user).
    bool holds_input() const;
    void make_first_responder() override;

    // Files dropped or pasted, in order.
    void receive_files(const std::vector<std::filesystem::path>& files);
    // Image bytes that came without a file: saved as a PNG into Drops, then
    // handled as a dropped file.
    void receive_image(const std::string& png_bytes);
    void wk_handle_file_url(const std::filesystem::path& file);
    // A TIFF becomes a PNG in the Drops folder (never beside the user's file);
    // any other file, or a TIFF that cannot be converted, is answered as is.
    std::filesystem::path handle_file_url_internal(const std::filesystem::path& file);
    // Takes the clipboard's files, or its image when it holds image bytes
    // and no text, and answers true; false leaves the paste to the engine.
    bool paste_files();

    // The titles of the context menu the view shows.
    std::vector<std::string> context_menu_titles() const;
    // Logs the page's HTML at the verbose level.
    void wk_composer_show_render();

    // The folder for files that arrive without one of their own: "Drops" in
    // our private temporary folder, 0700; emptied at start and at quit
    // (VKOConfig::empty_drops).
    static std::filesystem::path drops_folder();

    // From this call on one started view is kept ready, taken by the next
    // editor made and replaced on an idle turn after. Views share one web
    // process, so a spare costs only a blank page; it makes sure that process
    // runs before the first composer opens (starting it takes up to seconds
    // on a busy machine), even when no reader's page has loaded yet.
    static void keep_one_started();
    // Whether a started view is waiting for the next editor.
    static bool has_started_view();
    // Lets the waiting view and its process go (at quit), and keeps none
    // from now on.
    static void release_started();

  private:
    struct impl;
    // A paste's or a drop's turn among what the user does (see impl).
    struct input_turn;
    using turn_ptr = std::shared_ptr<input_turn>;
    void receive_files(const std::vector<std::filesystem::path>& files, turn_ptr turn);
    void receive_image(const std::string& png_bytes, turn_ptr turn);
    void handle_file(const std::filesystem::path& file, turn_ptr turn);
    std::unique_ptr<impl> impl_;
};
