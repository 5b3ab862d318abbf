/*
 * Draws one thread in the message list and hands the user's clicks to the list's delegate. The
 * layers are laid out once and then filled again for each thread the row shows, so whatever
 * depends on the thread has to be reset during filling. The unread and star buttons ask the
 * delegate for an action, chosen from the stored message, and do not change the model themselves.
 * Sender pictures may arrive late, so they are checked against the message shown at that moment.
 * Behind a swiped row lies a separate view that switches between a grey resting state and a
 * coloured armed one.
 */
#include "mainwindow/thread_list/message_row.h"

#include <cmath>

#include "Core/preferences/preference_data.h"
#include "Core/utilities/address_text.h"
#include "Core/utilities/color_manager.h"
#include "Core/utilities/color_utilities.h"
#include "content/spoken_page.h"
#include "mainwindow/appearance/font_manager.h"
#include "mainwindow/appearance/tinted_image.h"
#include "mainwindow/thread_list/date_utility.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/localization.h"
#include "platform/layer/transaction.h"
#include "store/model/model.h"
#include "store/thread_utility.h"
#include "toolkit/layers/constraints.h"

namespace {

// build_layers adds the date's width constraint under this name and fill looks it up again to
// resize it, so both must use the same one.
constexpr const char* date_width_id = "date_width";
const platform::color white{1, 1, 1, 1};
const platform::color light_gray{2.0 / 3.0, 2.0 / 3.0, 2.0 / 3.0, 1};
const platform::color red{1, 0.23, 0.19, 1};
const platform::color dark_window{0.17, 0.17, 0.17, 1};

// Takes the colour by value, so a palette entry passed in keeps its own alpha.
platform::color with_alpha(platform::color c, double alpha) {
    c.alpha = alpha;
    return c;
}

void set_text(LMNLabelView& label, std::string text) {
    label.text_layer->set_string(std::move(text));
}

void set_font(LMNLabelView& label, const platform::font& f) {
    label.text_layer->set_font(f);
    label.text_layer->set_font_size(f.point_size);
}

void set_color(LMNLabelView& label, const platform::color& c) {
    label.custom_color = true;
    label.text_layer->set_foreground(c);
}

bool has_text(const std::optional<std::string>& s) {
    if (!s) return false;
    // The bytes are read as unsigned because std::isspace is undefined for negative values, which
    // non-ASCII bytes would be where char is signed. A string of blanks counts as no text.
    for (unsigned char ch : *s)
        if (!std::isspace(ch)) return true;
    return false;
}

// The first `n` characters of UTF-8 text, never cutting one in two.
std::string prefix_chars(const std::string& text, std::size_t n) {
    // Counts code points and steps by their byte length. For "né!" and n = 2 it passes one byte
    // for "n" and two for "é", and so keeps three bytes.
    std::size_t i = 0, count = 0;
    while (i < text.size() && count < n) {
        unsigned char c = text[i];
        // The lead byte tells the length of the sequence. A stray continuation byte matches none
        // of the patterns and counts as one, so the loop moves forward on malformed text as well.
        std::size_t len = c < 0x80         ? 1
                          : (c >> 5) == 6  ? 2
                          : (c >> 4) == 14 ? 3
                          : (c >> 3) == 30 ? 4
                                           : 1;
        i += len;
        ++count;
    }
    // A sequence cut off at the end can carry i past the text: a lone lead byte of a three-byte
    // character gives i = 3 for a size of 1.
    return text.substr(0, std::min(i, text.size()));
}

bool icons_on() {
    return VKOPreferenceData::shared().get_int("pref_show_icons") == 1;
}

// The first letter or digit of the name, else of the mail.
std::string initials_of(const std::string& name, const std::string& mail) {
    // The whole name is searched before the mail. In the C locale std::isalnum accepts ASCII
    // alone, so the bytes of an accented letter are passed over and "Élan" gives "L".
    for (const std::string* from : {&name, &mail})
        for (unsigned char c : *from)
            if (std::isalnum(c)) return std::string(1, char(std::toupper(c)));
    return "?";
}

}  // namespace

// Returns a reference so that the source can be installed by assignment. It starts out null, and
// the code that asks for pictures tests for that.
std::shared_ptr<VKORowIconSource>& VKORowIconSource::shared() {
    static std::shared_ptr<VKORowIconSource> source;
    return source;
}

// Read when a row builds its layers and registers for icon notices; a sender set later does not
// reach rows already built.
const void*& VKORowIconSource::notification_sender() {
    static const void* sender = nullptr;
    return sender;
}

// The star.

std::shared_ptr<LMNImageView> LMNMessageTableCellViewButton::overlay_image_view() {
    if (!overlay_image_view_) {
        overlay_image_view_ = LMNView::make<LMNImageView>();
        overlay_image_view_->set_opacity(alpha_overlay_image_view);
        overlay_image_view_->set_contents_scale(2.0);
    }
    return overlay_image_view_;
}

