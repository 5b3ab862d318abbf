#include "preferences/ui/accounts_pane.h"

#include <algorithm>
#include <set>

#include "Core/error/user_cancel.h"
#include "Core/logging/log.h"
#include "Core/preferences/preference_data.h"
#include "google/account_utility.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/localization.h"
#include "platform/image/image_decoder.h"
#include "platform/system/workspace.h"
#include "platform/ui/alert.h"
#include "platform/ui/display_style.h"
#include "platform/ui/image_texture.h"
#include "platform/ui/layer_widget.h"
#include "preferences/model/account_picture.h"
#include "preferences/ui/general_panes.h"
#include "preferences/ui/preference_window.h"
#include "store/model/model.h"
#include "toolkit/controllers/small_views.h"

using platform::localized;

namespace {

Glib::RefPtr<Gdk::Texture> avatar_texture(const std::shared_ptr<VKOAccount>& account) {
    if (!account || !account->imageData()) return {};
    auto avatar = VKOAccountUtility::account_avatar(account);
    return avatar ? platform::texture_from_image(*avatar) : Glib::RefPtr<Gdk::Texture>();
}

Gtk::Window* root_window(Gtk::Widget& widget) {
    return dynamic_cast<Gtk::Window*>(widget.get_root());
}

// A window-modal dialog over the pane's window holding the view.
std::unique_ptr<Gtk::Window> modal_over(Gtk::Widget& pane, Gtk::Widget& content,
                                        const std::string& title, int width, int height) {
    auto window = std::make_unique<Gtk::Window>();
    window->set_title(title);
    window->set_modal(true);
    window->set_resizable(false);
    window->set_default_size(width, height);
    if (auto* parent = root_window(pane)) window->set_transient_for(*parent);
    window->set_child(content);
    return window;
}

// The rounded pictures, the address's size and the alternating rows of the
// accounts table.
void install_accounts_style() {
    platform::ui::add_display_style(
        "image.kova-account-picture { border-radius: 16px;"
        " border: 1px solid alpha(black, 0.2); }"
        // A round button that shows where the picture goes also without one.
        "button.kova-account-picture-button { min-width: 0; min-height: 0;"
        " padding: 0; border-radius: 24px; border: 1px solid alpha(black, 0.2); }"
        "label.kova-account-address { font-size: 14px; }"
        "columnview.kova-accounts > listview > row:nth-child(even):not(:selected)"
        " { background-color: alpha(currentColor, 0.04); }");
}

// A dropped payload is a few rows' JSON; anything longer is not ours.
constexpr std::size_t max_drop_payload = 64 * 1024;

// Reads the stream to its end; none on an error or past the limit.
void read_drop_payload(const Glib::RefPtr<Gio::InputStream>& stream,
                       std::shared_ptr<std::string> sofar,
                       std::function<void(std::optional<std::string>)> done) {
    stream->read_bytes_async(4096, [stream, sofar, done](Glib::RefPtr<Gio::AsyncResult>& result) {
        Glib::RefPtr<Glib::Bytes> bytes;
        try {
            bytes = stream->read_bytes_finish(result);
        } catch (const Glib::Error& e) {
            log_error("account table acceptDrop " + std::string(e.what()));
            done(std::nullopt);
            return;
        }
        gsize size = 0;
        const auto* data = bytes ? static_cast<const char*>(bytes->get_data(size)) : nullptr;
        if (!data || size == 0) {
            done(std::move(*sofar));
            return;
        }
        if (sofar->size() + size > max_drop_payload) {
            log_error("account table acceptDrop payload too long");
            done(std::nullopt);
            return;
        }
        sofar->append(data, size);
        read_drop_payload(stream, sofar, done);
    });
}

}  // namespace

VKOAccountsImageTableCellView::VKOAccountsImageTableCellView() {
    set_orientation(Gtk::Orientation::HORIZONTAL);
    set_size_request(52, 40);
    name_icon.set_pixel_size(32);
    name_icon.set_margin_start(10);
    name_icon.set_halign(Gtk::Align::START);
    name_icon.set_valign(Gtk::Align::CENTER);
    name_icon.set_overflow(Gtk::Overflow::HIDDEN);
    name_icon.add_css_class("kova-account-picture");
    platform::set_accessible_label(name_icon, localized("Picture"));
    append(name_icon);
}

