#include "mainwindow/detail/detail_web_view.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtkmm.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "Core/logging/log.h"
#include "Core/utilities/file_utilities.h"
#include "mainwindow/detail/detail_page_ids.h"
#include "platform/ui/menu_bridge.h"
#include "platform/web/engine.h"
#include "platform/web/web_view.h"

namespace fs = std::filesystem;

namespace {

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
}

std::string ascii_lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Writes a new file under the name, or under a numbered name when one is
// taken; never through a link, never over a file.
std::optional<fs::path> write_new_file(const fs::path& folder, const std::string& name,
                                       const std::string& text, std::string& error) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Created in one step under its final name: the whole file-name limit.
        const auto free = unique_file_path(folder, name, max_path_component_bytes);
        if (!free) break;
        const fs::path& target = *free;
        const int fd =
            ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            error = std::error_code(errno, std::generic_category()).message();
            return std::nullopt;
        }
        const char* p = text.data();
        std::size_t left = text.size();
        while (left > 0) {
            const auto n = ::write(fd, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = std::error_code(errno, std::generic_category()).message();
                ::close(fd);
                ::unlink(target.c_str());
                return std::nullopt;
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        if (::close(fd) != 0) {
            error = std::error_code(errno, std::generic_category()).message();
            return std::nullopt;
        }
        return target;
    }
    error = "no free name";
    return std::nullopt;
}

void dump(const std::optional<fs::path>& folder, const std::string& name, const std::string& text,
          const std::string& log_prefix,
          const std::function<void(const std::filesystem::path&)>& reveal) {
    std::string error;
    auto written = write_new_file(*folder, name, text, error);
    if (!written) {
        log_error(log_prefix + error);
        return;
    }
    if (reveal) reveal(*written);
}

}  // namespace

std::string VKODetailWebViewProtocol::render_dump_text(std::string html) {
    replace_all(html, "window.webkit.messageHandlers.log.postMessage({log:log});",
                "console.log(log)");
    replace_all(html, "window.webkit.messageHandlers.log.postMessage({err:log});",
                "console.log(log)");
    replace_all(html, "window.webkit.messageHandlers.msg.postMessage(obj);", "");
    // Script elements go whole, whatever their case or attributes; an
    // unclosed one takes the rest of the text with it.
    std::string lower = ascii_lower(html);
    std::string out;
    std::size_t at = 0;
    while (true) {
        const auto open = lower.find("<script", at);
        if (open == std::string::npos) break;
        out.append(html, at, open - at);
        const auto close = lower.find("</script", open);
        if (close == std::string::npos) return out;
        const auto end = lower.find('>', close);
        if (end == std::string::npos) return out;
        at = end + 1;
    }
    out.append(html, at, std::string::npos);
    return out;
}

void VKODetailWebViewProtocol::wk_show_render(const std::optional<fs::path>& folder,
                                              std::function<void(const fs::path&)> reveal) {
    if (!folder) return;
    evaluate("document.documentElement.outerHTML.toString()",
             [folder, reveal](VKOScriptAnswer answer) {
                 if (!answer.value || !answer.value->is_string()) return;
                 dump(folder, "kova_render.html",
                      render_dump_text(answer.value->get<std::string>()), "wk_show_render", reveal);
             });
}

void VKODetailWebViewProtocol::save_message_content(const std::string& zguid,
                                                    const std::optional<fs::path>& folder,
                                                    const std::string& name, bool as_text,
                                                    std::function<void(const fs::path&)> reveal) {
    if (!folder) return;
    // The identifier goes in as a JSON string, so no character of it can end
    // the literal.
    evaluate("vko_message_content(" +
                 nlohmann::json(detail_page::page_form(zguid)).dump(-1, ' ', true) + ")",
             [folder, name, as_text, reveal](VKOScriptAnswer answer) {
                 if (!answer.value || !answer.value->is_string()) return;
                 auto text = answer.value->get<std::string>();
                 dump(folder, name, as_text ? text : render_dump_text(std::move(text)),
                      "save_message_content ", reveal);
             });
}