void LMNMessageTableCellViewButton::build_layers() {
    LMNButtonView::build_layers();
    enable_hover = true;
    use_overlay = false;
    auto overlay_view = overlay_image_view();
    base->insert_sublayer(overlay_view, 0);
    fill_superlayer(*overlay_view);
    // The getter makes the overlay visible, so it is hidden here until the pointer arrives.
    overlay_view->set_opacity(0);
}

void LMNMessageTableCellViewButton::set_hovering(bool value) {
    LMNButtonView::set_hovering(value);
    auto overlay_view = overlay_image_view();
    // Hovering previews the star just where there is none yet. The image is taken at this moment,
    // so one assigned after the layers were built is used too.
    if (status == button_status::off && value) {
        overlay_view->set_contents(image);
        overlay_view->set_opacity(alpha_overlay_image_view);
    } else {
        overlay_view->set_opacity(0);
    }
}

// The unread dot.

platform::color LMNMessageTableCellViewUnreadButton::pressed_color() {
    return color_from_hsb(340.0, 1.0, 1.0, 1.0);
}

std::shared_ptr<LMNView> LMNMessageTableCellViewUnreadButton::overlay_unread_view() {
    if (!overlay_unread_view_) {
        overlay_unread_view_ = LMNView::make<LMNView>();
        overlay_unread_view_->set_opacity(alpha_overlay);
        overlay_unread_view_->set_corner_radius(base->corner_radius());
        overlay_unread_view_->set_contents_scale(2.0);
    }
    return overlay_unread_view_;
}

void LMNMessageTableCellViewUnreadButton::build_layers() {
    LMNButtonView::build_layers();
    enable_hover = true;
    use_overlay = false;
    // The radius is set before overlay_unread_view is first called, because that getter copies it
    // once; the other way round the overlay would keep the earlier radius. Five is half the dot's
    // side of 10 set by the row.
    base->set_corner_radius(5);
    base->set_background(VKOColorManager::shared().accent);
    auto overlay_view = overlay_unread_view();
    attach_subview(overlay_view, 0);
    fill_superlayer(*overlay_view);
    overlay_view->set_opacity(0);
}

void LMNMessageTableCellViewUnreadButton::render_status(button_status s) {
    // A disabled dot keeps the colour it had, whatever status is asked for.
    if (!enabled) return;
    switch (s) {
        case button_status::off:
            // A read message has no dot at all; the button stays in place without a background and
            // can still be hovered and clicked.
            base->set_background(std::nullopt);
            break;
        case button_status::mixed:
            base->set_background(pressed_color());
            break;
        case button_status::on:
            base->set_background(VKOColorManager::shared().accent);
            break;
    }
}

void LMNMessageTableCellViewUnreadButton::set_hovering(bool value) {
    LMNButtonView::set_hovering(value);
    auto overlay_view = overlay_unread_view();
    // Over a read message the overlay shows where the dot would go, in the pressed colour. An
    // unread one already has its dot, so the overlay stays hidden.
    if (status == button_status::off && value) {
        overlay_view->set_background(pressed_color());
        overlay_view->set_opacity(alpha_overlay);
    } else {
        overlay_view->set_opacity(0);
    }
}

// The row's content.

LMNMessageTableCellView::~LMNMessageTableCellView() = default;

// The row's object may be held as a plain entity or as a thread sort; both forms are accepted, and
// an entity of another kind ends as null.
std::shared_ptr<VKOThreadSort> LMNMessageTableCellView::sort_row() const {
    std::shared_ptr<VKOThreadSort> row;
    if (const auto* o = object_as<std::shared_ptr<platform::entity::object>>())
        row = std::dynamic_pointer_cast<VKOThreadSort>(*o);
    else if (const auto* s = object_as<std::shared_ptr<VKOThreadSort>>())
        row = *s;
    // Callers use the thread and the message without testing them, so an entry lacking either is
    // treated as no entry.
    if (!row || !row->thread() || !row->message()) return nullptr;
    return row;
}

