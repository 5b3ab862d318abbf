/*
 * Builds one composer's panes, fills them from a draft and acts as the surface through which its
 * session reaches the window. Panes and session are made on first use; a draft becomes a proxy
 * message that all panes share, and only then does the session start. User commands such as send,
 * save and change of sender go to the session, which can in turn flush the page, ask questions,
 * hide the window or close it. Work that finishes later holds the controller weakly, so a composer
 * closed meanwhile is simply skipped.
 */
#include "composer/window/ui/composer_view_controller.h"

#include "Core/logging/log.h"
#include "composer/drafts/composer_message_utility.h"
#include "mainwindow/presenters/presenter_utility.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/localization.h"
#include "platform/ui/alert.h"
#include "store/model/model.h"

namespace {

constexpr int kButtonsWidth = 300;
constexpr int kButtonsHeight = 24;
constexpr int kTopInset = 25;
constexpr int kPopUpHeight = 30;

}  // namespace

VKOComposerViewController::VKOComposerViewController(VKOComposerServices services)
    : services_(std::move(services)) {
    // Filled in before the session is made, because the session gets its own copy or view of these
    // services from session() and should find a handler there.
    if (!services_.present_app_error)
        services_.present_app_error = [](const VKOError& error) {
            VKOErrorUtility::present_error(error);
        };
}

VKOComposerViewController::~VKOComposerViewController() {
    // GLib would otherwise write null into this field when the widget dies, after the controller's
    // memory is gone.
    if (focus_before_question_)
        g_object_remove_weak_pointer(G_OBJECT(focus_before_question_),
                                     reinterpret_cast<gpointer*>(&focus_before_question_));
    // Uses the field, not session(): making a session here would call shared_from_this on an
    // object already being destroyed.
    if (session_) session_->clean_composer();
}

// The session is given this controller as its surface, so the first call needs the controller to
// be owned by a shared_ptr already; it cannot come from the constructor.
const std::shared_ptr<VKOComposerSession>& VKOComposerViewController::session() {
    if (!session_) {
        std::shared_ptr<VKOComposerSurface> surface = shared_from_this();
        session_ = std::make_shared<VKOComposerSession>(surface, services_);
    }
    return session_;
}

std::shared_ptr<VKOComposerSenderPopUpBtnViewController>
VKOComposerViewController::account_pop_up_controller() {
    if (!account_pop_up_)
        account_pop_up_ = std::make_shared<VKOComposerSenderPopUpBtnViewController>();
    return account_pop_up_;
}

std::shared_ptr<VKOComposerButtonsViewController> VKOComposerViewController::buttons_controller() {
    if (!buttons_) buttons_ = std::make_shared<VKOComposerButtonsViewController>();
    return buttons_;
}

// The pane getters make their controller on first call and return the same one afterwards. Code
// that must not create a pane tests the field itself instead, as flush and editor_state do.
std::shared_ptr<VKOComposerRecipientsViewController>
VKOComposerViewController::recipient_view_controller() {
    if (!recipients_) recipients_ = VKOComposerRecipientsViewController::create();
    return recipients_;
}

std::shared_ptr<VKOComposerEditorViewController>
VKOComposerViewController::editor_view_controller() {
    if (!editor_) editor_ = std::make_shared<VKOComposerEditorViewController>();
    return editor_;
}

std::shared_ptr<VKOComposerAttachmentViewController>
VKOComposerViewController::attachment_view_controller() {
    if (!attachments_) attachments_ = std::make_shared<VKOComposerAttachmentViewController>();
    return attachments_;
}