void VKODetailWebViewProtocol::wk_show_message_content(
    const std::string& zguid, const std::optional<fs::path>& folder,
    std::function<void(const fs::path&)> reveal) {
    save_message_content(zguid, folder, "kova_content.html", false, std::move(reveal));
}

void VKODetailWebViewProtocol::wk_save_message_text(const std::string& zguid,
                                                    const std::optional<fs::path>& folder,
                                                    std::function<void(const fs::path&)> reveal) {
    save_message_content(zguid, folder, "message.txt", true, std::move(reveal));
}

bool keeps_context_menu_action(int stock_action) {
    static const std::set<int> removed = {
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK,
        WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK,
        WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_GO_BACK,
        WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
        WEBKIT_CONTEXT_MENU_ACTION_STOP,
        WEBKIT_CONTEXT_MENU_ACTION_RELOAD,
        WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_COPY_VIDEO_LINK_TO_CLIPBOARD,
        WEBKIT_CONTEXT_MENU_ACTION_COPY_AUDIO_LINK_TO_CLIPBOARD,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK,
    };
    return !removed.contains(stock_action);
}

struct VKODetailWKWebView::impl {
    fs::path render_folder;
    platform::web::WebView web;
    Gtk::Widget* widget = nullptr;
    std::optional<platform::point> pointer;
    Glib::RefPtr<Gtk::EventControllerMotion> motion;
    Glib::RefPtr<Gtk::GestureClick> press;
    Glib::RefPtr<Gtk::EventControllerKey> keys;
    std::string requested_uri;
    fs::path requested_page;

    impl(fs::path folder, std::string script)
        : render_folder(std::move(folder)),
          web({.folders = {{"render", render_folder}},
               .allow_remote_content = false,
               .remote_content_per_page = true,
               .user_scripts = {std::move(script)},
               .message_handlers = {"msg", "log"},
               .frames = true}) {
        widget = Glib::wrap(web.widget());
        widget->set_hexpand(true);
        widget->set_vexpand(true);
        motion = Gtk::EventControllerMotion::create();
        motion->signal_motion().connect([this](double x, double y) {
            pointer = platform::point{x, y};
        });
        motion->signal_leave().connect([this] { pointer.reset(); });
        widget->add_controller(motion);
        // Every press, seen before the engine takes it and left to it: a
        // mail's frame runs no script that could tell the page itself. The
        // view is never zoomed, so its points are the page's.
        press = Gtk::GestureClick::create();
        press->set_button(0);
        press->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
        widget->add_controller(press);
        // Control+End and Control+Home take the page to its end and its
        // start, as End and Home do; the engine reads them as caret moves,
        // which a page that cannot be edited ignores. The mails' frames are
        // as tall as their mails, so the page is what scrolls.
        keys = Gtk::EventControllerKey::create();
        keys->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
        keys->signal_key_pressed().connect(
            [this](guint keyval, guint, Gdk::ModifierType state) {
                const auto modifiers =
                    state & (Gdk::ModifierType::SHIFT_MASK | Gdk::ModifierType::CONTROL_MASK |
                             Gdk::ModifierType::ALT_MASK);
                if (modifiers != Gdk::ModifierType::CONTROL_MASK) return false;
                const bool end = keyval == GDK_KEY_End || keyval == GDK_KEY_KP_End;
                if (!end && keyval != GDK_KEY_Home && keyval != GDK_KEY_KP_Home) return false;
                web.evaluate(end ? "window.scrollTo(window.scrollX,"
                                   " document.scrollingElement.scrollHeight)"
                                 : "window.scrollTo(window.scrollX, 0)",
                             [](platform::web::ScriptResult) {});
                return true;
            },
            false);
        widget->add_controller(keys);
        // The Edit menu's Copy and Select All reach the page through the
        // focus, as a text widget's own commands: the engine copies what is
        // selected in the frame the user last clicked, a mail's included.
        auto clipboard = Gio::SimpleActionGroup::create();
        clipboard->add_action("copy",
                              [this] { web.execute_editing_command(WEBKIT_EDITING_COMMAND_COPY); });
        widget->insert_action_group("clipboard", clipboard);
        auto selection = Gio::SimpleActionGroup::create();
        selection->add_action("select-all", [this] {
            web.execute_editing_command(WEBKIT_EDITING_COMMAND_SELECT_ALL);
        });
        widget->insert_action_group("selection", selection);
    }
    // The engine's widget can outlive the view: a window that is destroyed
    // after it unmaps the widget, which tells its controllers the pointer
    // left. Nothing the widget does from now on reaches the view.
    ~impl() {
        widget->remove_controller(motion);
        widget->remove_controller(press);
        widget->remove_controller(keys);
        widget->insert_action_group("clipboard", {});
        widget->insert_action_group("selection", {});
    }
};

