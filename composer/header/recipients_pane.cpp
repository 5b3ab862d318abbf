/*
 * Builds the composer's header from five row controllers and keeps its total height in step with
 * them. The widgets are made on first use of view(); rows then report their measured height to
 * recipient_height_changed, which stores it, resizes the row and passes the new sum to the
 * delegate. The toggle button's active flag is the one record of whether the Cc, Bcc and Reply-To
 * rows show: expanded() reads it, and apply_expanded_state brings icon, rows and heights into line
 * with it. The token rows share one suggestion list, made when first asked for and given up when
 * closed.
 */
#include "composer/header/recipients_pane.h"

#include <gtkmm.h>

#include "composer/header/suggestions.h"
#include "platform/foundation/localization.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/layer_widget.h"
#include "platform/ui/token_field.h"

// Keeping the widgets in this struct lets the header get by with forward declarations of the Gtk
// types. parts_ is null until setup_interface runs, so code that touches it directly must make
// sure of that first.
struct VKOComposerRecipientsViewController::parts {
    Gtk::Overlay view;
    Gtk::Box stack{Gtk::Orientation::VERTICAL};
    Gtk::Separator top_separator{Gtk::Orientation::HORIZONTAL};
    Gtk::ToggleButton expand_btn;
    Gtk::Image expand_icon;
};

std::shared_ptr<VKOComposerRecipientsViewController> VKOComposerRecipientsViewController::create() {
    // The constructor is private, which rules out make_shared. The pane still has to be owned by a
    // shared_ptr, because show_suggestions calls shared_from_this.
    std::shared_ptr<VKOComposerRecipientsViewController> pane(
        new VKOComposerRecipientsViewController());
    pane->to_recipients = std::make_shared<VKOComposerTokenViewController>(recipient_type::to);
    pane->cc_recipients = std::make_shared<VKOComposerTokenViewController>(recipient_type::cc);
    pane->bcc_recipients = std::make_shared<VKOComposerTokenViewController>(recipient_type::bcc);
    pane->replyto_recipients =
        std::make_shared<VKOComposerTokenViewController>(recipient_type::replyto);
    pane->subject_recipients = std::make_shared<VKOComposerSubjectViewController>();
    for (VKOComposerSingleRecipientViewController* row :
         {static_cast<VKOComposerSingleRecipientViewController*>(pane->to_recipients.get()),
          static_cast<VKOComposerSingleRecipientViewController*>(pane->cc_recipients.get()),
          static_cast<VKOComposerSingleRecipientViewController*>(pane->bcc_recipients.get()),
          static_cast<VKOComposerSingleRecipientViewController*>(pane->replyto_recipients.get()),
          static_cast<VKOComposerSingleRecipientViewController*>(pane->subject_recipients.get())}) {
        // The pane owns its rows, so they point back to it weakly; a strong pointer would keep
        // both alive for good. The two limits are copied, so a later change of the pane's tokens
        // does not reach the rows.
        row->single_recipient_delegatex = pane;
        row->min_height = pane->start_height_token;
        row->max_height = pane->max_height_token;
    }
    return pane;
}

VKOComposerRecipientsViewController::~VKOComposerRecipientsViewController() {
    // Weak pointers to the pane have expired by now, so if closing the list runs the callback from
    // show_suggestions, it finds no pane and does nothing.
    if (suggestion_window_controller) suggestion_window_controller->close();
}

Gtk::Overlay& VKOComposerRecipientsViewController::view() {
    if (!parts_) setup_interface();
    return parts_->view;
}

Gtk::ToggleButton& VKOComposerRecipientsViewController::expand_btn() {
    view();
    return parts_->expand_btn;
}

// Asking for the state builds the interface if need be, since only the toggle button holds it.
bool VKOComposerRecipientsViewController::expanded() {
    return expand_btn().get_active();
}