// The panes top to bottom: the sender pop-up beside the 300-point Send
// buttons, the recipients, the editor taking what is left, the strip.
void VKOComposerViewController::setup_interface() {
    auto& root = view();
    root.set_orientation(Gtk::Orientation::VERTICAL);
    // The question bar and the refusal notices sit above the panes, inside the window. Until this
    // has run, ask falls back to an alert and tell_refusal drops its notice.
    question_ = Gtk::make_managed<platform::ui::question_bar>();
    root.append(*question_);
    refusals_ = Gtk::make_managed<platform::ui::notice_stack>();
    root.append(*refusals_);

    auto* top = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL);
    top->set_margin_top(kTopInset);
    top->set_margin_start(10);
    top->set_margin_end(20);
    pop_up_widget_ = Gtk::make_managed<platform::layer_widget>();
    pop_up_widget_->set_hexpand(true);
    platform::set_accessible_label(*pop_up_widget_, platform::localized("From"));
    pop_up_widget_->set_size_request(-1, kPopUpHeight);
    auto pop_up = account_pop_up_controller();
    pop_up->load_view(pop_up_widget_->host());
    pop_up_widget_->set_receiver(pop_up);
    top->append(*pop_up_widget_);
    buttons_widget_ = Gtk::make_managed<platform::layer_widget>();
    buttons_widget_->set_size_request(kButtonsWidth, kButtonsHeight);
    platform::set_accessible_label(*buttons_widget_, platform::localized("Send"));
    buttons_widget_->set_valign(Gtk::Align::START);
    auto buttons = buttons_controller();
    buttons->load_view(buttons_widget_->host());
    buttons_widget_->set_receiver(buttons);
    top->append(*buttons_widget_);
    root.append(*top);

    auto& recipients = recipient_view_controller()->view();
    recipients.set_margin_top(5);
    recipients.set_margin_start(30);
    recipients.set_margin_end(30);
    // The height may have been reported before the pane was built; set_recipients_height keeps it
    // in the field for this line. The -1 leaves the width to the layout.
    recipients.set_size_request(-1, static_cast<int>(recipients_h_));
    // The rows' own fields expand inside the pane; said outright here, the
    // pane keeps the height it reports and the editor gets what is left.
    recipients.set_vexpand(false);
    root.append(recipients);

    auto editor = editor_view_controller();
    add_child_view_controller(editor);
    auto& page = editor->view();
    page.set_margin_top(10);
    page.set_vexpand(true);
    page.set_hexpand(true);
    root.append(page);

    // Needs the recipients' and the editor's views, so it comes after both are in place.
    install_tab_between_subject_and_body();

    auto& strip = attachment_view_controller()->view();
    strip.set_margin_start(20);
    strip.set_margin_end(20);
    strip.set_margin_bottom(10);
    strip.set_size_request(-1, static_cast<int>(attachments_h_));
    strip.set_vexpand(false);
    root.append(strip);
}

namespace {

// Only Shift, Control and Alt are looked at, so Tab with Caps Lock on still counts as plain.
bool plain_tab(guint keyval, Gdk::ModifierType state) {
    const auto held = Gdk::ModifierType::SHIFT_MASK | Gdk::ModifierType::CONTROL_MASK |
                      Gdk::ModifierType::ALT_MASK;
    return (keyval == GDK_KEY_Tab || keyval == GDK_KEY_KP_Tab) &&
           (state & held) == Gdk::ModifierType{};
}

// With Shift held, Tab often arrives as its own key value, ISO_Left_Tab, which is accepted without
// testing Shift; the ordinary Tab values need the Shift bit. Control+Shift+Tab is refused in both
// forms and stays with the toolkit.
bool shift_tab(guint keyval, Gdk::ModifierType state) {
    const auto others = Gdk::ModifierType::CONTROL_MASK | Gdk::ModifierType::ALT_MASK;
    return (keyval == GDK_KEY_ISO_Left_Tab ||
            ((keyval == GDK_KEY_Tab || keyval == GDK_KEY_KP_Tab) &&
             (state & Gdk::ModifierType::SHIFT_MASK) == Gdk::ModifierType::SHIFT_MASK)) &&
           (state & others) == Gdk::ModifierType{};
}

}  // namespace

// Tab from the subject goes on to the body, where the keys typed next are
// wanted; the toolkit's own order would stop at the formatting bar's first
// button, which takes no text and which a blank presses. Shift+Tab from the
// body comes back to the subject. Both are heard before the fields, which
// would otherwise move the focus themselves (the subject) or take the key
// (the page).
void VKOComposerViewController::install_tab_between_subject_and_body() {
    // The key handlers live in widgets below this controller, so a strong pointer here would keep
    // the controller alive through its own view.
    std::weak_ptr<VKOComposerViewController> weak = weak_from_this();
    // A key heard before the widget's children; `act` answers whether it
    // took the key.
    auto heard_first = [weak](Gtk::Widget& widget,
                              bool (*act)(VKOComposerViewController&, guint, Gdk::ModifierType)) {
        auto keys = Gtk::EventControllerKey::create();
        keys->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
        keys->signal_key_pressed().connect(
            [weak, act](guint keyval, guint, Gdk::ModifierType state) {
                auto self = weak.lock();
                // True stops the key here; false lets it travel on to the focused field as usual.
                return self && act(*self, keyval, state);
            },
            false);
        widget.add_controller(keys);
    };
    if (auto subject = recipient_view_controller()->subject_recipients)
        heard_first(subject->view(),
                    [](VKOComposerViewController& self, guint keyval, Gdk::ModifierType state) {
                        if (!plain_tab(keyval, state)) return false;
                        self.editor_view_controller()->web_view_controller()->take_keyboard();
                        return true;
                    });
    heard_first(editor_view_controller()->view(), [](VKOComposerViewController& self, guint keyval,
                                                     Gdk::ModifierType state) {
        if (!shift_tab(keyval, state)) return false;
        auto subject = self.recipient_view_controller()->subject_recipients;
        auto* page =
            self.editor_view_controller()->web_view_controller()->composer_wk_web_view().widget();
        auto* focus = self.window ? self.window->get_focus() : nullptr;
        // The handler sits on the whole editor view, so the focus is checked: Shift+Tab is taken
        // only when the page or something inside it has the keyboard. From elsewhere in the
        // editor, such as the formatting bar, the toolkit's order applies.
        if (!subject || !page || !focus || (focus != page && !focus->is_ancestor(*page)))
            return false;
        subject->field_subject().grab_focus();
        return true;
    });
}

