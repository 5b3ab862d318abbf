#include "preferences/ui/accounts_pane.h"

#include "Core/logging/log.h"
#include "Core/preferences/preference_data.h"
#include "google/account_utility.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/localization.h"
#include "platform/image/image_decoder.h"
#include "platform/ui/image_texture.h"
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

}  // namespace

VKOAccountsTableCellView::VKOAccountsTableCellView() {
    set_orientation(Gtk::Orientation::HORIZONTAL);
    set_spacing(10);
    set_size_request(-1, 40);
    name_icon.set_size_request(32, 32);
    name_icon.set_can_shrink(true);
    name_icon.set_margin_start(10);
    name_icon.set_valign(Gtk::Align::CENTER);
    name_field.set_xalign(0.0);
    name_field.set_hexpand(true);
    name_field.set_valign(Gtk::Align::CENTER);
    append(name_icon);
    append(name_field);
}

void VKOAccountsTableCellView::show_item(const VKOTableItem& item) {
    VKOTableCellView::show_item(item);
    auto account = std::dynamic_pointer_cast<VKOAccount>(item);
    name_icon.set_paintable(avatar_texture(account));
    name_field.set_text(account ? account->mail().value_or("") : "");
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
    image_view.set_size_request(48, 48);
    image_view.set_can_shrink(true);
    image_btn.set_child(image_view);
    image_btn.set_has_frame(false);
    image_btn.set_halign(Gtk::Align::START);
    image_btn.signal_clicked().connect([this] { pick_picture(); });
    name_edit.set_size_request(260, 24);
    mail_edit.set_selectable(true);
    mail_edit.set_xalign(0.0);
    manage_tokens.set_label(localized("Manage tokens"));
    manage_tokens.set_halign(Gtk::Align::START);
    manage_tokens.signal_clicked().connect([this] { open_token_page(); });
    grid->attach(*label("Icon:"), 0, 0);
    grid->attach(image_btn, 1, 0);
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
    image_view.set_paintable(avatar_texture(account));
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
        try {
            take_picture(platform::read_file(file->get_path()));
        } catch (const std::exception& e) {
            log_warn(std::string("account picture unreadable ") + e.what());
        }
    });
    chooser_->show();
}

bool VKOPrefAccountDetailViewController::take_picture(const std::string& bytes) {
    auto png = VKOAccountPicture::png_from_file_bytes(bytes);
    if (!png) return false;
    auto shown = platform::decode_image(
        std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
    if (shown) image_view.set_paintable(platform::texture_from_image(*shown));
    picture = std::move(png);
    updated_image = true;
    return true;
}

void VKOPrefAccountDetailViewController::open_token_page() {
    const auto& host = VKOPreferenceServices::shared().account_security_host;
    if (host.empty()) return;
    auto* window = root_window(view());
    gtk_show_uri(window ? window->gobj() : nullptr,
                 ("https://" + host + "/settings/security/permissions?pli=1").c_str(),
                 GDK_CURRENT_TIME);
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

void VKOPrefAccountViewController::setup_interface() {
    auto& root = view();
    root.set_orientation(Gtk::Orientation::VERTICAL);
    auto* header = Gtk::make_managed<Gtk::Label>(localized("Account"));
    header->set_xalign(0.0);
    header->set_margin_start(82);
    header->set_margin_top(20);
    root.append(*header);
    auto& scroll = scroll_view();
    scroll.set_margin_start(20);
    scroll.set_margin_end(20);
    scroll.set_vexpand(true);
    scroll.set_size_request(-1, 300);
    root.append(scroll);

    auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
    buttons->set_margin(20);
    buttons->set_margin_top(8);
    btn_add.set_icon_name("list-add-symbolic");
    btn_del.set_icon_name("list-remove-symbolic");
    btn_edit.set_label(localized("Edit"));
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

std::shared_ptr<platform::entity::list_monitor> VKOPrefAccountViewController::make_monitor() {
    auto context = VKOPreferenceServices::shared().main_context();
    if (!context) return nullptr;
    return std::make_shared<platform::entity::list_monitor>(
        context, VKOPrefAccountsModel::account_list_clauses().request);
}

VKOTableCellView* VKOPrefAccountViewController::make_cell_view(long) {
    auto* cell = Gtk::make_managed<VKOAccountsTableCellView>();
    attach_drag(*cell);
    return cell;
}

void VKOPrefAccountViewController::attach_drag(VKOAccountsTableCellView& cell) {
    auto source = Gtk::DragSource::create();
    source->set_actions(Gdk::DragAction::MOVE);
    source->signal_prepare().connect(
        [this, &cell](double, double) -> Glib::RefPtr<Gdk::ContentProvider> {
            if (cell.row < 0) return {};
            Glib::Value<Glib::ustring> value;
            value.init(Glib::Value<Glib::ustring>::value_type());
            value.set(VKOPrefAccountsModel::drag_payload(accounts(), {cell.row}));
            return Gdk::ContentProvider::create(value);
        },
        false);
    cell.add_controller(source);

    // The payload travels as text; a drop checks it field by field, so text
    // from elsewhere is refused.
    auto target =
        Gtk::DropTarget::create(Glib::Value<Glib::ustring>::value_type(), Gdk::DragAction::MOVE);
    auto below = [&cell](double y) { return y > cell.get_height() / 2.0; };
    // The indicator: a line above or below the row under the pointer.
    target->signal_motion().connect(
        [&cell, below](double, double y) {
            cell.remove_css_class(below(y) ? "drop-above" : "drop-below");
            cell.add_css_class(below(y) ? "drop-below" : "drop-above");
            return Gdk::DragAction::MOVE;
        },
        false);
    auto clear = [&cell] {
        cell.remove_css_class("drop-above");
        cell.remove_css_class("drop-below");
    };
    target->signal_leave().connect(clear);
    target->signal_drop().connect(
        [this, &cell, below, clear](const Glib::ValueBase& value, double, double y) {
            clear();
            if (cell.row < 0 || !G_VALUE_HOLDS_STRING(value.gobj())) return false;
            const char* text = g_value_get_string(value.gobj());
            return accept_drop(text ? text : "", cell.row + (below(y) ? 1 : 0));
        },
        false);
    cell.add_controller(target);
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
        if (error && *error != VKOError(login_error::cancel))
            VKOErrorUtility::present_error(*error);
    });
}

void VKOPrefAccountViewController::remove_account() {
    auto account = std::dynamic_pointer_cast<VKOAccount>(selected_item());
    if (!account) return;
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