void LMNMessageTableCellView::build_layers() {
    const auto& palette = VKOColorManager::shared();
    // The icon setting is read once here, and the layout keeps it for the life of these layers.
    // With icons the texts start at 67, which is 7 points past the picture's right edge at 28 + 32
    // = 60; without them they start at 27.
    shows_icons = icons_on();
    const double text_x = shows_icons ? 67 : 27;

    filino_view->set_name("filino_view");
    attach_subview(filino_view);
    filino_view->set_background(with_alpha(light_gray, 0.2));
    pin_min_x(*filino_view, 0);
    fill_superlayer_width(*filino_view);
    equal_superlayer_height(*filino_view, 1, 0);
    pin_max_y(*filino_view, std::nullopt, 0);

    date_label->set_name("date_label");
    attach_subview(date_label);
    set_font(*date_label, platform::font::system(13));
    set_color(*date_label, palette.accent);
    date_label->text_layer->set_alignment(platform::text_alignment::right);
    pin_min_y(*date_label, std::nullopt, 15);
    equal_superlayer_height(*date_label, 15, 0);
    pin_max_x(*date_label, 20);
    // Sized to its text at every fill.
    date_label->add_constraint(std::make_shared<LMNCAConstraint>(
        platform::constraint_attribute::width, "superlayer", platform::constraint_attribute::width,
        0.0, 80.0, std::string(date_width_id)));

    img_view->set_name("img_view");
    attach_subview(img_view);
    img_view->set_corner_radius(16);
    img_view->set_masks_to_bounds(true);
    img_view->set_hidden(!shows_icons);
    pin_min_y(*img_view, std::nullopt, 14);
    pin_min_x(*img_view, 28);
    equal_superlayer_width(*img_view, 32, 0);
    equal_superlayer_height(*img_view, 32, 0);
    // The border and the initials are children of the picture view, so hiding or clipping that
    // view covers them too.
    img_view->attach_subview(img_border);
    img_border->set_corner_radius(16);
    img_border->set_border(1, palette.folder_background);
    fill_superlayer(*img_border);
    img_view->attach_subview(initials_label);
    set_font(*initials_label, platform::font::system(14));
    set_color(*initials_label, white);
    initials_label->text_layer->set_alignment(platform::text_alignment::center);
    center_y_in_superlayer(*initials_label, 0);
    fill_superlayer_width(*initials_label);
    equal_superlayer_height(*initials_label, 18, 0);

    from_label->set_name("from_label");
    attach_subview(from_label);
    set_font(*from_label, platform::font::system(13));
    set_color(*from_label, palette.subjectUnselected);
    pin_min_x(*from_label, text_x);
    pin_min_y(*from_label, std::nullopt, 15);
    equal_superlayer_height(*from_label, 20, 0);
    // The sender's right edge hangs on the date label, so a shorter date text gives the sender
    // more room without further work.
    place_before_sibling(*from_label, *date_label, std::nullopt, 5);

    thread_border->set_name("thread_border");
    attach_subview(thread_border);
    set_color(*thread_border, white);
    thread_border->set_corner_radius(5);
    thread_border->attach_subview(thread_box);
    thread_box->set_corner_radius(5);
    thread_box->set_border(1, palette.subject);
    fill_superlayer(*thread_box);
    // The badge has a plain frame instead of constraints because layout_subject moves it for each
    // thread. It stays hidden until a thread with at least two messages is shown.
    thread_border->set_frame({0, 34, 15, 15});
    thread_border->set_hidden(true);

    thread_label->set_name("thread_label");
    thread_border->attach_subview(thread_label);
    set_font(*thread_label, platform::font::system(11));
    set_color(*thread_label, palette.subject);
    thread_label->text_layer->set_alignment(platform::text_alignment::center);
    thread_label->set_frame({0, 0, 15, 15});

    attachment_view->set_name("attachment_view");
    attach_subview(attachment_view);
    attachment_view->image = platform::image::named("icons8-attach-64");
    attachment_view->darkmode_image =
        attachment_view->image ? tinted_image(attachment_view->image, white) : nullptr;
    attachment_view->set_contents(dark_mode ? attachment_view->darkmode_image
                                            : attachment_view->image);
    attachment_view->set_opacity(0.8);
    attachment_view->set_frame({0, 32, 20, 20});
    attachment_view->set_hidden(true);

    subject_label->set_name("subject_label");
    attach_subview(subject_label);
    set_font(*subject_label, VKOFontManager::shared().get_font("SFProDisplay-Regular", 19));
    set_color(*subject_label, palette.subject);
    // The width of 10 is a placeholder; layout_subject replaces it once the text is known.
    subject_label->set_frame({text_x, 30, 10, 25});

    detail_label->set_name("detail_label");
    attach_subview(detail_label);
    set_font(*detail_label, platform::font::system(12));
    set_color(*detail_label, palette.subjectUnselected);
    detail_label->text_layer->set_wrapped(true);
    pin_min_y(*detail_label, std::nullopt, 53);
    // The snippet starts at 27 with or without icons: the picture ends at 14 + 32 = 46, above the
    // 53 where the snippet begins.
    pin_min_x(*detail_label, 27);
    pin_max_x(*detail_label, 24);
    pin_max_y(*detail_label, std::nullopt, 15);

    // The row owns its buttons and they own these blocks, so a strong pointer inside would form a
    // cycle and the row would never be freed.
    std::weak_ptr<LMNMessageTableCellView> weak =
        std::static_pointer_cast<LMNMessageTableCellView>(shared_from_this());
    unread_view->set_name("unread_view");
    unread_view->type = button_type::toggle;
    unread_view->accessible_name = platform::localized("Unread");
    attach_subview(unread_view);
    pin_min_y(*unread_view, std::nullopt, 37);
    pin_min_x(*unread_view, 7);
    equal_superlayer_width(*unread_view, 10, 0);
    equal_superlayer_height(*unread_view, 10, 0);
    unread_view->click_block = [weak](LMNButtonView&) {
        if (auto self = weak.lock()) self->toggle_unread();
    };

    starred_view->set_name("starred_view");
    starred_view->type = button_type::toggle;
    starred_view->accessible_name = platform::localized("Starred");
    starred_view->image = platform::image::named("starredicon");
    starred_view->mixed_image =
        starred_view->image ? tinted_image(starred_view->image, red) : nullptr;
    starred_view->image_view();
    attach_subview(starred_view);
    pin_min_y(*starred_view, std::nullopt, 16);
    pin_min_x(*starred_view, 5);
    equal_superlayer_width(*starred_view, 14, 0);
    equal_superlayer_height(*starred_view, 14, 0);
    starred_view->click_block = [weak](LMNButtonView&) {
        if (auto self = weak.lock()) self->toggle_star();
    };

    attach_subview(section_view);
    section_view->set_contents(platform::image::named("grab_handler"));
    section_view->set_background(platform::color{0, 1, 1, 0});
    pin_max_x(*section_view, 0);
    pin_max_y(*section_view, std::nullopt, 1);
    equal_superlayer_width(*section_view, 36, 0);
    equal_superlayer_height(*section_view, 36, 0);
    section_view->set_hidden(true);

    selection_view->set_name("selection");
    attach_subview(selection_view);
    fill_superlayer(*selection_view);
    // The tint lies over the whole row; the dot and the star under it take
    // their own clicks and hovers.
    selection_view->set_takes_hits(false);

    // Sets the resting background for the current appearance; show_action raises it when a swipe
    // begins.
    update_background(false);
    icon_observer_ = platform::notification_center::default_center().add_observer(
        "icon_downloaded_noty", VKORowIconSource::notification_sender(),
        [weak](const platform::notification& note) {
            if (auto self = weak.lock()) self->icon_changed(note);
        });
}

