#include "composer/header/recipient_rows.h"

#include <gtkmm.h>

#include "composer/drafts/composer_message_utility.h"
#include "people/contact_utility.h"
#include "platform/entity/stack.h"
#include "platform/foundation/localization.h"
#include "platform/text/mail_address.h"
#include "platform/ui/layer_widget.h"
#include "platform/ui/token_field.h"
#include "platform/ui/token_text.h"

std::string header_label(recipient_type type) {
    switch (type) {
        case recipient_type::from:
            return platform::localized("From:");
        case recipient_type::to:
            return platform::localized("To:");
        case recipient_type::cc:
            return platform::localized("Cc:");
        case recipient_type::bcc:
            return platform::localized("Bcc:");
        case recipient_type::replyto:
            return platform::localized("Reply To:");
        case recipient_type::date:
            return platform::localized("Date:");
        default:
            return "";
    }
}

struct VKOComposerSingleRecipientViewController::parts {
    Gtk::Box view{Gtk::Orientation::VERTICAL};
    Gtk::Box line{Gtk::Orientation::HORIZONTAL};
    Gtk::Label desc;
    Gtk::ScrolledWindow scroll;
    Gtk::Separator separator{Gtk::Orientation::HORIZONTAL};
};

VKOComposerSingleRecipientViewController::VKOComposerSingleRecipientViewController(
    recipient_type type)
    : type(type) {}

VKOComposerSingleRecipientViewController::~VKOComposerSingleRecipientViewController() = default;

Gtk::Box& VKOComposerSingleRecipientViewController::view() {
    if (!parts_) setup_interface();
    return parts_->view;
}
Gtk::Label& VKOComposerSingleRecipientViewController::field_desc() {
    view();
    return parts_->desc;
}
Gtk::ScrolledWindow& VKOComposerSingleRecipientViewController::field_scroll() {
    view();
    return parts_->scroll;
}
Gtk::Separator& VKOComposerSingleRecipientViewController::field_separator() {
    view();
    return parts_->separator;
}
Gtk::Widget& VKOComposerSingleRecipientViewController::field_content() {
    if (!content_) content_ = &make_content_field();
    return *content_;
}

void VKOComposerSingleRecipientViewController::setup_interface() {
    parts_ = std::make_unique<parts>();
    auto& p = *parts_;
    p.view.add_css_class("kova-recipient-row");
    p.desc.set_text(header_label(type));
    p.desc.add_css_class("dim-label");
    p.desc.set_xalign(0);
    p.desc.set_valign(Gtk::Align::START);
    p.desc.set_margin_top(8);
    p.scroll.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::EXTERNAL);
    p.scroll.set_has_frame(false);
    p.scroll.set_hexpand(true);
    p.scroll.set_vexpand(true);
    p.scroll.set_margin_top(type == recipient_type::subject ? 3 : 8);
    p.scroll.set_margin_start(type == recipient_type::to ? 20 : 5);
    p.scroll.set_child(field_content());
    field_content().set_hexpand(true);
    // Read by the row's name: the field and its scroller are otherwise read
    // by their types, and the subject row's header label is empty.
    std::string name = header_label(type);
    if (name.ends_with(':')) name.pop_back();
    if (type == recipient_type::subject) name = platform::localized("Subject");
    platform::set_accessible_label(p.scroll, name);
    platform::set_accessible_label(field_content(), name);
    if (p.desc.get_text().empty()) platform::hide_from_screen_reader(p.desc);
    p.line.set_vexpand(true);
    p.line.append(p.desc);
    p.line.append(p.scroll);
    p.view.append(p.line);
    p.view.append(p.separator);
}

std::pair<double, double> VKOComposerSingleRecipientViewController::content_size() {
    return {0, 0};
}

double VKOComposerSingleRecipientViewController::measured_height(Gtk::Widget& field) {
    int width = field.get_width();
    int minimum = 0, natural = 0, min_base = 0, nat_base = 0;
    field.measure(Gtk::Orientation::VERTICAL, width > 0 ? width : -1, minimum, natural, min_base,
                  nat_base);
    return natural;
}

void VKOComposerSingleRecipientViewController::update_height() {
    auto [width, height] = content_size();
    auto heights = platform::row_height_for(height, min_height, max_height);
    content_height_ = heights.content;
    // The row is as high as this rule says. A scrollbar that may show holds
    // its scrolled window to the scrollbar's own least height, which differs
    // from this one and changes with the scrollbar's state after the first
    // frame, moving everything under the header; so there is one only while
    // the content is taller than the row may grow.
    if (parts_) {
        parts_->scroll.set_policy(Gtk::PolicyType::NEVER, heights.content > heights.row
                                                              ? Gtk::PolicyType::AUTOMATIC
                                                              : Gtk::PolicyType::EXTERNAL);
    }
    if (auto pane = single_recipient_delegatex.lock()) {
        pane->recipient_height_changed(*this, width, heights.row);
    }
}

