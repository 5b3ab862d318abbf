// The web view of the detail pane. The protocol is what the pane drives (a
// test drives a fake through it); VKODetailWKWebView is the real one: the
// shared web view set up for the thread page, with the page script and the
// "msg" and "log" handlers in the isolated world, pages read through our
// scheme from the render folder only, WebKit's navigating and downloading
// context-menu items removed, and the pane's own menus popped up at the
// pointer.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mainwindow/detail/page_web_view.h"
#include "platform/layer/menu.h"

namespace Gtk {
class Widget;
}

class VKODetailWebViewProtocol : public VKOPageWebView {
  public:
    // Set when the pool hands the view out; never set back.
    bool in_use = false;

    // A script message of our own world: the handler's name and the body.
    std::function<void(const std::string& name, const nlohmann::json& body)> on_message;
    // A link the user followed; the view never leaves its page by itself.
    std::function<void(const std::string& uri)> on_link;
    // A new document replaced the shown one: the page file when it is the one
    // load_page asked for last, none for anything else.
    std::function<void(const std::optional<std::filesystem::path>& page)> on_page_committed;
    // The last load ended, without error or not.
    std::function<void(bool ok)> on_load_finished;
    // The user pressed a pointer button at this point of the page (the
    // page's own coordinates), wherever it landed, a mail's frame included.
    std::function<void(double x, double y)> on_press;

    // Loads a page file of the render folder; the page loads remote images,
    // styles and fonts only when `remote_images`.
    virtual void load_page(const std::filesystem::path& page, bool remote_images) = 0;
    // Pops the menu up at the pointer (else the view's top centre); false
    // when the view is in no window.
    virtual bool popup_menu(const platform::menu& menu) = 0;
    // Light mode paints a white page background, dark mode none of its own.
    virtual void style(bool dark) = 0;
    // The widget to put in the pane; none for a view without one.
    virtual Gtk::Widget* widget() = 0;

    // Diagnostic dumps into `folder`: the page's markup without its script
    // elements ("kova_render.html") or one message's content
    // ("kova_content.html"), never replacing a file (a numbered name is
    // taken instead), then revealed. Nothing without a folder or when the page
    // gives no text.
    void wk_show_render(const std::optional<std::filesystem::path>& folder,
                        std::function<void(const std::filesystem::path&)> reveal);
    void wk_show_message_content(const std::string& zguid,
                                 const std::optional<std::filesystem::path>& folder,
                                 std::function<void(const std::filesystem::path&)> reveal);
    // The text of one message as its document shows it, whole, saved as a
    // text file ("message.txt", or a numbered name) into `folder` and
    // revealed: the way to read a mail too long for the page.
    void wk_save_message_text(const std::string& zguid,
                              const std::optional<std::filesystem::path>& folder,
                              std::function<void(const std::filesystem::path&)> reveal);

    // The page's markup as it is saved: script elements and the bridge's
    // posts removed, so the file opens without the program.
    static std::string render_dump_text(std::string html);

  private:
    void save_message_content(const std::string& zguid,
                              const std::optional<std::filesystem::path>& folder,
                              const std::string& name, bool as_text,
                              std::function<void(const std::filesystem::path&)> reveal);
};

// The items WebKit's context menu keeps: everything but opening, downloading
// and copying the address of links, images and media, and back, forward,
// stop, reload and inspect. Copying text stays.
bool keeps_context_menu_action(int stock_action);

class VKODetailWKWebView final : public VKODetailWebViewProtocol {
  public:
    // `page_script` runs in the isolated world of every page.
    VKODetailWKWebView(std::filesystem::path render_folder, std::string page_script);
    ~VKODetailWKWebView() override;

    void evaluate(const std::string& script, std::function<void(VKOScriptAnswer)> done) override;
    void load_page(const std::filesystem::path& page, bool remote_images) override;
    bool popup_menu(const platform::menu& menu) override;
    void style(bool dark) override;
    Gtk::Widget* widget() override;
    // The whole page as a PNG; `done` gets an empty string or the error.
    void snapshot_to_png(const std::filesystem::path& file, std::function<void(std::string)> done);

  private:
    struct impl;
    std::unique_ptr<impl> impl_;
};