void LMNMessageTableCellView::set_selected(bool flag) {
    selected = flag;
    platform::transaction t;
    t.set_disable_actions(true);
    // Deselecting sets the same tint with an alpha of zero instead of hiding the layer, so the
    // selection view stays in place.
    selection_view->set_background(with_alpha(VKOColorManager::shared().accent, flag ? 0.1 : 0.0));
}

// In light mode the row is white in either state. In dark mode it is see-through at rest and takes
// an opaque window colour when raised, so that the swipe view behind it does not show through the
// texts.
void LMNMessageTableCellView::update_background(bool raised) {
    if (!is_dark_mode()) {
        set_background(white);
        return;
    }
    if (!raised) {
        set_background(platform::color{0, 0, 0, 0});
        return;
    }
    platform::transaction t;
    t.set_disable_actions(true);
    set_background(dark_window);
}

// In a single account the sender shows by full name, then mail, then "Unknown". In the unified
// list the first name is tried before these and the receiving account is added, so a first name
// "Ann" and an account "Work" give "Ann to Work". A message without a sender gives an empty text
// in both cases.
std::string LMNMessageTableCellView::sender_text(const VKOMessage& message, bool unified) {
    auto from = message.from();
    if (!from) return {};
    std::string name;
    if (unified && has_text(from->firstName()))
        name = *from->firstName();
    else if (has_text(from->fullName()))
        name = *from->fullName();
    else if (from->mail())
        name = *from->mail();
    else
        name = platform::localized("Unknown");
    if (!unified) return name;
    std::string account_text;
    if (auto account = message.account()) {
        if (has_text(account->name()))
            account_text = *account->name();
        else if (account->mail())
            account_text = *account->mail();
    }
    return name + " " + platform::localized("to") + " " + account_text;
}

std::string LMNMessageTableCellView::subject_text(const VKOMessage& message, bool any_in_drafts) {
    // The subject is cut before a tag is put in front, so the tag does not count towards the
    // limit. An empty subject gets the placeholder, which can carry a tag as well.
    std::string text = prefix_chars(message.subject().value_or(""), subject_limit);
    if (text.empty()) text = platform::localized("This message has no subject");
    // The kind of the message itself is tested before the thread's drafts, so a local draft keeps
    // its own tag even when the thread also has others.
    if (dynamic_cast<const VKOLocalMessage*>(&message)) return "[Local Draft] " + text;
    if (any_in_drafts) return "[Draft] " + text;
    return text;
}