void VKOAccountsImageTableCellView::show_item(const VKOTableItem& item) {
    VKOTableCellView::show_item(item);
    auto account = std::dynamic_pointer_cast<VKOAccount>(item);
    platform::set_list_row_label(*this, account ? account->mail().value_or("") : "");
    if (auto texture = avatar_texture(account))
        name_icon.set(texture);
    else
        name_icon.clear();
}

VKOAccountsTableCellView::VKOAccountsTableCellView() {
    set_orientation(Gtk::Orientation::HORIZONTAL);
    set_size_request(-1, 40);
    name_field.set_xalign(0.0);
    name_field.set_hexpand(true);
    name_field.set_valign(Gtk::Align::CENTER);
    name_field.set_margin_start(10);
    name_field.set_margin_end(10);
    name_field.add_css_class("kova-account-address");
    append(name_field);
}

void VKOAccountsTableCellView::show_item(const VKOTableItem& item) {
    VKOTableCellView::show_item(item);
    auto account = std::dynamic_pointer_cast<VKOAccount>(item);
    name_field.set_text(account ? account->mail().value_or("") : "");
    platform::set_list_row_label(*this, name_field.get_text());
}

void VKOPrefAccountDetailViewController::setup_interface() {
    auto& root = view();
    root.set_orientation(Gtk::Orientation::VERTICAL);
    auto* grid = Gtk::make_managed<Gtk::Grid>();
    grid->set_row_spacing(8);
    grid->set_column_spacing(15);
    grid->set_margin(20);
    auto label = [](const char* text) {
        auto* l = Gtk::make_managed<Gtk::Label>(localized(text));
        l->set_xalign(1.0);
        l->set_size_request(55, 24);
        return l;
    };
    // An image at a fixed size, not a picture: a picture asks for the full
    // size of what it shows and stretched the round button into a pill.
    image_view.set_pixel_size(46);
    install_accounts_style();
    image_btn.set_child(image_view);
    image_btn.set_has_frame(false);
    image_btn.add_css_class("kova-account-picture-button");
    image_btn.set_overflow(Gtk::Overflow::HIDDEN);
    image_btn.set_size_request(48, 48);
    image_btn.set_halign(Gtk::Align::START);
    image_btn.set_valign(Gtk::Align::START);
    image_btn.signal_clicked().connect([this] { pick_picture(); });
    name_edit.set_size_request(260, 24);
    mail_edit.set_selectable(true);
    mail_edit.set_xalign(0.0);
    manage_tokens.set_label(localized("Manage tokens"));
    manage_tokens.set_halign(Gtk::Align::START);
    manage_tokens.signal_clicked().connect([this] { open_token_page(); });
    picture_refused.set_wrap(true);
    picture_refused.set_max_width_chars(40);
    picture_refused.set_xalign(0.0);
    picture_refused.add_css_class("error");
    picture_refused.set_visible(false);
    auto* picture_box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
    picture_box->append(image_btn);
    picture_box->append(picture_refused);
    grid->attach(*label("Icon:"), 0, 0);
    grid->attach(*picture_box, 1, 0);
    grid->attach(*label("Name:"), 0, 1);
    grid->attach(name_edit, 1, 1);
    grid->attach(*label("Email:"), 0, 2);
    grid->attach(mail_edit, 1, 2);
    grid->attach(manage_tokens, 1, 3);
    root.append(*grid);

    auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    buttons->set_halign(Gtk::Align::END);
    buttons->set_margin(20);
    cancel_btn.set_label(localized("Cancel"));
    save_btn.set_label(localized("Save"));
    cancel_btn.signal_clicked().connect([this] { cancel(); });
    save_btn.signal_clicked().connect([this] { save(); });
    buttons->append(cancel_btn);
    buttons->append(save_btn);
    root.append(*buttons);
    fill();
}

void VKOPrefAccountDetailViewController::fill() {
    if (auto texture = avatar_texture(account))
        image_view.set(texture);
    else
        image_view.clear();
    name_edit.set_text(account ? account->name().value_or("") : "");
    mail_edit.set_text(account ? account->mail().value_or("") : "");
}

