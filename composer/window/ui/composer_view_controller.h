// VKOComposerViewController: the content of one composer window. It turns
// the local draft into the composer message, lays out the five panes (sender
// pop-up and Send buttons on top, recipients with the subject, the editor,
// the attachment strip at the bottom) with the same message, and is the
// window side of the composer's session: its questions are asked above its
// panes, inside its window, which takes no other key or press meanwhile; hiding and closing act on
// its window, and the editor flushes what was typed last before any save.
#pragma once

#include <memory>
#include <optional>

#include "composer/attachments/attachment_strip.h"
#include "composer/editor/ui/composer_base_view_controller.h"
#include "composer/editor/ui/editor_view_controller.h"
#include "composer/header/recipients_pane.h"
#include "composer/header/send_buttons.h"
#include "composer/header/sender_popup.h"
#include "composer/window/composer_session.h"
#include "mainwindow/window/pane_protocols.h"
#include "platform/ui/layer_widget.h"
#include "platform/ui/notice_stack.h"

class VKOLocalMessage;

class VKOComposerViewController : public VKOComposerBaseViewController,
                                  public VKOComposerSurface,
                                  public VKOComposerButtonsViewControllerProtocol,
                                  public VKOComposerSenderPopUpBtnViewControllerProtocol,
                                  public VKOComposerRecipientsViewControllerProtocol,
                                  public VKOComposerAttachmentViewControllerProtocol,
                                  public VKOComposerEditorViewControllerProtocol,
                                  public VKOComposerMenuTarget,
                                  public std::enable_shared_from_this<VKOComposerViewController> {
  public:
    explicit VKOComposerViewController(VKOComposerServices services = {});
    ~VKOComposerViewController() override;

    // The window the controller lives in, set by its window controller.
    Gtk::Window* window = nullptr;
    std::function<void()> close_for_real;

    const std::shared_ptr<VKOComposerSession>& session();
    std::shared_ptr<VKOComposerSenderPopUpBtnViewController> account_pop_up_controller();
    std::shared_ptr<VKOComposerButtonsViewController> buttons_controller();
    std::shared_ptr<VKOComposerRecipientsViewController> recipient_view_controller();
    std::shared_ptr<VKOComposerEditorViewController> editor_view_controller();
    std::shared_ptr<VKOComposerAttachmentViewController> attachment_view_controller();
    double recipients_height() const { return recipients_h_; }
    double attachments_height() const { return attachments_h_; }

    void setup_interface() override;
    void update_appearance() override;
    // Shows and edits the draft; false (with the error shown) when the draft
    // cannot be opened.
    bool create_composer_message(const std::shared_ptr<VKOLocalMessage>& draft);
    void fill_panes(const std::shared_ptr<VKOComposerProxyMessage>& message);

    // The window's commands, also reached from the application menus while
    // the composer's window has the focus.
    void send(int send_and_archive) override;
    void choose_attachments() override;
    void save_draft() override;
    bool has_composer_message() const override { return composer_message != nullptr; }
    bool has_recipients() const override;
    bool can_send_and_archive() const override;
    void mark_modified() override;
    // A refusal of this composer's draft, told above its panes until read.
    void tell_refusal(const std::string& title, const std::string& text);

    // VKOComposerSurface
    bool has_window() const override;
    void ask(const VKOComposerQuestion& question, std::function<void(int)> answer) override;
    void present_error(const VKOError& error) override;
    void flush(std::function<void()> done) override;
    void withdraw_questions() override;
    void when_input_passed(std::function<void()> then) override;
    // Runs a command of the window in its turn after the input the window
    // holds for the page.
    void in_turn(std::function<void()> command);
    void attachments_added(std::function<void(std::vector<std::string>)> done) override;
    void hide_window() override;
    void show_window() override;
    void close_window() override;
    void close_suggestions() override;
    void change_signature(const std::shared_ptr<VKOAccount>& account,
                          std::function<void(std::optional<VKOError>)> done) override;
    void show_sender(const std::shared_ptr<VKOAccount>& account) override;
    VKOEditorPageState editor_state() const override;
    bool body_typed_in() const override;

    // The panes' delegates.
    void change_sender(const std::shared_ptr<VKOAccount>& account) override;
    void set_recipients_height(double height) override;
    void set_attachments_height(double height) override;
    std::optional<std::filesystem::path> add_inline_image(
        const std::filesystem::path& file) override;
    void add_attachment(const std::filesystem::path& file) override;

    std::string description() const override { return "VKOComposerViewController"; }

  private:
    void install_tab_between_subject_and_body();

    VKOComposerServices services_;
    std::shared_ptr<VKOComposerSession> session_;
    std::shared_ptr<VKOComposerSenderPopUpBtnViewController> account_pop_up_;
    std::shared_ptr<VKOComposerButtonsViewController> buttons_;
    std::shared_ptr<VKOComposerRecipientsViewController> recipients_;
    std::shared_ptr<VKOComposerEditorViewController> editor_;
    std::shared_ptr<VKOComposerAttachmentViewController> attachments_;
    platform::ui::notice_stack* refusals_ = nullptr;
    platform::ui::question_bar* question_ = nullptr;
    GtkWidget* focus_before_question_ = nullptr;
    platform::layer_widget* pop_up_widget_ = nullptr;
    platform::layer_widget* buttons_widget_ = nullptr;
    double recipients_h_ = 200;
    double attachments_h_ = VKOComposerAttachmentViewController::closed_height;
};