void LMNMessageTableCellView::fill() {
    auto row = sort_row();
    if (!row) return;
    // Stored before the icon is requested, because the reply compares this member with the message
    // it was asked for.
    message = row->message();
    auto delegate = cell_delegatex.lock();
    auto selected_folder = delegate ? delegate->row_selected_folder() : nullptr;
    // The unified form applies when the selected folder belongs to the all-accounts entry. Without
    // a delegate, a folder or an account it is off.
    auto selected_account = selected_folder ? selected_folder->account() : nullptr;
    const bool unified =
        selected_account && selected_account->accountType() == raw_value(account_type::all);

    icon_fetched_ = false;
    // A reused row still holds the last sender's picture; it is cleared even if no new one is
    // going to be loaded.
    img_view->set_contents(nullptr);
    if (shows_icons) load_sender_icon(*message);
    update_section(*row);

    set_text(*from_label, sender_text(*message, unified));
    const auto date = message->date();
    set_text(*date_label, date ? VKODateUtility::list_date_text(*date) : std::string());
    {
        // The date label is as wide as its text; the sender ends before it.
        platform::transaction t;
        t.set_disable_actions(true);
        const auto text = date_label->text_layer->attributed_text();
        // Rounded up, because a width cut below the measured one could truncate the text: 41.2
        // becomes 42. An empty date takes no width and leaves the space to the sender.
        update_constraint(*date_label, date_width_id, std::nullopt,
                          text.empty() ? 0.0 : std::ceil(text.measure().width));
    }

    const auto thread = row->thread();
    const bool has_attachments = message->attachmentExternalCount() >= 1;
    set_text(*subject_label,
             subject_text(*message, VKOThreadUtility::any_in_drafts(VKOThreadList{thread})));
    // Runs after the subject has been set, since it measures the text now in the label.
    layout_subject(*row, has_attachments);

    auto snippet = message->snippet();
    set_text(*detail_label, snippet ? prefix_chars(*snippet, snippet_limit) : std::string());

    // The status is written directly and then drawn, so filling a row brings the buttons to the
    // stored state without sending an action.
    unread_view->status = message->unread() >= 1 ? button_status::on : button_status::off;
    unread_view->render_status(unread_view->status);
    starred_view->status = message->starred() >= 1 ? button_status::on : button_status::off;
    starred_view->render_status(starred_view->status);
}

std::string LMNMessageTableCellView::accessible_name() const {
    std::string name;
    // Reads the labels as drawn, in the order sender, subject, date, snippet. Empty ones are left
    // out so that no stray commas appear.
    for (const auto* label :
         {from_label.get(), subject_label.get(), date_label.get(), detail_label.get()}) {
        const auto text = platform::drawn_text(*label);
        if (text.empty()) continue;
        if (!name.empty()) name += ", ";
        name += text;
    }
    // The texts are the mail's own, control characters and all.
    return spoken_text(name);
}

// Works from the right edge inwards. In a row 420 wide showing three messages, right starts at 400
// and the badge takes 385 to 400. With a subject at 67 and an attachment, 385 - 67 - 25 = 293
// points are left. A subject 350 wide is cut to 293 and the clip sits at 365 to 385; one 100 wide
// keeps its size and the clip moves to 172.
void LMNMessageTableCellView::layout_subject(const VKOThreadSort& row, bool has_attachments) {
    platform::transaction t;
    t.set_disable_actions(true);
    auto holder = row_view.lock();
    double right = holder ? holder->bounds().size.width - 20 : 330;
    // Outside a layer tree the row's bounds are not relied on, and the fixed 330 stands in for the
    // right edge.
    if (!superlayer()) right = 330;
    auto delegate = cell_delegatex.lock();
    // Counts the thread's messages for the selected folder, so the same thread can show different
    // numbers, or no badge, in different folders.
    const auto count = VKOThreadUtility::messages_for_folder(
                           *row.thread(), delegate ? delegate->row_selected_folder() : nullptr)
                           .size();
    if (count < 2) {
        thread_border->set_hidden(true);
    } else {
        set_text(*thread_label, std::to_string(count));
        right -= 15;
        auto f = thread_border->frame();
        f.origin.x = right;
        thread_border->set_frame(f);
        thread_border->set_hidden(false);
    }
    auto frame = subject_label->frame();
    const double available = right - frame.origin.x - (has_attachments ? 25 : 0);
    const auto text = subject_label->text_layer->attributed_text();
    const double text_width = text.empty() ? 0.0 : std::ceil(text.measure().width);
    // In a very narrow row the space left turns negative; the width then stops at zero.
    frame.size.width = std::max(0.0, std::min(available, text_width));
    subject_label->set_frame(frame);
    if (has_attachments) {
        auto a = attachment_view->frame();
        a.origin.x = frame.origin.x + frame.size.width + 5;
        attachment_view->set_frame(a);
        attachment_view->set_hidden(false);
    } else {
        attachment_view->set_hidden(true);
    }
}

// Marks the last row of a run of threads from one day, in the inbox and outside a search. For the
// days 20240503, 20240503, 20240502 the second row is marked. A day with a single thread gets no
// mark, as the row before it has another day.
void LMNMessageTableCellView::update_section(const VKOThreadSort& sort) {
    auto delegate = cell_delegatex.lock();
    if (!delegate || !delegate->is_inbox() || delegate->is_searching()) {
        set_section(0);
        return;
    }
    auto previous = std::dynamic_pointer_cast<VKOThreadSort>(delegate->object_at_row(row - 1));
    if (!previous) {
        set_section(0);
        return;
    }
    auto next = std::dynamic_pointer_cast<VKOThreadSort>(delegate->object_at_row(row + 1));
    // Zero stands for no next row. It differs from a real day, so the last row of the list can
    // close its run too.
    const std::int32_t next_day = next ? next->day() : 0;
    if (previous->day() == sort.day() && next_day != sort.day())
        set_section(sort.day());
    else
        set_section(0);
}