void VKOComposerRecipientsViewController::setup_interface() {
    // parts_ has to be set before the rest: apply_expanded_state, called at the end, goes through
    // expanded() to view(), which would start a second build if parts_ were still null.
    parts_ = std::make_unique<parts>();
    auto& p = *parts_;
    p.stack.append(p.top_separator);
    for (VKOComposerSingleRecipientViewController* row :
         {static_cast<VKOComposerSingleRecipientViewController*>(to_recipients.get()),
          static_cast<VKOComposerSingleRecipientViewController*>(cc_recipients.get()),
          static_cast<VKOComposerSingleRecipientViewController*>(bcc_recipients.get()),
          static_cast<VKOComposerSingleRecipientViewController*>(replyto_recipients.get()),
          static_cast<VKOComposerSingleRecipientViewController*>(subject_recipients.get())}) {
        auto& v = row->view();
        v.set_margin_start(static_cast<int>(left_margin_token));
        v.set_margin_end(static_cast<int>(right_margin_token));
        v.set_size_request(-1, static_cast<int>(start_height_token));
        p.stack.append(v);
    }
    // All five start at 34. With the toggle inactive, apply_expanded_state then sets the middle
    // three to 0, which leaves 34 + 34 = 68 unless a row has reported another height.
    to_h_constraint = cc_h_constraint = bcc_h_constraint = replyto_h_constraint =
        subject_h_constraint = start_height_token;
    p.view.set_child(p.stack);
    platform::set_accessible_label(p.view, platform::localized("Recipients"));
    // Symbolic icons follow the theme's foreground; dim-label greys them in
    // light and dark alike.
    // The theme gives a button room for a 16-point icon and its padding,
    // which would lie over the first To token: the toggle is its 20 × 12
    // and nothing more.
    p.expand_icon.set_pixel_size(12);
    p.expand_btn.set_child(p.expand_icon);
    p.expand_btn.set_has_frame(false);
    p.expand_btn.add_css_class("dim-label");
    p.expand_btn.add_css_class("kova-cc-toggle");
    // A size request is only a lower bound in GTK, so the theme's minimum size and padding must be
    // zeroed for 20 by 12 to hold. The provider is added to this button's style context, so other
    // buttons keep the theme's look.
    auto css = Gtk::CssProvider::create();
    css->load_from_data(
        "button.kova-cc-toggle { min-width: 0; min-height: 0; padding: 0; margin: 0; border: none; "
        "}");
    p.expand_btn.get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    p.expand_btn.set_overflow(Gtk::Overflow::HIDDEN);
    p.expand_btn.set_halign(Gtk::Align::START);
    p.expand_btn.set_valign(Gtk::Align::START);
    p.expand_btn.set_margin_start(20);
    p.expand_btn.set_margin_top(12);
    p.expand_btn.set_size_request(20, 12);
    p.expand_btn.set_tooltip_text("Cc, Bcc, Reply To");
    // GTK reads an icon button by its icon's type, not by its tool tip.
    platform::set_accessible_label(p.expand_btn, "Cc, Bcc, Reply To");
    p.expand_btn.signal_toggled().connect([this] { act_collapse(); });
    // An overlay child takes no room from the rows. The margins alone place it, from 20 to 40
    // across and 12 to 24 down.
    p.view.add_overlay(p.expand_btn);
    // The map signal comes each time the widget is shown again, not just the first time, so
    // view_did_appear has to bear repeated calls.
    p.view.signal_map().connect([this] { view_did_appear(); });
    // Rows start collapsed until restore_expanded_state.
    apply_expanded_state();
}

void VKOComposerRecipientsViewController::restore_expanded_state() {
    auto stored = platform::user_defaults::shared().integer(composer_expanded_key);
    std::size_t copies = 0;
    if (composer_message) {
        copies = composer_message->get_recipients(recipient_type::cc).size() +
                 composer_message->get_recipients(recipient_type::bcc).size();
    }
    // A stored 1 opens the rows whatever the message holds. A stored 0 opens them only for a
    // message with copies: one Cc and no Bcc gives copies = 1 and opens, while a Reply-To alone
    // does not count. A negative value keeps them closed even with copies.
    bool on = stored >= 1 || (stored == 0 && copies >= 1);
    if (on && !expanded()) {
        // Set without the toggle's own handler, which would store the state.
        restoring_ = true;
        expand_btn().set_active(true);
        restoring_ = false;
    }
    apply_expanded_state();
}

void VKOComposerRecipientsViewController::act_collapse() {
    if (restoring_) return;
    auto& defaults = platform::user_defaults::shared();
    // The toggled signal follows the change of the flag, so expanded() already gives the new state
    // here.
    defaults.set_integer(composer_expanded_key, expanded() ? 1 : 0);
    defaults.synchronize();
    apply_expanded_state();
}

// An empty height leaves the row's size request as it was. Fractions are cut off, so 40.7 asks for
// 40, while the stored constraint and the total keep the full value.
void VKOComposerRecipientsViewController::apply_height(
    VKOComposerSingleRecipientViewController& row, const std::optional<double>& height) {
    if (height) row.view().set_size_request(-1, static_cast<int>(*height));
}

void VKOComposerRecipientsViewController::apply_expanded_state() {
    // This call must come before parts_ is used below, because it builds the widgets if they do
    // not exist yet.
    bool on = expanded();
    parts_->expand_icon.set_from_icon_name(on ? "pan-down-symbolic" : "pan-end-symbolic");
    double h = on ? start_height_token : 0;
    cc_h_constraint = bcc_h_constraint = replyto_h_constraint = h;
    for (auto* row : {cc_recipients.get(), bcc_recipients.get(), replyto_recipients.get()}) {
        row->field_token().set_editable(on);
        row->view().set_visible(on);
        if (on) {
            apply_height(*row, h);
            // The row is back at 34 at this point; measuring it lets its report replace that
            // starting height with what its tokens need.
            row->update_height();
        }
    }
    // Needed for collapsing above all, where the loop measures no row and so nothing else would
    // pass on the smaller total.
    update_recipients_height();
}