void VKOPrefAccountDetailViewController::pick_picture() {
    auto* window = root_window(view());
    if (!window) return;
    chooser_ = Gtk::FileChooserNative::create(localized("Choose a Picture"), *window,
                                              Gtk::FileChooser::Action::OPEN, localized("Open"),
                                              localized("Cancel"));
    auto filter = Gtk::FileFilter::create();
    filter->set_name(localized("Images"));
    filter->add_mime_type("image/png");
    filter->add_mime_type("image/jpeg");
    filter->add_mime_type("image/gif");
    filter->add_mime_type("image/bmp");
    chooser_->add_filter(filter);
    chooser_->set_modal(true);
    chooser_->signal_response().connect([this](int response) {
        auto chooser = std::move(chooser_);
        if (response != static_cast<int>(Gtk::ResponseType::ACCEPT)) return;
        auto file = chooser->get_file();
        if (!file || file->get_path().empty()) return;
        load_picture(file->get_path());
    });
    chooser_->show();
}

bool VKOPrefAccountDetailViewController::take_picture(const std::string& bytes,
                                                      const std::string& file_name) {
    return show_outcome(VKOAccountPicture::png_from_file_bytes(bytes), file_name);
}

void VKOPrefAccountDetailViewController::load_picture(const std::filesystem::path& file,
                                                      std::function<void(bool)> done) {
    std::weak_ptr<bool> alive = alive_;
    platform::global_queue().async([this, alive, file, done = std::move(done)] {
        auto outcome = VKOAccountPicture::png_from_file(file);
        platform::main_queue().async([this, alive, outcome = std::move(outcome),
                                      name = file.filename().string(), done]() mutable {
            if (alive.expired()) return;
            const bool taken = show_outcome(std::move(outcome), name);
            if (done) done(taken);
        });
    });
}