void LMNMessageTableCellView::set_section(std::int32_t day) {
    // Day zero means no section, which is how update_section clears the mark on a reused row.
    is_section = day != 0;
    section_view->set_hidden(!is_section);
    if (is_section) section_view->set_background(platform::color{0.5, 0.5, 0.5, 0});
}

bool LMNMessageTableCellView::is_bulk_swipe(const LMNEvent& e) {
    if (!is_section || row == 0) return false;
    const auto p = e.location_in(*section_view);
    // The handle sits in the row's far corner, so testing its two near edges is enough. The first
    // row is excluded above, whatever its mark.
    return p.x >= 0 && p.y >= 0;
}

void LMNMessageTableCellView::show_action(const std::shared_ptr<VKOLMNTableSwipeActions>&) {
    update_background(true);
}

// Sends an action when the message's own flag and the thread's unread label agree. Unread 1 with
// the label gives mark as read; unread 0 without it gives mark as unread. If they disagree, for
// instance unread 0 while the thread still has the label, no action is chosen.
void LMNMessageTableCellView::toggle_unread() {
    auto row = sort_row();
    if (!row) return;
    auto delegate = cell_delegatex.lock();
    const bool in_unread = VKOThreadUtility::any_in_unread_label(VKOThreadList{row->thread()});
    const auto unread = row->message()->unread();
    std::optional<vko_action_type> type;
    if (unread == 1 && in_unread) type = vko_action_type::mark_as_read;
    if (unread != 1 && !in_unread) type = vko_action_type::mark_as_unread;
    if (!type || !delegate) {
        // Nothing is sent, so the dot goes back to what the store says.
        unread_view->status = unread >= 1 ? button_status::on : button_status::off;
        unread_view->render_status(unread_view->status);
        return;
    }
    delegate->perform_row_action(*type, row->thread());
}

void LMNMessageTableCellView::toggle_star() {
    auto row = sort_row();
    if (!row) return;
    if (auto delegate = cell_delegatex.lock())
        delegate->perform_row_action(row->message()->starred() == 1
                                         ? vko_action_type::mark_as_unstarred
                                         : vko_action_type::mark_as_starred,
                                     row->thread());
}

// Shows a letter on the accent colour, which stands in for the picture until one arrives, or for
// good if none does.
void LMNMessageTableCellView::show_initials(const std::string& name, const std::string& mail) {
    initials_label->set_hidden(false);
    set_text(*initials_label, initials_of(name, mail));
    img_view->set_background(VKOColorManager::shared().accent);
}

void LMNMessageTableCellView::load_sender_icon(const VKOMessage& m) {
    // Cleared here as well as in fill, because icon_changed calls this method on its own.
    icon_fetched_ = false;
    img_view->set_contents(nullptr);
    if (!icons_on()) {
        initials_label->set_hidden(true);
        img_view->set_background(std::nullopt);
        return;
    }
    auto from = m.from();
    const std::string mail = from && from->mail() ? *from->mail() : std::string();
    const std::string name = from && from->fullName() ? *from->fullName() : std::string();
    // The letter is drawn before the source is asked, so the row has something to show when there
    // is no address, no source or no picture.
    show_initials(name, mail);
    auto source = VKORowIconSource::shared();
    if (mail.empty() || !source) return;
    std::weak_ptr<LMNMessageTableCellView> weak =
        std::static_pointer_cast<LMNMessageTableCellView>(shared_from_this());
    // Kept by the block to recognise the request later. It is the member and not the parameter, so
    // callers pass the message the row currently shows.
    auto asked = message;
    source->icon_for_row(
        mail, name,
        [weak, asked](std::shared_ptr<const platform::image> image, std::optional<bool> person) {
            auto self = weak.lock();
            // A recycled row shows another message by now.
            if (!self || !image || self->message != asked) return;
            self->img_view->set_contents(std::move(image));
            // The initials lie above the picture view's own contents and would cover the new
            // picture.
            self->initials_label->set_hidden(true);
            // True when the source states that the sender is not a person. An empty answer means
            // unknown and leaves it false, as does a person.
            self->icon_fetched_ = person.has_value() && !*person;
        });
}

void LMNMessageTableCellView::icon_changed(const platform::notification& note) {
    if (!icons_on()) return;
    std::optional<std::string> mail;
    // The pointer form of any_cast gives null for a value of another type instead of throwing, so
    // an odd notice just ends with no mail.
    if (auto it = note.user_info.find("mail"); it != note.user_info.end())
        if (const auto* s = std::any_cast<std::string>(&it->second)) mail = *s;
    std::weak_ptr<LMNMessageTableCellView> weak =
        std::static_pointer_cast<LMNMessageTableCellView>(shared_from_this());
    // The work moves to the main queue and tests the message there, since the row may have been
    // filled with another one in the meantime.
    platform::main_queue().async([weak, mail] {
        auto self = weak.lock();
        if (!self || !self->message || !mail) return;
        auto from = self->message->from();
        // The icon service posts the address as it stores it: trimmed and in
        // lower case.
        if (!from || !from->mail() ||
            normalized_address(*from->mail()) != normalized_address(*mail))
            return;
        self->load_sender_icon(*self->message);
    });
}