void VKOComposerViewController::update_appearance() {
    if (dark_mode)
        view().remove_css_class("view");
    else
        view().add_css_class("view");
}

// Returns false, with the error logged and shown, if the draft cannot be turned into a message;
// the panes and the session are then untouched. A VKOError is shown as it is, while another
// exception leaves its text in the log and the user sees missing_composer_message.
bool VKOComposerViewController::create_composer_message(
    const std::shared_ptr<VKOLocalMessage>& draft) {
    std::shared_ptr<VKOComposerProxyMessage> message;
    try {
        message = VKOComposerProxyMessageUtility::create_composer_message(draft);
    } catch (const VKOError& error) {
        log_error("create_composer_message " + error.localized_description());
        present_error(error);
        return false;
    } catch (const std::exception& error) {
        log_error(std::string("create_composer_message ") + error.what());
        present_error(VKOError(draft_error::missing_composer_message));
        return false;
    }
    fill_panes(message);
    // The session starts after the panes are filled, so whatever it asks of this surface meets
    // panes that already show the message.
    session()->start(draft, message);
    if (message->type == composer_type::editor) session()->find_online_draft();
    return true;
}

// Gives every pane the same message object, so an edit in one is seen by the others and by the
// session. Each pane gets its delegate and message before the call that fills or loads it, since
// that call may already report back.
void VKOComposerViewController::fill_panes(
    const std::shared_ptr<VKOComposerProxyMessage>& message) {
    composer_message = message;
    auto self = shared_from_this();

    auto buttons = buttons_controller();
    buttons->composer_buttons_delegatex = self;
    buttons->set_composer_message(message);

    account_pop_up_controller()->start(self, message);

    auto recipients = recipient_view_controller();
    recipients->recipient_delegatex = self;
    recipients->composer_message = message;
    // The expanded state is restored before the rows are filled, so that they are filled in the
    // layout they will have.
    recipients->restore_expanded_state();
    recipients->fill_rows();

    auto editor = editor_view_controller();
    editor->composer_editor_delegatex = self;
    editor->composer_message = message;
    auto toolbar = editor->toolbar_controller();
    toolbar->composer_message = message;
    toolbar->set_up(message);
    auto web = editor->web_view_controller();
    web->composer_message = message;
    std::weak_ptr<VKOComposerViewController> weak = self;
    // A page that fails once its composer was closed (or hidden for a
    // save or a send) fails in nothing the user still looks at.
    web->on_page_failed = [weak] {
        // The handler is in place before load_editor_page, so that an early failure is heard as
        // well.
        if (auto self = weak.lock(); self && self->has_window())
            self->present_error(editor_page_failed_error());
    };
    web->load_editor_page();

    auto strip = attachment_view_controller();
    strip->composer_attachment_delegatex = self;
    strip->composer_message = message;
    strip->fill_from_message();

    if (recipients->subject_recipients && window)
        window->set_title(message->subject.empty() ? platform::localized("New Message")
                                                   : message->subject);
    // Exactly one side gets the keyboard: the recipients pane through view_did_appear, or the
    // page's widget if there is one.
    if (!body_takes_focus(*message))
        recipients->view_did_appear();
    else if (auto* page = web->composer_wk_web_view().widget())
        page->grab_focus();
}

void VKOComposerViewController::send(int send_and_archive) {
    // An address still being typed is part of what the user sends: it is
    // checked with the others, never sent unchecked or dropped.
    recipient_view_controller()->commit_typed_recipients();
    session()->send(static_cast<std::int16_t>(send_and_archive));
}