bool VKOPrefAccountDetailViewController::show_outcome(
    std::variant<std::vector<std::uint8_t>, account_picture_refusal> outcome,
    const std::string& file_name) {
    if (const auto* why = std::get_if<account_picture_refusal>(&outcome)) {
        // The picture shown stays; the user learns why the file did not.
        picture_refused.set_text(VKOAccountPicture::refusal_text(*why, file_name));
        picture_refused.set_visible(true);
        return false;
    }
    auto png = std::get<std::vector<std::uint8_t>>(std::move(outcome));
    auto shown = platform::decode_image(
        std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
    if (shown) image_view.set(platform::texture_from_image(*shown));
    picture = std::move(png);
    updated_image = true;
    picture_refused.set_visible(false);
    return true;
}

void VKOPrefAccountDetailViewController::open_token_page() {
    const auto& host = VKOPreferenceServices::shared().account_security_host;
    if (host.empty()) return;
    if (auto workspace = platform::workspace::current())
        workspace->open_uri("https://" + host + "/settings/security/permissions?pli=1", true);
}

void VKOPrefAccountDetailViewController::save() {
    auto update = std::make_shared<VKOAccountDetailUpdate>();
    update->account = account;
    update->name = name_edit.get_text().raw();
    if (updated_image && picture)
        update->image = platform::entity::blob(picture->begin(), picture->end());
    if (save_done) save_done(update);
    cancel();
}

void VKOPrefAccountDetailViewController::cancel() {
    if (closed) closed();
}

VKOPrefAccountViewController::VKOPrefAccountViewController() = default;

VKOPrefAccountViewController::~VKOPrefAccountViewController() {
    column_view_.set_model({});
    // The scrolled window is the base's and outlives this pane's members.
    if (auto* scroll = dynamic_cast<Gtk::ScrolledWindow*>(column_view_.get_parent()))
        scroll->unset_child();
}

void VKOPrefAccountViewController::setup_interface() {
    install_accounts_style();
    auto& root = view();
    root.set_orientation(Gtk::Orientation::VERTICAL);
    auto& scroll = scroll_view();
    table_overlay_.set_child(scroll);
    table_overlay_.add_overlay(drop_indicator_);
    drop_indicator_.set_can_target(false);
    drop_indicator_.set_visible(false);
    drop_indicator_.set_draw_func([this](const Cairo::RefPtr<Cairo::Context>& cr, int width, int) {
        if (indicator_y_ < 0) return;
        // The accent blue of the theme's selection: a line with a ring at
        // its start, as lists show where a dragged row lands.
        cr->set_source_rgb(0x35 / 255.0, 0x84 / 255.0, 0xe4 / 255.0);
        cr->set_line_width(2);
        cr->arc(8, indicator_y_, 3, 0, 2 * G_PI);
        cr->stroke();
        cr->move_to(11, indicator_y_);
        cr->line_to(width - 4, indicator_y_);
        cr->stroke();
    });
    table_overlay_.set_margin_start(20);
    table_overlay_.set_margin_end(20);
    table_overlay_.set_margin_top(20);
    table_overlay_.set_vexpand(true);
    table_overlay_.set_size_request(-1, 300);
    root.append(table_overlay_);

    auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
    buttons->set_margin(20);
    buttons->set_margin_top(8);
    btn_add.set_icon_name("list-add-symbolic");
    btn_del.set_icon_name("list-remove-symbolic");
    btn_edit.set_label(localized("Edit"));
    platform::set_accessible_label(btn_add, localized("Add Account"));
    platform::set_accessible_label(btn_del, localized("Remove Account"));
    platform::set_accessible_label(table_overlay_, localized("Accounts"));
    platform::set_accessible_label(scroll, localized("Accounts"));
    platform::set_accessible_label(column_view_, localized("Accounts"));
    for (auto* b : {&btn_add, &btn_del}) b->set_size_request(30, 24);
    btn_edit.set_hexpand(true);
    btn_edit.set_halign(Gtk::Align::END);
    btn_del.set_sensitive(false);
    btn_edit.set_sensitive(false);
    btn_add.signal_clicked().connect([this] { add_account(); });
    btn_del.signal_clicked().connect([this] { remove_account(); });
    btn_edit.signal_clicked().connect([this] { edit_account(); });
    buttons->append(btn_add);
    buttons->append(btn_del);
    buttons->append(btn_edit);
    root.append(*buttons);
    post_load_interface();
}

std::unique_ptr<VKOTableView> VKOPrefAccountViewController::make_table_view() {
    auto table = std::make_unique<VKOTableView>();
    table->table_view_delegatex = this;
    return table;
}

std::unique_ptr<Gtk::ScrolledWindow> VKOPrefAccountViewController::make_scroll_view() {
    column_view_.set_model(table_view().selection());
    column_view_.add_css_class("kova-accounts");
    column_view_.set_reorderable(false);
    column_view_.set_show_row_separators(false);
    column_view_.set_show_column_separators(false);
    column_view_.signal_activate().connect([this](guint) { double_click(); });
    add_column("", true);
    add_column("Account", false);
    // The view's own parts, a header row and the list of rows, are read by
    // their types otherwise.
    for (auto* part = column_view_.get_first_child(); part; part = part->get_next_sibling()) {
        if (dynamic_cast<Gtk::ListView*>(part)) {
            platform::set_accessible_label(*part, localized("Accounts"));
            continue;
        }
        platform::set_accessible_label(*part, localized("Column Headers"));
        // Each header is read by its title; the picture column has none.
        const char* titles[] = {"Picture", "Account"};
        std::size_t column = 0;
        for (auto* header = part->get_first_child(); header && column < std::size(titles);
             header = header->get_next_sibling())
            platform::set_accessible_label(*header, localized(titles[column++]));
    }
    attach_drop();
    auto scroll = std::make_unique<Gtk::ScrolledWindow>();
    scroll->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
    scroll->set_has_frame(true);
    scroll->set_child(column_view_);
    return scroll;
}

void VKOPrefAccountViewController::add_column(const char* title, bool image) {
    auto factory = Gtk::SignalListItemFactory::create();
    factory->signal_setup().connect([this, image](const Glib::RefPtr<Gtk::ListItem>& item) {
        VKOTableCellView* cell = nullptr;
        if (image)
            cell = Gtk::make_managed<VKOAccountsImageTableCellView>();
        else
            cell = Gtk::make_managed<VKOAccountsTableCellView>();
        item->set_child(*cell);
        attach_drag(*cell);
    });
    factory->signal_bind().connect([this](const Glib::RefPtr<Gtk::ListItem>& item) { bind(item); });
    factory->signal_unbind().connect([](const Glib::RefPtr<Gtk::ListItem>& item) {
        if (auto* cell = dynamic_cast<VKOTableCellView*>(item->get_child())) cell->row = -1;
    });
    auto column = Gtk::ColumnViewColumn::create(*title ? localized(title) : "", factory);
    column->set_resizable(false);
    if (image)
        column->set_fixed_width(52);
    else
        column->set_expand(true);
    column_view_.append_column(column);
    // The picture column's title is empty, and an empty label is read by
    // its type.
    if (!*title) {
        std::function<void(Gtk::Widget&)> hide_empty = [&](Gtk::Widget& widget) {
            for (auto* c = widget.get_first_child(); c; c = c->get_next_sibling()) {
                if (auto* label = dynamic_cast<Gtk::Label*>(c); label && label->get_text().empty())
                    platform::hide_from_screen_reader(*label);
                hide_empty(*c);
            }
        };
        hide_empty(column_view_);
    }
}

std::shared_ptr<platform::entity::list_monitor> VKOPrefAccountViewController::make_monitor() {
    auto context = VKOPreferenceServices::shared().main_context();
    if (!context) return nullptr;
    return std::make_shared<platform::entity::list_monitor>(
        context, VKOPrefAccountsModel::account_list_clauses().request);
}

Glib::RefPtr<Gdk::ContentProvider> VKOPrefAccountViewController::drag_content(long row) {
    auto listed = accounts();
    if (row < 0 || row >= static_cast<long>(listed.size())) return {};
    if (!listed[static_cast<std::size_t>(row)]->zguid()) return {};
    const auto json = VKOPrefAccountsModel::drag_payload(listed, {row});
    return Gdk::ContentProvider::create(drag_mime_type,
                                        Glib::Bytes::create(json.data(), json.size()));
}

void VKOPrefAccountViewController::attach_drag(VKOTableCellView& cell) {
    auto source = Gtk::DragSource::create();
    source->set_actions(Gdk::DragAction::MOVE);
    auto grab = std::make_shared<std::pair<double, double>>();
    source->signal_prepare().connect(
        [this, &cell, grab](double x, double y) -> Glib::RefPtr<Gdk::ContentProvider> {
            *grab = {x, y};
            return drag_content(cell.row);
        },
        false);
    source->signal_drag_begin().connect(
        [&cell, grab, source = source.get()](const Glib::RefPtr<Gdk::Drag>&) {
            source->set_icon(Gtk::WidgetPaintable::create(cell), static_cast<int>(grab->first),
                             static_cast<int>(grab->second));
        });
    cell.add_controller(source);
}

void VKOPrefAccountViewController::attach_drop() {
    // Only the pane's own type: text or files dragged in are not offered a
    // place at all.
    auto target = Gtk::DropTargetAsync::create(Gdk::ContentFormats::create(drag_mime_type),
                                               Gdk::DragAction::MOVE);
    auto hover = [this](const Glib::RefPtr<Gdk::Drop>&, double, double y) {
        show_drop_indicator(drop_gap(y));
        return Gdk::DragAction::MOVE;
    };
    target->signal_drag_enter().connect(hover, false);
    target->signal_drag_motion().connect(hover, false);
    target->signal_drag_leave().connect(
        [this](const Glib::RefPtr<Gdk::Drop>&) { show_drop_indicator(-1); });
    target->signal_drop().connect(
        [this](const Glib::RefPtr<Gdk::Drop>& drop, double, double y) {
            const long gap = drop_gap(y);
            show_drop_indicator(-1);
            drop_read(drop, gap);
            return true;
        },
        false);
    column_view_.add_controller(target);
}

void VKOPrefAccountViewController::drop_read(const Glib::RefPtr<Gdk::Drop>& drop, long gap) {
    std::weak_ptr<VKOPrefAccountViewController> weak = weak_from_this();
    auto finish = [weak, drop, gap](std::optional<std::string> payload) {
        auto self = weak.lock();
        const bool moved = self && payload && self->accept_drop(*payload, gap);
        drop->finish(moved ? Gdk::DragAction::MOVE : Gdk::DragAction(0));
    };
    drop->read_async({drag_mime_type}, G_PRIORITY_DEFAULT,
                     [drop, finish](Glib::RefPtr<Gio::AsyncResult>& result) {
                         Glib::RefPtr<Gio::InputStream> stream;
                         try {
                             Glib::ustring mime;
                             stream = drop->read_finish(result, mime);
                         } catch (const Glib::Error& e) {
                             log_error("account table acceptDrop " + std::string(e.what()));
                         }
                         if (!stream) {
                             finish(std::nullopt);
                             return;
                         }
                         read_drop_payload(stream, std::make_shared<std::string>(), finish);
                     });
}

namespace {

void collect_cells(Gtk::Widget& widget, std::vector<VKOTableCellView*>& out) {
    if (auto* cell = dynamic_cast<VKOTableCellView*>(&widget)) {
        out.push_back(cell);
        return;
    }
    for (auto* child = widget.get_first_child(); child; child = child->get_next_sibling())
        collect_cells(*child, out);
}

}  // namespace

std::vector<VKOTableCellView*> VKOPrefAccountViewController::shown_cells() {
    std::vector<VKOTableCellView*> out;
    collect_cells(column_view_, out);
    return out;
}

std::optional<graphene_rect_t> VKOPrefAccountViewController::row_bounds(long row,
                                                                        Gtk::Widget& target) {
    for (auto* cell : shown_cells()) {
        if (cell->row != row) continue;
        graphene_rect_t bounds;
        if (gtk_widget_compute_bounds(GTK_WIDGET(cell->gobj()), target.gobj(), &bounds))
            return bounds;
    }
    return std::nullopt;
}

long VKOPrefAccountViewController::drop_gap(double y) {
    // The rows shown are one run: the gap is the first shown row plus the
    // shown rows whose middle lies above the pointer.
    const long count = static_cast<long>(rows_.size());
    long first = count;
    std::set<long> above;
    for (auto* cell : shown_cells()) {
        if (cell->row < 0 || cell->row >= count) continue;
        graphene_rect_t bounds;
        if (!gtk_widget_compute_bounds(GTK_WIDGET(cell->gobj()), GTK_WIDGET(column_view_.gobj()),
                                       &bounds))
            continue;
        first = std::min(first, cell->row);
        if (bounds.origin.y + bounds.size.height / 2 <= y) above.insert(cell->row);
    }
    return first + static_cast<long>(above.size());
}

void VKOPrefAccountViewController::show_drop_indicator(long gap) {
    indicator_gap_ = gap;
    indicator_y_ = -1;
    if (gap >= 0) {
        if (auto below = row_bounds(gap, drop_indicator_))
            indicator_y_ = below->origin.y;
        else if (auto above = row_bounds(gap - 1, drop_indicator_))
            indicator_y_ = above->origin.y + above->size.height;
    }
    drop_indicator_.set_visible(indicator_y_ >= 0);
    drop_indicator_.queue_draw();
}

void VKOPrefAccountViewController::table_view_selection_did_change() {
    update_buttons();
}

void VKOPrefAccountViewController::update_buttons() {
    const bool account = std::dynamic_pointer_cast<VKOAccount>(selected_item()) != nullptr;
    btn_del.set_sensitive(account);
    btn_edit.set_sensitive(account);
}

std::vector<std::shared_ptr<VKOAccount>> VKOPrefAccountViewController::accounts() {
    std::vector<std::shared_ptr<VKOAccount>> out;
    if (!monitor()) return out;
    for (const auto& o : monitor()->objects())
        if (auto a = std::dynamic_pointer_cast<VKOAccount>(o)) out.push_back(a);
    return out;
}

void VKOPrefAccountViewController::show_error(const std::optional<VKOError>& error) {
    if (error) VKOErrorUtility::present_error(*error);
}

void VKOPrefAccountViewController::add_account() {
    auto& start = VKOPreferenceServices::shared().add_account;
    if (!start) return;
    start([](std::optional<VKOError> error) {
        VKOPreferenceData::shared().post_noty(VKOPreferenceData::pref_ordigno);
        if (error && !is_user_cancel(*error)) VKOErrorUtility::present_error(*error);
    });
}

void VKOPrefAccountViewController::remove_account() {
    auto account = std::dynamic_pointer_cast<VKOAccount>(selected_item());
    if (!account) return;
    // A message still being written from the account could neither be saved
    // nor sent once the account is gone: the user closes it first, keeping
    // or discarding it as they choose.
    const auto& open_messages = VKOPreferenceServices::shared().open_messages;
    if (auto open = open_messages ? open_messages(account)
                                  : std::vector<VKOPreferenceServices::open_message>{};
        !open.empty()) {
        std::string names;
        for (const auto& message : open)
            names += (names.empty() ? "\u201c" : ", \u201c") + message.title + "\u201d";
        auto* window = dynamic_cast<Gtk::Window*>(view().get_root());
        platform::ui::show_alert(
            window,
            {localized("Messages are being written from ") + account->mail().value_or(""),
             localized("Close them before removing the account: ") + names + ".",
             {localized("OK")}},
            [open](int) {
                for (const auto& message : open)
                    if (message.bring_forward) message.bring_forward();
            });
        return;
    }
    std::weak_ptr<VKOPrefAccountViewController> weak = weak_from_this();
    confirm_on_pane(
        *this, localized("Remove the account ") + account->mail().value_or("") + localized("?"),
        localized("All of its mail stored on this computer is deleted. The mail "
                  "stays in Gmail."),
        localized("Remove"), [weak, account] {
            if (auto self = weak.lock()) self->remove_confirmed(account);
        });
}

void VKOPrefAccountViewController::remove_confirmed(const std::shared_ptr<VKOAccount>& account) {
    auto waiting = std::make_shared<VKOWaitingViewController>();
    waiting->text = localized("Removing...");
    waiting_ = waiting;
    waiting_window_ = modal_over(view(), waiting->view(), localized("Removing..."),
                                 VKOWaitingViewController::preferred_width,
                                 VKOWaitingViewController::preferred_height);
    waiting_window_->set_deletable(false);
    waiting_window_->present();
    std::weak_ptr<VKOPrefAccountViewController> weak = weak_from_this();
    model.remove_account(account, [weak](std::optional<VKOError> error) {
        platform::main_queue().async([weak, error] {
            if (auto self = weak.lock()) {
                if (self->waiting_window_) self->waiting_window_->hide();
                self->waiting_window_.reset();
                self->waiting_.reset();
            }
            if (error) VKOErrorUtility::present_error(*error);
        });
    });
}

void VKOPrefAccountViewController::edit_account() {
    auto account = std::dynamic_pointer_cast<VKOAccount>(selected_item());
    if (!account) return;
    detail = std::make_shared<VKOPrefAccountDetailViewController>();
    detail->account = account;
    std::weak_ptr<VKOPrefAccountViewController> weak = weak_from_this();
    detail->save_done = [weak](std::shared_ptr<VKOAccountDetailUpdate> update) {
        if (auto self = weak.lock()) self->update_account(std::move(update));
    };
    detail->closed = [weak] {
        platform::main_queue().async([weak] {
            if (auto self = weak.lock()) {
                if (self->detail_window_) self->detail_window_->hide();
                self->detail_window_.reset();
                self->detail.reset();
            }
        });
    };
    detail_window_ = modal_over(view(), detail->view(), account->mail().value_or(""), 400, 230);
    detail_window_->present();
}

void VKOPrefAccountViewController::update_account(std::shared_ptr<VKOAccountDetailUpdate> update) {
    model.update_account(std::move(update), [](std::optional<VKOError> error) {
        if (error) VKOErrorUtility::present_error(*error);
    });
}

bool VKOPrefAccountViewController::accept_drop(const std::string& payload, long target) {
    auto order = VKOPrefAccountsModel::drop(payload, accounts(), target);
    if (!order) return false;
    model.reorder_accounts(std::move(*order));
    return true;
}
