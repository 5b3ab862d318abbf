// The rows of a composer's header: a grey label on the left, the content in
// a scrolled window on the right, a separator line at the bottom. A row asks
// its pane for the height its content needs, between its minimum and its
// maximum; beyond the maximum the content scrolls inside the row.
//
// Token rows (To, Cc, Bcc, Reply-To) hold a token field whose finished
// tokens are the composer message's addresses of the row's type; the subject
// row edits the subject and titles the window.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "composer/message/composer_message.h"

namespace Gtk {
class Box;
class Label;
class ScrolledWindow;
class Separator;
class TextView;
class Widget;
}  // namespace Gtk
namespace platform {
class token_field;
}
class VKOContact;
class VKOComposerSingleRecipientViewController;
class VKOComposerTokenViewController;

// The pane the rows report to.
class VKOComposerSingleRecipientViewControllerProtocol {
  public:
    virtual ~VKOComposerSingleRecipientViewControllerProtocol() = default;
    virtual void recipient_height_changed(VKOComposerSingleRecipientViewController& row,
                                          double width, double height) = 0;
    // Suggestions of the contacts matching `text` under the row.
    virtual void show_suggestions(const std::string& text, VKOComposerTokenViewController& row) {}
    virtual void close_suggestion_window() {}
    virtual std::shared_ptr<VKOContact> selected_suggestion_contact() { return nullptr; }
    virtual void select_next_suggestion() {}
    virtual void select_previous_suggestion() {}
};

// The row label of each type ("" for the subject).
std::string header_label(recipient_type type);

class VKOComposerSingleRecipientViewController
    : public std::enable_shared_from_this<VKOComposerSingleRecipientViewController> {
  public:
    explicit VKOComposerSingleRecipientViewController(recipient_type type);
    virtual ~VKOComposerSingleRecipientViewController();

    double max_height = 60;
    double min_height = 25;
    std::weak_ptr<VKOComposerSingleRecipientViewControllerProtocol> single_recipient_delegatex;
    recipient_type type;
    std::shared_ptr<VKOComposerMessageProtocol> composer_message;

    // The row's own widget, built on first use.
    Gtk::Box& view();
    Gtk::Label& field_desc();
    Gtk::Widget& field_content();
    Gtk::ScrolledWindow& field_scroll();
    Gtk::Separator& field_separator();

    // The size the content needs (width, height); 0 by 0 here.
    virtual std::pair<double, double> content_size();
    // Measures the content and tells the pane the row's height.
    void update_height();
    // The height last asked for (before the pane's clamp), for the pane.
    double content_height() const { return content_height_; }

  protected:
    virtual Gtk::Widget& make_content_field() = 0;
    // A measured natural height of a text view at its current width.
    static double measured_height(Gtk::Widget& field);

  private:
    struct parts;
    void setup_interface();
    std::unique_ptr<parts> parts_;
    Gtk::Widget* content_ = nullptr;
    double content_height_ = 0;
};

class VKOComposerTokenViewController : public VKOComposerSingleRecipientViewController {
  public:
    explicit VKOComposerTokenViewController(recipient_type type);
    ~VKOComposerTokenViewController() override;

    platform::token_field& field_token();
    std::pair<double, double> content_size() override;

    // Shows the message's addresses of the row's type without writing them
    // back, then follows every change of the tokens.
    void fill(std::shared_ptr<VKOComposerMessageProtocol> message);
    // The finished tokens' addresses into the message, when they differ.
    void update_composer_addresses();
    // The token or text under the cursor becomes the contact's address.
    bool replace_token_at_cursor(const std::shared_ptr<VKOContact>& contact);
    std::optional<std::string> text_at_cursor();
    std::size_t token_index_at_cursor();
    void show_suggestions_at_cursor();

    // What committed text becomes; each address is also saved as a contact.
    static std::vector<VKOComposerAddress> committed_addresses(const std::string& text);

  protected:
    Gtk::Widget& make_content_field() override;

  private:
    bool handle_key(int key);
    std::unique_ptr<platform::token_field> field_;
    bool filled_ = false;
};

class VKOComposerSubjectViewController : public VKOComposerSingleRecipientViewController {
  public:
    VKOComposerSubjectViewController();
    ~VKOComposerSubjectViewController() override;

    Gtk::TextView& field_subject();
    std::pair<double, double> content_size() override;
    std::string subject_text();

    void fill(std::shared_ptr<VKOComposerMessageProtocol> message);
    void update_subject();
    void update_window_title();

  protected:
    Gtk::Widget& make_content_field() override;

  private:
    std::unique_ptr<Gtk::TextView> field_;
};