bool VKOComposerViewController::has_recipients() const {
    return composer_message && composer_message->has_recipients();
}

bool VKOComposerViewController::can_send_and_archive() const {
    return composer_message && composer_message->can_send_and_archive();
}

void VKOComposerViewController::mark_modified() {
    if (composer_message) composer_message->mark_modified();
}

void VKOComposerViewController::tell_refusal(const std::string& title, const std::string& text) {
    if (refusals_) refusals_->add(title, text);
}

void VKOComposerViewController::choose_attachments() {
    editor_view_controller()->toolbar_controller()->choose_attachments();
}

// Saves in three steps: wait for attachments still being added, have the page hand over its
// current HTML, then let the session save. Saving sooner could miss a file or the last words
// typed. The controller is looked up again at each step, and if it has gone the save ends there.
void VKOComposerViewController::save_draft() {
    std::weak_ptr<VKOComposerViewController> weak = shared_from_this();
    session()->when_attachments_added([weak] {
        if (auto self = weak.lock())
            self->flush([weak] {
                if (auto self = weak.lock()) self->session()->menu_save_draft();
            });
    });
}

// A hidden window counts as none. Errors and refusals are routed by this, so a composer hidden
// during a send does not show them in a window nobody sees.
bool VKOComposerViewController::has_window() const {
    return window && window->get_visible();
}

// Closing the question without a choice answers -1, never the first
// button: that one sends or saves. The keyboard goes back where it was
// before the answer is acted on, so that keys the window held meanwhile
// reach the field they were typed in when the composer stays open.
void VKOComposerViewController::ask(const VKOComposerQuestion& question,
                                    std::function<void(int)> answer) {
    platform::ui::alert_info info{question.title, question.text, question.buttons,
                                  question.warning};
    info.closed_answer = -1;
    // Without the bar the alert serves instead, with the same -1 for closing; none of the focus
    // keeping below applies to it.
    if (!question_) return platform::ui::show_alert(window, std::move(info), std::move(answer));
    auto* page = editor_ ? &editor_->web_view_controller()->composer_wk_web_view() : nullptr;
    // Only the first of several waiting questions records the focus. A later one would find the
    // keyboard in the bar and lose the field the user came from.
    if (!question_->asking()) {
        // What had the keyboard, forgotten if it goes meanwhile.
        if (focus_before_question_)
            g_object_remove_weak_pointer(G_OBJECT(focus_before_question_),
                                         reinterpret_cast<gpointer*>(&focus_before_question_));
        auto* focus = window ? window->get_focus() : nullptr;
        focus_before_question_ = focus ? focus->gobj() : nullptr;
        // The weak pointer makes GLib set the field to null if the widget is destroyed while the
        // question is up, so the answer never focuses a dead widget.
        if (focus_before_question_)
            g_object_add_weak_pointer(G_OBJECT(focus_before_question_),
                                      reinterpret_cast<gpointer*>(&focus_before_question_));
        // The page is told of the bar while a question stands, and told null once the last one is
        // answered.
        if (page) page->set_question(question_);
    }
    std::weak_ptr<VKOComposerViewController> weak = shared_from_this();
    question_->ask(std::move(info), [weak, answer = std::move(answer)](int chosen) {
        auto self = weak.lock();
        // While another question is still up, the focus and the page stay as they are; the last
        // answer restores both.
        if (self && !self->question_->asking()) {
            // The field is emptied first, then the weak pointer is removed by the field's address,
            // which is what GLib matches on, not by its value.
            if (auto* focus = std::exchange(self->focus_before_question_, nullptr)) {
                g_object_remove_weak_pointer(
                    G_OBJECT(focus), reinterpret_cast<gpointer*>(&self->focus_before_question_));
                gtk_widget_grab_focus(focus);
            }
            if (self->editor_)
                self->editor_->web_view_controller()->composer_wk_web_view().set_question(nullptr);
        }
        // Runs even when the controller has gone, so whoever asked gets an answer in each case.
        answer(chosen);
    });
}

// With no editor there is no page that could hold keys, so the callback runs before this returns;
// callers must cope with both an immediate and a later call.
void VKOComposerViewController::when_input_passed(std::function<void()> then) {
    if (!editor_) return then();
    editor_->web_view_controller()->composer_wk_web_view().when_held_passed(std::move(then));
}

// Lets the page place a command among the input it is holding; with no editor the command runs at
// once.
void VKOComposerViewController::in_turn(std::function<void()> command) {
    if (!editor_) return command();
    editor_->web_view_controller()->composer_wk_web_view().in_turn(std::move(command));
}

