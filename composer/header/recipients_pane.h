// The pane at the top of a composer window: the To, Cc, Bcc, Reply-To and
// subject rows under a separator line, and a toggle that shows or hides the
// Cc, Bcc and Reply-To rows (remembered under "composer_expanded_key" for
// every later composer). The pane sums the heights its rows ask for and
// hands the total to the composer; it owns the one suggestion list its token
// rows share.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "composer/header/recipient_rows.h"

namespace Gtk {
class Overlay;
class ToggleButton;
}  // namespace Gtk
class VKOComposerSuggestionWindowController;

class VKOComposerRecipientsViewControllerProtocol {
  public:
    virtual ~VKOComposerRecipientsViewControllerProtocol() = default;
    // The height of the whole pane, in points.
    virtual void set_recipients_height(double height) = 0;
};

class VKOComposerRecipientsViewController
    : public VKOComposerSingleRecipientViewControllerProtocol,
      public std::enable_shared_from_this<VKOComposerRecipientsViewController> {
  public:
    // The rows exist at once, each with this pane as its delegate.
    static std::shared_ptr<VKOComposerRecipientsViewController> create();
    ~VKOComposerRecipientsViewController() override;

    std::weak_ptr<VKOComposerRecipientsViewControllerProtocol> recipient_delegatex;
    std::shared_ptr<VKOComposerMessageProtocol> composer_message;

    std::shared_ptr<VKOComposerTokenViewController> to_recipients;
    std::shared_ptr<VKOComposerTokenViewController> cc_recipients;
    std::shared_ptr<VKOComposerTokenViewController> bcc_recipients;
    std::shared_ptr<VKOComposerTokenViewController> replyto_recipients;
    std::shared_ptr<VKOComposerSubjectViewController> subject_recipients;

    std::optional<double> to_h_constraint, cc_h_constraint, bcc_h_constraint, replyto_h_constraint,
        subject_h_constraint;
    double max_height_token = 70;
    double start_height_token = 34;
    double right_margin_token = 0;
    double left_margin_token = 0;
    std::string composer_expanded_key = "composer_expanded_key";
    std::shared_ptr<VKOComposerSuggestionWindowController> suggestion_window_controller;

    Gtk::Overlay& view();
    Gtk::ToggleButton& expand_btn();
    bool expanded();

    // After the composer set the message and the delegate, before the rows
    // are filled.
    void restore_expanded_state();
    void apply_expanded_state();
    // Fills every row from the composer message.
    void fill_rows();
    // Turns the text still being typed in the address rows into recipients
    // of the message, as Return would.
    void commit_typed_recipients();
    void update_recipients_height();
    // The total last handed to the delegate.
    double recipients_height() const { return height_; }
    // Focuses the To row of a message without To recipients.
    void view_did_appear();

    void recipient_height_changed(VKOComposerSingleRecipientViewController& row, double width,
                                  double height) override;
    void show_suggestions(const std::string& text, VKOComposerTokenViewController& row) override;
    void close_suggestion_window() override;
    void hide_suggestion_window();
    std::shared_ptr<VKOContact> selected_suggestion_contact() override;
    void select_next_suggestion() override;
    void select_previous_suggestion() override;

  private:
    VKOComposerRecipientsViewController() = default;
    void setup_interface();
    void act_collapse();
    void apply_height(VKOComposerSingleRecipientViewController& row,
                      const std::optional<double>& height);
    struct parts;
    std::unique_ptr<parts> parts_;
    double height_ = 0;
    bool restoring_ = false;
};