// Each path either runs done or passes it on, so the caller's turn can end even when there is
// nothing to load. A missing roller name differs from any string and takes the first exit.
void LMNMessageTableCellView::reload_sender_icon(const std::optional<std::string>& roller_name,
                                                 std::function<void()> done) {
    auto source = VKORowIconSource::shared();
    if (!message || roller_name != std::string(icon_roller_name) || !source) {
        done();
        return;
    }
    auto from = message->from();
    if (!from || !from->mail()) {
        // With no address to look up, done still runs on the main thread: at once if already
        // there, otherwise queued.
        if (platform::is_main_thread())
            done();
        else
            platform::main_queue().async(std::move(done));
        return;
    }
    source->icon_for_cell(*from->mail(), from->fullName().value_or(""), std::move(done));
}

// Adapts a roller's turn to the overload above. The block keeps the turn alive but holds the
// roller weakly, so if the roller has gone the turn is not reported to it.
void LMNMessageTableCellView::reload_sender_icon(
    const std::shared_ptr<VKOMacTableRoller>& roller,
    const std::shared_ptr<VKOMacTableCellRollerProtocol>&,
    const std::shared_ptr<VKOBaseOperation>& turn) {
    std::optional<std::string> name;
    if (roller) name = roller->identifier;
    std::weak_ptr<VKOMacTableRoller> weak = roller;
    reload_sender_icon(name, [weak, turn] {
        if (auto r = weak.lock()) r->finish_operation(turn);
    });
}

// The swipe background.

std::shared_ptr<LMNView> LMNMessageTableRowActionView::sfondo_view() {
    if (!sfondo_view_) {
        sfondo_view_ = LMNView::make<LMNView>();
        sfondo_view_->set_name("sfondo_view");
        // Transparent until show_action. The other parts are its children, so this one opacity
        // shows or hides the whole swipe background.
        sfondo_view_->set_opacity(0);
    }
    return sfondo_view_;
}

std::shared_ptr<LMNView> LMNMessageTableRowActionView::action_bg_left() {
    if (!action_bg_left_) {
        action_bg_left_ = LMNView::make<LMNView>();
        action_bg_left_->set_name("action_bg_left");
    }
    return action_bg_left_;
}

namespace {
// The text passed in is a default; show_action replaces it with the name of the configured action
// when there is one.
std::shared_ptr<LMNLabelView> action_label(const char* name, const char* text, bool right) {
    auto label = LMNView::make<LMNLabelView>();
    label->set_name(name);
    set_font(*label, VKOFontManager::shared().get_font("SFProDisplay-Medium", 19));
    set_text(*label, platform::localized(text));
    if (right) label->text_layer->set_alignment(platform::text_alignment::right);
    set_color(*label, white);
    return label;
}

std::shared_ptr<LMNImageView> action_image(const char* name) {
    auto view = LMNView::make<LMNImageView>();
    auto image = platform::image::named(name);
    view->set_contents(image ? tinted_image(image, white) : nullptr);
    return view;
}
}  // namespace

std::shared_ptr<LMNLabelView> LMNMessageTableRowActionView::action_label_left() {
    if (!action_label_left_) action_label_left_ = action_label("action_label_left", "Trash", false);
    return action_label_left_;
}

std::shared_ptr<LMNView> LMNMessageTableRowActionView::action_bg_right() {
    if (!action_bg_right_) {
        action_bg_right_ = LMNView::make<LMNView>();
        action_bg_right_->set_name("action_bg_right");
    }
    return action_bg_right_;
}

std::shared_ptr<LMNImageView> LMNMessageTableRowActionView::action_bg_right_image() {
    if (!action_bg_right_image_) action_bg_right_image_ = action_image("archive_menubtn");
    return action_bg_right_image_;
}

std::shared_ptr<LMNImageView> LMNMessageTableRowActionView::action_bg_left_image() {
    if (!action_bg_left_image_) action_bg_left_image_ = action_image("trash_menubtn");
    return action_bg_left_image_;
}

std::shared_ptr<LMNLabelView> LMNMessageTableRowActionView::action_label_right() {
    if (!action_label_right_)
        action_label_right_ = action_label("action_label_right", "Archive", true);
    return action_label_right_;
}