void VKOComposerViewController::withdraw_questions() {
    if (question_) question_->withdraw();
}

// An error goes to the visible window as an alert with a single OK button, or to the
// application-wide handler if the composer is hidden or has no window.
void VKOComposerViewController::present_error(const VKOError& error) {
    if (!has_window()) {
        if (services_.present_app_error) services_.present_app_error(error);
        return;
    }
    auto presentable = make_presentable_error(error);
    platform::ui::show_alert(
        window, {presentable.title, presentable.recovery_suggestion, {platform::localized("OK")}},
        [](int) {});
}

// Calls done once the page has handed over its HTML, or at once if no editor was ever made. A
// caller that reads the message's body should do so inside done.
void VKOComposerViewController::flush(std::function<void()> done) {
    if (!editor_) {
        done();
        return;
    }
    editor_->web_view_controller()->flush_html(std::move(done));
}

// Passes done the failed copies taken from the strip once pending additions are over. The list is
// empty if there is no strip or it went away in the meantime, so an empty list does not by itself
// prove that files were added.
void VKOComposerViewController::attachments_added(
    std::function<void(std::vector<std::string>)> done) {
    if (!attachments_) {
        done({});
        return;
    }
    std::weak_ptr<VKOComposerAttachmentViewController> weak = attachments_;
    attachments_->when_added([weak, done = std::move(done)] {
        auto strip = weak.lock();
        done(strip ? strip->take_failed_copies() : std::vector<std::string>{});
    });
}

void VKOComposerViewController::hide_window() {
    if (window) window->set_visible(false);
}

void VKOComposerViewController::show_window() {
    if (window) window->present();
}

void VKOComposerViewController::close_window() {
    // The function is copied and run in a later turn of the main queue, so the window is not torn
    // down under the session code that asked for the close. The copy stays valid even if this
    // controller goes first.
    auto close = close_for_real;
    if (!close) return;
    platform::main_queue().async([close] { close(); });
}

void VKOComposerViewController::close_suggestions() {
    if (recipients_) recipients_->close_suggestion_window();
}

void VKOComposerViewController::change_signature(
    const std::shared_ptr<VKOAccount>& account, std::function<void(std::optional<VKOError>)> done) {
    editor_view_controller()->web_view_controller()->change_sender_signature(account,
                                                                             std::move(done));
}

// Brings the panes in line with an account without going through the session: the pop-up selects
// it and the page swaps the signature, with the outcome ignored. change_sender is the way in for a
// choice that the session must act on, and change_signature the one that reports errors.
void VKOComposerViewController::show_sender(const std::shared_ptr<VKOAccount>& account) {
    account_pop_up_controller()->select_account(account);
    editor_view_controller()->web_view_controller()->change_sender_signature(account, [](auto) {});
}

// Before the editor exists the page counts as loading, so callers wait and do not take it for
// failed or ready.
VKOEditorPageState VKOComposerViewController::editor_state() const {
    return editor_ ? editor_->web_view_controller()->page_state() : VKOEditorPageState::loading;
}

bool VKOComposerViewController::body_typed_in() const {
    return editor_ && editor_->web_view_controller()->keys_typed();
}

void VKOComposerViewController::change_sender(const std::shared_ptr<VKOAccount>& account) {
    session()->change_sender(account);
}

// Keeps the height for setup_interface and applies it at once if the pane exists. The fraction is
// cut off, so 87.6 becomes 87 pixels.
void VKOComposerViewController::set_recipients_height(double height) {
    recipients_h_ = height;
    if (recipients_) recipients_->view().set_size_request(-1, static_cast<int>(height));
}

void VKOComposerViewController::set_attachments_height(double height) {
    attachments_h_ = height;
    if (attachments_) attachments_->view().set_size_request(-1, static_cast<int>(height));
}

// Gives the path of the strip's copy, not of the file passed in, so the page refers to the
// composer's own copy. Nothing is returned when the strip made none.
std::optional<std::filesystem::path> VKOComposerViewController::add_inline_image(
    const std::filesystem::path& file) {
    auto copy = attachment_view_controller()->add_internal_attachment(file);
    if (!copy) return std::nullopt;
    // The strip answers with the copy's address; the page's reference is
    // made from the path, escaped once.
    return platform::path_of_file_url(*copy);
}

void VKOComposerViewController::add_attachment(const std::filesystem::path& file) {
    attachment_view_controller()->add_external_attachment(file);
}
