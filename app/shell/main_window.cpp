#include "app/shell/main_window.h"

#include "Core/config/config.h"

namespace {

Glib::RefPtr<Gio::Menu> application_menu() {
    auto menu = Gio::Menu::create();
    auto mail = Gio::Menu::create();
    mail->append("Get New Mail", "app.get-new-mail");
    mail->append("Compose New Message", "app.compose");
    menu->append_section(mail);
    auto app = Gio::Menu::create();
    app->append("Contacts", "app.contacts");
    app->append("Preferences", "app.preferences");
    app->append("Send Logs", "app.send-logs");
    app->append("Quit", "app.quit");
    menu->append_section(app);
    return menu;
}

}  // namespace

VKOMainWindow::VKOMainWindow(const Glib::RefPtr<Gtk::Application>& application)
    : Gtk::ApplicationWindow(application) {
    set_title(app_name());
    set_name("main_window");
    menu_button_.set_icon_name("open-menu-symbolic");
    menu_button_.set_menu_model(application_menu());
    menu_button_.set_tooltip_text("Menu");
    header_.pack_end(menu_button_);
    set_titlebar(header_);

    sidebar_.set_name("sidebar_pane");
    list_.set_name("list_pane");
    detail_.set_name("detail_pane");
    sidebar_.set_size_request(180, -1);
    list_.set_size_request(280, -1);
    empty_detail_.set_text("No conversation selected");
    empty_detail_.add_css_class("dim-label");
    empty_detail_.set_vexpand(true);
    detail_.append(empty_detail_);

    inner_.set_start_child(list_);
    inner_.set_end_child(detail_);
    inner_.set_resize_start_child(false);
    inner_.set_shrink_start_child(false);
    inner_.set_position(320);
    outer_.set_start_child(sidebar_);
    outer_.set_end_child(inner_);
    outer_.set_resize_start_child(false);
    outer_.set_shrink_start_child(false);
    outer_.set_position(200);
    set_child(outer_);
}