void LMNMessageTableRowActionView::build_layers() {
    auto sfondo = sfondo_view();
    attach_subview(sfondo);
    fill_superlayer(*sfondo);

    auto bg_left = action_bg_left();
    sfondo->attach_subview(bg_left);
    pin_min_x(*bg_left, 0);
    fill_superlayer_width(*bg_left);
    pin_min_y(*bg_left, std::nullopt, 0);
    pin_max_y(*bg_left, std::nullopt, 0);

    auto label_left = action_label_left();
    sfondo->attach_subview(label_left);
    pin_min_x(*label_left, 30);
    fill_superlayer_width(*label_left);
    center_y_in_superlayer(*label_left, 0);
    equal_superlayer_height(*label_left, 20, 0);

    auto bg_right = action_bg_right();
    sfondo->attach_subview(bg_right);
    pin_max_x(*bg_right, 0);
    // Both backgrounds span the full width and so overlap, with this one on top because it is
    // attached later. show_swipe_state therefore hides the side that is not in use.
    fill_superlayer_width(*bg_right);
    pin_min_y(*bg_right, std::nullopt, 0);
    pin_max_y(*bg_right, std::nullopt, 0);

    auto label_right = action_label_right();
    sfondo->attach_subview(label_right);
    pin_max_x(*label_right, 30);
    fill_superlayer_width(*label_right);
    center_y_in_superlayer(*label_right, 0);
    equal_superlayer_height(*label_right, 20, 0);

    auto image_right = action_bg_right_image();
    sfondo->attach_subview(image_right);
    pin_max_x(*image_right, 35);
    equal_superlayer_width(*image_right, 40, 0);
    equal_superlayer_height(*image_right, 40, 0);
    pin_min_y(*image_right, std::nullopt, 30);
    // Both images start invisible; set_armed gives them their resting opacity when a swipe begins.
    image_right->set_opacity(0);

    auto image_left = action_bg_left_image();
    sfondo->attach_subview(image_left);
    pin_min_x(*image_left, 35);
    equal_superlayer_width(*image_left, 40, 0);
    equal_superlayer_height(*image_left, 40, 0);
    pin_min_y(*image_left, std::nullopt, 30);
    image_left->set_opacity(0);

    bg_left->set_background(light_gray);
    bg_right->set_background(light_gray);
}

// The sides are crossed: a swipe toward the left uncovers the right edge, so that action's name
// goes into the right label. Without actions, or for a direction that has none, the label keeps
// its last text.
void LMNMessageTableRowActionView::show_action(
    const std::shared_ptr<VKOLMNTableSwipeActions>& actions) {
    swipe_actions = actions;
    if (actions) {
        if (auto& left = actions->swipe_action_info_toward_left)
            set_text(*action_label_right(), left->swipe_action_name);
        if (auto& right = actions->swipe_action_info_toward_right)
            set_text(*action_label_left(), right->swipe_action_name);
    }
    // The resting look is set before the view is shown, so a swipe does not open with the colours
    // of the one before.
    set_armed(false);
    sfondo_view()->set_opacity(1);
}

void LMNMessageTableRowActionView::show_swipe_state(bool armed, bool toward_left) {
    auto show = [](const std::shared_ptr<LMNView>& l, bool visible) {
        // When hidden equals the wanted visibility the layer is in the wrong state; otherwise
        // nothing is written, which saves work if this is called repeatedly during a drag.
        if (l->hidden() == visible) l->set_hidden(!visible);
    };
    show(action_bg_right(), toward_left);
    show(action_label_right(), toward_left);
    show(action_bg_left(), !toward_left);
    show(action_label_left(), !toward_left);
    set_armed(armed);
}

void LMNMessageTableRowActionView::set_armed(bool armed) {
    if (armed) {
        // A direction without an action keeps the background it had, which is the grey set by
        // show_action.
        if (swipe_actions) {
            if (auto& left = swipe_actions->swipe_action_info_toward_left)
                action_bg_right()->set_background(left->swipe_action_color);
            if (auto& right = swipe_actions->swipe_action_info_toward_right)
                action_bg_left()->set_background(right->swipe_action_color);
        }
        // Armed shows the names and hides the icons; the resting branch below does the reverse, so
        // each state has to set all four opacities.
        action_label_left()->set_opacity(1);
        action_label_right()->set_opacity(1);
        action_bg_left_image()->set_opacity(0);
        action_bg_right_image()->set_opacity(0);
    } else {
        action_bg_left()->set_background(light_gray);
        action_bg_right()->set_background(light_gray);
        action_label_left()->set_opacity(0);
        action_label_right()->set_opacity(0);
        action_bg_left_image()->set_opacity(0.8);
        action_bg_right_image()->set_opacity(0.8);
    }
}

void LMNMessageTableRowActionView::swipe_cancelled() {
    // In dark mode the resting row is see-through and would let this view show. In light mode the
    // white row covers it, so it is left as it is.
    if (is_dark_mode()) sfondo_view()->set_opacity(0);
}

void LMNMessageTableRowActionView::reset_swipe() {
    sfondo_view()->set_opacity(0);
}

void LMNMessageTableRowActionView::swipe_finished() {
    sfondo_view()->set_opacity(0);
}