// Token row

VKOComposerTokenViewController::VKOComposerTokenViewController(recipient_type type)
    : VKOComposerSingleRecipientViewController(type) {}

VKOComposerTokenViewController::~VKOComposerTokenViewController() = default;

namespace {

platform::field_token token_of(const VKOComposerAddress& address) {
    return {display_string(address), platform::editing_string({address.name, address.mail}),
            address, platform::is_mail_address(address.mail)};
}

}  // namespace

std::vector<VKOComposerAddress> VKOComposerTokenViewController::committed_addresses(
    const std::string& text) {
    std::vector<VKOComposerAddress> addresses;
    for (auto& entry : platform::split_recipients(text)) {
        auto address = make_composer_address(entry.mail, entry.name);
        // Typed addresses become contacts for later suggestions; nobody waits
        // for the save, and a failed one only loses that suggestion.
        if (auto stack = platform::entity::stack::default_stack()) {
            stack->perform_write([mail = address.mail, name = address.name](auto& tx) {
                VKOContactUtility::contact_fields fields;
                fields.address = mail;
                fields.first_name = name;
                fields.provider = "App";
                fields.address_type = 0;
                VKOContactUtility::update_contact(fields, tx);
            });
        }
        addresses.push_back(std::move(address));
    }
    return addresses;
}

platform::token_field& VKOComposerTokenViewController::field_token() {
    if (!field_) {
        field_ = std::make_unique<platform::token_field>();
        field_->commit_text = [](const std::string& text) {
            std::vector<platform::field_token> tokens;
            for (const auto& address : committed_addresses(text))
                tokens.push_back(token_of(address));
            return tokens;
        };
        field_->key_pressed = [this](platform::token_field::key k) {
            return handle_key(static_cast<int>(k));
        };
        field_->text_changed = [this] {
            update_height();
            update_composer_addresses();
            show_suggestions_at_cursor();
        };
    }
    return *field_;
}

Gtk::Widget& VKOComposerTokenViewController::make_content_field() {
    return field_token();
}

std::pair<double, double> VKOComposerTokenViewController::content_size() {
    auto& field = field_token();
    return {static_cast<double>(field.get_width()), measured_height(field)};
}

void VKOComposerTokenViewController::fill(std::shared_ptr<VKOComposerMessageProtocol> message) {
    composer_message = std::move(message);
    auto& field = field_token();
    field.value_set = nullptr;
    std::vector<platform::field_element> value;
    if (composer_message) {
        for (const auto& address : composer_message->get_recipients(type)) {
            value.emplace_back(token_of(address));
        }
    }
    field.set_object_value(value);
    field.value_set = [this] { update_composer_addresses(); };
    std::weak_ptr<VKOComposerSingleRecipientViewController> weak = shared_from_this();
    Glib::signal_idle().connect_once([weak] {
        if (auto row = weak.lock()) row->update_height();
    });
}

void VKOComposerTokenViewController::update_composer_addresses() {
    if (!composer_message) return;
    std::vector<VKOComposerAddress> addresses;
    for (const auto& element : field_token().object_value()) {
        if (const auto* token = std::get_if<platform::field_token>(&element)) {
            if (const auto* address = std::any_cast<VKOComposerAddress>(&token->value)) {
                addresses.push_back(*address);
            }
        }
    }
    if (same_recipients(addresses, composer_message->get_recipients(type))) return;
    composer_message->set_recipients(type, std::move(addresses));
    composer_message->mark_modified();
}

std::size_t VKOComposerTokenViewController::token_index_at_cursor() {
    auto& field = field_token();
    return platform::token_index_at_cursor(
        platform::token_field::walk_elements(field.object_value()), field.cursor_offset());
}

std::optional<std::string> VKOComposerTokenViewController::text_at_cursor() {
    auto& field = field_token();
    return platform::text_at_cursor(platform::token_field::walk_elements(field.object_value()),
                                    field.cursor_offset());
}

void VKOComposerTokenViewController::show_suggestions_at_cursor() {
    auto text = text_at_cursor();
    auto pane = single_recipient_delegatex.lock();
    if (!text || !pane) return;
    pane->show_suggestions(std::string(platform::blank_controls(*text)), *this);
}