void VKOComposerRecipientsViewController::fill_rows() {
    view();
    for (auto* row : {to_recipients.get(), cc_recipients.get(), bcc_recipients.get(),
                      replyto_recipients.get()}) {
        row->fill(composer_message);
    }
    subject_recipients->fill(composer_message);
}

// Hidden rows are included, so text typed into Cc before the rows were collapsed is committed too.
void VKOComposerRecipientsViewController::commit_typed_recipients() {
    for (auto* row :
         {to_recipients.get(), cc_recipients.get(), bcc_recipients.get(), replyto_recipients.get()})
        row->field_token().commit();
}

void VKOComposerRecipientsViewController::recipient_height_changed(
    VKOComposerSingleRecipientViewController& row, double, double height) {
    // While collapsed, reports from the three optional rows are not stored, so their constraints
    // stay at 0 until apply_expanded_state opens them again. To and subject reports count in both
    // states.
    bool on = expanded();
    switch (row.type) {
        case recipient_type::to:
            to_h_constraint = height;
            break;
        case recipient_type::cc:
            if (on) cc_h_constraint = height;
            break;
        case recipient_type::bcc:
            if (on) bcc_h_constraint = height;
            break;
        case recipient_type::replyto:
            if (on) replyto_h_constraint = height;
            break;
        case recipient_type::subject:
            subject_h_constraint = height;
            break;
        default:
            return;
    }
    if (row.type == recipient_type::to || row.type == recipient_type::subject || on) {
        apply_height(row, height);
    }
    update_recipients_height();
}

void VKOComposerRecipientsViewController::update_recipients_height() {
    auto value = [](const std::optional<double>& h) { return h.value_or(0); };
    double total = value(to_h_constraint) + value(subject_h_constraint);
    // parts_ is tested first because expanded() would otherwise build the whole interface just to
    // add up heights. With each row at 34 the total is 68 collapsed and 5 × 34 = 170 expanded; a
    // constraint without a value adds 0.
    if (parts_ && expanded()) {
        total += value(cc_h_constraint) + value(bcc_h_constraint) + value(replyto_h_constraint);
    }
    height_ = total;
    if (auto delegate = recipient_delegatex.lock()) delegate->set_recipients_height(total);
}

void VKOComposerRecipientsViewController::view_did_appear() {
    bool has_to = composer_message && !composer_message->get_recipients(recipient_type::to).empty();
    // A pane without a message counts as having no To recipient. Focus can only be taken inside a
    // window, hence the test for a root.
    if (!has_to && view().get_root()) to_recipients->field_token().grab_focus();
    update_recipients_height();
}

void VKOComposerRecipientsViewController::show_suggestions(const std::string& text,
                                                           VKOComposerTokenViewController& row) {
    if (!suggestion_window_controller) {
        // The pane owns the controller and the controller's callback refers to the pane, so a
        // strong capture would form a cycle that never frees either.
        std::weak_ptr<VKOComposerRecipientsViewController> weak = shared_from_this();
        suggestion_window_controller =
            std::make_shared<VKOComposerSuggestionWindowController>([weak] {
                if (auto pane = weak.lock()) pane->close_suggestion_window();
            });
    }
    suggestion_window_controller->show_suggestions(text, row);
}

// Unlike close_suggestion_window, this keeps the controller, and the next show_suggestions uses it
// again.
void VKOComposerRecipientsViewController::hide_suggestion_window() {
    if (suggestion_window_controller) suggestion_window_controller->close();
}

// Moving the pointer into the idle handler empties the member at once, so a show_suggestions that
// comes before the handler runs makes a new controller. The handler captures only that pointer and
// does not depend on the pane still existing.
void VKOComposerRecipientsViewController::close_suggestion_window() {
    if (!suggestion_window_controller) return;
    suggestion_window_controller->close();
    // The list may be closing from inside one of its own handlers: it goes
    // once that handler has returned.
    Glib::signal_idle().connect_once(
        [gone = std::move(suggestion_window_controller)]() mutable { gone.reset(); });
}

// Null means that no list exists or, depending on the controller, that nothing in it is selected.
std::shared_ptr<VKOContact> VKOComposerRecipientsViewController::selected_suggestion_contact() {
    return suggestion_window_controller ? suggestion_window_controller->selected_contact()
                                        : nullptr;
}

void VKOComposerRecipientsViewController::select_next_suggestion() {
    if (suggestion_window_controller) suggestion_window_controller->select_next();
}

void VKOComposerRecipientsViewController::select_previous_suggestion() {
    if (suggestion_window_controller) suggestion_window_controller->select_previous();
}
