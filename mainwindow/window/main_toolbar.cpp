#include "mainwindow/window/main_toolbar.h"

#include "Core/logging/log.h"
#include "Core/settings/service_settings.h"
#include "actions/action_manager.h"
#include "google/account_manager.h"
#include "mainwindow/appearance/tinted_image.h"
#include "mainwindow/presenters/presenter_utility.h"
#include "platform/foundation/localization.h"
#include "platform/layer/image.h"
#include "platform/ui/image_texture.h"
#include "platform/ui/layer_widget.h"

namespace {

constexpr int kSpacerWidth = 345;

// The image items: their picture, and what a screen reader says for them
// (the command they issue).
struct image_item {
    const char* identifier;
    const char* image;
    const char* spoken;
};
constexpr image_item kImageItems[] = {{"new_mail", "compose_menubtn", "New Message"},
                                      {"reply", "reply_menubtn", "Reply"},
                                      {"archive", "archive_menubtn", "Archive"},
                                      {"trash", "trash_menubtn", "Trash"}};

const image_item* image_item_of(const std::string& identifier) {
    for (const auto& item : kImageItems)
        if (identifier == item.identifier) return &item;
    return nullptr;
}

}  // namespace

VKOMainToolBar::VKOMainToolBar(std::optional<VKOEnvironment> environment)
    : perform([](vko_action_type type, bool with_threads) {
          VKOActionManager::arguments args;
          if (with_threads) args.threads = VKOAccountManager::shared()->my_selected_threads();
          VKOActionManager::shared()->perform_action(type, std::move(args));
      }),
      environment_(environment) {
    header_.set_name("main_toolbar");
    // The items and the search field fill the bar as one row; the window's
    // name is not repeated in it. A header bar centres its title and gives
    // each side only half of what is left, which cut the items off at the
    // middle: the row is the title itself, expanding over the whole bar.
    title_.set_hexpand(true);
    header_.set_title_widget(title_);
    // The items ask for their natural width but may be clipped when the
    // window is narrower, so the bar never makes the window wider than its
    // panes need. The space left over sits between them and the field.
    items_scroller_.set_policy(Gtk::PolicyType::EXTERNAL, Gtk::PolicyType::NEVER);
    items_scroller_.set_propagate_natural_width(true);
    items_scroller_.set_has_frame(false);
    items_scroller_.set_hexpand(true);
    items_scroller_.set_child(items_);
    // The scroller wraps the items in a viewport that takes the focus.
    platform::set_accessible_label(items_scroller_, platform::localized("Toolbar"));
    if (auto* viewport = items_scroller_.get_child())
        platform::set_accessible_label(*viewport, platform::localized("Toolbar"));
    title_.append(items_scroller_);
    title_.append(search_->view());
    refresh_items(false);
}

std::vector<std::string> VKOMainToolBar::default_item_identifiers() const {
    if (environment_ == VKOEnvironment::prd)
        return {"spacer", "new_mail", "reply", "archive", "trash", "flexible", "searchbox"};
    return allowed_item_identifiers();
}

std::vector<std::string> VKOMainToolBar::allowed_item_identifiers() {
    return {"spacer",   "new_mail", "reply",    "archive",  "trash",
            "feedback", "slack",    "localize", "flexible", "searchbox"};
}

void VKOMainToolBar::refresh_items(bool dark) {
    for (auto& [id, widget] : made_) items_.remove(*widget);
    made_.clear();
    for (const auto& id : default_item_identifiers()) {
        // The flexible space and the search field sit at the header bar's end.
        if (id == "flexible" || id == "searchbox") continue;
        if (auto* widget = make_item(id, dark)) {
            items_.append(*widget);
            made_.emplace_back(id, widget);
        }
    }
}

Gtk::Widget* VKOMainToolBar::item(const std::string& identifier) {
    if (identifier == "searchbox") return &search_->view();
    for (auto& [id, widget] : made_)
        if (id == identifier) return widget;
    return nullptr;
}

Gtk::Widget* VKOMainToolBar::make_item(const std::string& identifier, bool dark) {
    if (identifier == "spacer") {
        auto* spacer = Gtk::make_managed<Gtk::Box>();
        spacer->set_size_request(kSpacerWidth, 10);
        return spacer;
    }
    if (const auto* image_item = image_item_of(identifier)) {
        auto* button = Gtk::make_managed<Gtk::Button>();
        button->set_name(identifier);
        button->add_css_class("flat");
        gtk_accessible_update_property(GTK_ACCESSIBLE(button->gobj()),
                                       GTK_ACCESSIBLE_PROPERTY_LABEL,
                                       platform::localized(image_item->spoken).c_str(), -1);
        auto picture = platform::image::named(image_item->image);
        if (picture && dark) picture = tinted_image(picture, platform::color{1, 1, 1, 1});
        if (picture) {
            auto* image = Gtk::make_managed<Gtk::Image>(platform::texture_from_image(*picture));
            image->set_pixel_size(static_cast<int>(picture->point_size().width));
            button->set_child(*image);
        }
        button->signal_clicked().connect([this, identifier] { handle_action(identifier); });
        return button;
    }
    const char* title = identifier == "feedback"   ? "Feedback"
                        : identifier == "slack"    ? "Slack"
                        : identifier == "localize" ? "Localize"
                                                   : nullptr;
    if (!title) return nullptr;
    auto* button = Gtk::make_managed<Gtk::Button>(platform::localized(title));
    button->set_name(identifier);
    button->set_size_request(80, 20);
    button->signal_clicked().connect([identifier] {
        if (auto url = service_url_setting(identifier + "_url"))
            VKOPresenterUtility::open_url(*url);
    });
    return button;
}

bool VKOMainToolBar::handle_action(const std::string& identifier) {
    if (identifier == "new_mail") {
        perform(vko_action_type::compose, false);
    } else if (identifier == "archive") {
        perform(vko_action_type::archive, true);
    } else if (identifier == "trash") {
        perform(vko_action_type::trash, true);
    } else if (identifier == "reply") {
        perform(vko_action_type::reply, true);
    } else {
        return false;
    }
    return true;
}