bool VKOComposerTokenViewController::replace_token_at_cursor(
    const std::shared_ptr<VKOContact>& contact) {
    auto& field = field_token();
    auto value = field.object_value();
    std::size_t index = token_index_at_cursor();
    if (index >= value.size()) return false;
    auto address = VKOComposerProxyMessageUtility::create_composer_contact(contact);
    if (!address) return false;
    value[index] = token_of(*address);
    field.set_object_value(value);
    update_composer_addresses();
    if (auto pane = single_recipient_delegatex.lock()) pane->close_suggestion_window();
    return true;
}

bool VKOComposerTokenViewController::handle_key(int k) {
    using key = platform::token_field::key;
    auto pane = single_recipient_delegatex.lock();
    switch (static_cast<key>(k)) {
        case key::up:
            if (pane) pane->select_previous_suggestion();
            return true;
        case key::down:
            if (pane) pane->select_next_suggestion();
            return true;
        case key::escape:
            if (pane) pane->close_suggestion_window();
            return true;
        case key::backspace: {
            // Read the text after the deletion the view is about to make.
            std::weak_ptr<VKOComposerSingleRecipientViewController> weak = shared_from_this();
            Glib::signal_idle().connect_once([weak] {
                if (auto row =
                        std::static_pointer_cast<VKOComposerTokenViewController>(weak.lock())) {
                    row->show_suggestions_at_cursor();
                }
            });
            return false;
        }
        case key::enter:
        case key::tab: {
            auto contact = pane ? pane->selected_suggestion_contact() : nullptr;
            if (!contact) return false;
            replace_token_at_cursor(contact);
            return true;
        }
    }
    return false;
}

// Subject row

VKOComposerSubjectViewController::VKOComposerSubjectViewController()
    : VKOComposerSingleRecipientViewController(recipient_type::subject) {}

VKOComposerSubjectViewController::~VKOComposerSubjectViewController() = default;

Gtk::TextView& VKOComposerSubjectViewController::field_subject() {
    if (!field_) {
        field_ = std::make_unique<Gtk::TextView>();
        field_->set_wrap_mode(Gtk::WrapMode::WORD_CHAR);
        field_->set_accepts_tab(false);
        // The desktop's interface font, at the subject's larger size.
        field_->add_css_class("kova-subject");
        auto css = Gtk::CssProvider::create();
        css->load_from_data("textview.kova-subject { font-size: 17pt; }");
        field_->get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        platform::blank_control_insertions(*field_);
        auto keys = Gtk::EventControllerKey::create();
        keys->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
        keys->signal_key_pressed().connect(
            [](guint keyval, guint, Gdk::ModifierType) {
                return keyval == GDK_KEY_Return || keyval == GDK_KEY_KP_Enter ||
                       keyval == GDK_KEY_ISO_Enter;
            },
            false);
        field_->add_controller(keys);
        field_->get_buffer()->signal_changed().connect([this] {
            update_height();
            update_subject();
            update_window_title();
        });
    }
    return *field_;
}

Gtk::Widget& VKOComposerSubjectViewController::make_content_field() {
    return field_subject();
}

std::string VKOComposerSubjectViewController::subject_text() {
    return field_subject().get_buffer()->get_text().raw();
}

std::pair<double, double> VKOComposerSubjectViewController::content_size() {
    auto& field = field_subject();
    double height = subject_text().empty() ? 0 : measured_height(field);
    return {static_cast<double>(field.get_width()), height};
}

void VKOComposerSubjectViewController::fill(std::shared_ptr<VKOComposerMessageProtocol> message) {
    composer_message = std::move(message);
    field_subject().get_buffer()->set_text(composer_message ? composer_message->subject : "");
    update_window_title();
    std::weak_ptr<VKOComposerSingleRecipientViewController> weak = shared_from_this();
    Glib::signal_idle().connect_once([weak] {
        if (auto row = weak.lock()) row->update_height();
    });
}

void VKOComposerSubjectViewController::update_subject() {
    if (!composer_message) return;
    std::string text = subject_text();
    if (text == composer_message->subject) return;
    composer_message->subject = std::move(text);
    composer_message->mark_modified();
}

void VKOComposerSubjectViewController::update_window_title() {
    auto* window = dynamic_cast<Gtk::Window*>(field_subject().get_root());
    if (!window) return;
    std::string text = subject_text();
    window->set_title(text.empty() ? platform::localized("New Message") : text);
}
