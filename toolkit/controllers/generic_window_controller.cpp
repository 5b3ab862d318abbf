/*
 * Opens, restores and closes secondary windows. A stored frame text goes through a strict reader,
 * and text that fails it gives way to the fallback size. open_generic_window_controller then joins
 * window, state keeper, content and close observer in an order the later steps depend on. From
 * there the close handler holds a strong reference to the controller, and closing the window
 * passes that reference to the main queue to be released.
 */
#include "toolkit/controllers/generic_window_controller.h"

#include <cctype>
#include <charconv>
#include <cmath>

#include "Core/logging/log.h"
#include "platform/dispatch/queue.h"

namespace {

constexpr int kMinimumWidth = 800;
constexpr int kMinimumHeight = 600;

// A reader of the frame text that accepts exactly its grammar, with any
// spaces around the tokens.
class frame_reader {
  public:
    explicit frame_reader(std::string_view text) : text_(text) {}

    bool token(char c) {
        skip_spaces();
        if (at_ >= text_.size() || text_[at_] != c) return false;
        ++at_;
        return true;
    }
    // from_chars also parses "inf" and "nan", hence the check for a finite value. The position
    // moves only on success.
    bool number(double& value) {
        skip_spaces();
        const char* begin = text_.data() + at_;
        auto [end, ec] = std::from_chars(begin, text_.data() + text_.size(), value);
        if (ec != std::errc() || !std::isfinite(value)) return false;
        at_ += static_cast<std::size_t>(end - begin);
        return true;
    }
    bool at_end() {
        skip_spaces();
        return at_ == text_.size();
    }

  private:
    void skip_spaces() {
        while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
    }
    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

// The && chain both fixes the reading order and stops at the first mismatch. "{{10, 20}, {900,
// 700}}" gives x 10, y 20, width 900, height 700; the same text with a width of 0, or with
// anything but spaces after the last brace, gives none.
std::optional<platform::frame_rect> parse_frame_text(std::string_view text) {
    frame_reader r(text);
    platform::frame_rect f;
    const bool sound = r.token('{') && r.token('{') && r.number(f.x) && r.token(',') &&
                       r.number(f.y) && r.token('}') && r.token(',') && r.token('{') &&
                       r.number(f.width) && r.token(',') && r.number(f.height) && r.token('}') &&
                       r.token('}') && r.at_end();
    if (!sound || f.width <= 0 || f.height <= 0) return std::nullopt;
    return f;
}

platform::size restored_content_size(const std::optional<std::string>& frame_key,
                                     platform::size fallback) {
    if (!frame_key) return fallback;
    auto stored = parse_frame_text(VKOWindowState::stored_frame(*frame_key));
    return stored ? platform::size{stored->width, stored->height} : fallback;
}

VKOGenericWindow::VKOGenericWindow() {
    property_title().signal_changed().connect([this] { title_ = get_title(); });
}

VKOGenericWindow::~VKOGenericWindow() {
    log_verbose("deinit VKOGenericWindow " + title_);
}

// window_state is declared before window_, so left to member destruction it would go after the
// window it was built on; the explicit reset turns that order round.
VKOGenericWindowController::~VKOGenericWindowController() {
    observer_close_.disconnect();
    // The keeper follows the window: it goes first.
    window_state.reset();
    log_verbose("deinit VKOGenericWindowController");
}

std::unique_ptr<Gtk::Window> VKOGenericWindowController::make_window(platform::size content) {
    auto window = std::make_unique<VKOGenericWindow>();
    // Fractions are cut off, so 900.7 becomes 900. A stored size under the minimum, such as 640 ×
    // 480, is held up by the size request below.
    window->set_default_size(static_cast<int>(content.width), static_cast<int>(content.height));
    window->set_size_request(kMinimumWidth, kMinimumHeight);
    window->set_resizable(true);
    window->set_deletable(true);
    return window;
}

void VKOGenericWindowController::set_window(std::unique_ptr<Gtk::Window> window) {
    window_ = std::move(window);
}

// The window must be set first: without one the content is only stored, and set_window does not
// attach it later. Null content leaves the window's present child in place.
void VKOGenericWindowController::set_content_view_controller(
    std::shared_ptr<VKOViewController> content) {
    content_ = std::move(content);
    if (window_ && content_) window_->set_child(content_->view());
}

void VKOGenericWindowController::show_window() {
    if (window_) window_->present();
}

void VKOGenericWindowController::cancel() {
    if (window_) window_->close();
}

// The controller must already be owned by a shared_ptr, or shared_from_this throws; so this cannot
// run from a constructor. A repeated call replaces the earlier handler.
void VKOGenericWindowController::observe_close() {
    if (!window_) return;
    observer_close_.disconnect();
    // The observer keeps the controller alive while the window is open.
    auto self = shared_from_this();
    std::weak_ptr<VKOGenericWindowController> weak = self;
    observer_close_ = window_->signal_close_request().connect(
        [self, weak]() mutable {
            // Moving the reference out of the handler breaks the cycle of controller, window,
            // handler and controller, while the local keeps the controller alive through the
            // owner's call.
            auto kept = std::move(self);
            if (auto controller = weak.lock()) {
                controller->observer_close_.disconnect();
                if (auto owner = controller->pref_owner.lock())
                    owner->window_controller_closed(*controller);
            }
            // Let the controller (and its window) go after the window's own
            // close has run, not inside it.
            platform::main_queue().async([kept = std::move(kept)] {});
            // False lets GTK go on and close the window; true would keep it open.
            return false;
        },
        false);
}

void open_generic_window_controller(VKOGenericWindowController& controller,
                                    const std::optional<std::string>& frame_key,
                                    const std::shared_ptr<VKOManageWindowControllerProtocol>& owner,
                                    const std::shared_ptr<VKOWindowGeneratorProtocol>& generator) {
    std::unique_ptr<Gtk::Window> window;
    if (generator) {
        // A generator's window is sized by its content and only titled.
        const auto size = generator->preferred_content_size();
        window = std::make_unique<VKOGenericWindow>();
        window->set_default_size(static_cast<int>(size.width), static_cast<int>(size.height));
        window->set_deletable(false);
        window->set_resizable(false);
    } else {
        window = controller.make_window(
            restored_content_size(frame_key, controller.default_content_size()));
    }
    controller.set_window(std::move(window));
    controller.pref_owner = owner;
    controller.pref_generator = generator;
    // The keeper takes a reference to the window, so it can be made only after set_window. A
    // generator's window gets one too when there is a key, although its opening size ignores the
    // stored one.
    if (frame_key) {
        controller.window_state =
            std::make_unique<VKOWindowState>(*controller.window(), *frame_key);
        controller.window_state->start();
    }
    controller.set_content_view_controller(controller.make_content_view_controller());
    // With no window set this would return without connecting. It also comes before the load hook,
    // so a window closed from that hook is already followed.
    controller.observe_close();
    controller.window_did_load();
}