VKODetailWKWebView::VKODetailWKWebView(fs::path render_folder, std::string page_script)
    : impl_(std::make_unique<impl>(std::move(render_folder), std::move(page_script))) {
    impl_->web.filter_context_menu(keeps_context_menu_action);
    impl_->web.on_message([this](const std::string& name, const nlohmann::json& body) {
        if (on_message) on_message(name, body);
    });
    impl_->web.on_link([this](const std::string& uri) {
        if (on_link) on_link(uri);
    });
    impl_->web.on_load_committed([this](const std::string& uri) {
        if (!on_page_committed) return;
        on_page_committed(uri == impl_->requested_uri
                              ? std::optional<fs::path>(impl_->requested_page)
                              : std::nullopt);
    });
    impl_->web.on_load_finished([this](bool ok) {
        if (on_load_finished) on_load_finished(ok);
    });
    impl_->press->signal_pressed().connect([this](int, double x, double y) {
        if (on_press) on_press(x, y);
    });
}

VKODetailWKWebView::~VKODetailWKWebView() = default;

void VKODetailWKWebView::evaluate(const std::string& script,
                                  std::function<void(VKOScriptAnswer)> done) {
    impl_->web.evaluate(script, [done = std::move(done)](platform::web::ScriptResult result) {
        VKOScriptAnswer answer;
        if (!result.ok)
            answer.error = result.error;
        else if (!result.value.is_null() && !result.value.is_discarded())
            answer.value = result.value;
        done(std::move(answer));
    });
}

void VKODetailWKWebView::load_page(const fs::path& page, bool remote_images) {
    const auto relative = page.lexically_relative(impl_->render_folder);
    std::unique_ptr<char, decltype(&g_free)> escaped(
        g_uri_escape_string(relative.c_str(), "/", FALSE), g_free);
    impl_->requested_page = page;
    impl_->requested_uri = std::string(platform::web::scheme) + "://render/" + escaped.get();
    impl_->web.set_allow_remote_content(remote_images);
    impl_->web.load("render", relative.string());
}

bool VKODetailWKWebView::popup_menu(const platform::menu& menu) {
    if (!impl_->widget->get_root()) return false;
    const auto at = impl_->pointer.value_or(platform::point{impl_->widget->get_width() / 2.0, 0.0});
    platform::show_popover_menu(*impl_->widget, menu, at, nullptr);
    return true;
}

void VKODetailWKWebView::style(bool dark) {
    GdkRGBA color{1.0f, 1.0f, 1.0f, dark ? 0.0f : 1.0f};
    platform::web::engine().webkit_web_view_set_background_color(impl_->web.view(), &color);
}

Gtk::Widget* VKODetailWKWebView::widget() {
    return impl_->widget;
}

void VKODetailWKWebView::snapshot_to_png(const fs::path& file,
                                         std::function<void(std::string)> done) {
    impl_->web.snapshot_to_png(file, std::move(done));
}
