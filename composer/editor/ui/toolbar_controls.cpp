#include "composer/editor/ui/toolbar_controls.h"

#include <algorithm>
#include <map>

#include "Core/utilities/color_utilities.h"
#include "mainwindow/appearance/tinted_image.h"
#include "platform/foundation/localization.h"
#include "platform/layer/image.h"
#include "platform/ui/image_texture.h"
#include "platform/ui/layer_widget.h"

namespace {

const platform::color k_black{0, 0, 0, 1};
const platform::color k_light_gray{2.0 / 3.0, 2.0 / 3.0, 2.0 / 3.0, 1};
const platform::color k_gray{0.5, 0.5, 0.5, 1};
const platform::color k_white{1, 1, 1, 1};

Glib::RefPtr<Gdk::Texture> texture(const std::shared_ptr<const platform::image>& image) {
    return image ? platform::texture_from_image(*image) : Glib::RefPtr<Gdk::Texture>();
}

Glib::RefPtr<Gdk::Texture> tinted(const std::string& name, const platform::color& color) {
    auto image = platform::image::named(name);
    return image ? texture(tinted_image(image, color)) : Glib::RefPtr<Gdk::Texture>();
}

std::optional<double> number(const nlohmann::json* value) {
    if (!value || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

// What a screen reader calls the control of `command`: the controls show
// images only and carry no tool tips.
std::string spoken_name(editor_command command) {
    static const std::map<editor_command, const char*> names = {
        {editor_command::bold, "Bold"},
        {editor_command::italic, "Italic"},
        {editor_command::underline, "Underline"},
        {editor_command::strikethrough, "Strikethrough"},
        {editor_command::justify_left, "Align Left"},
        {editor_command::justify_center, "Center"},
        {editor_command::justify_right, "Align Right"},
        {editor_command::indent, "Indent"},
        {editor_command::outdent, "Outdent"},
        {editor_command::font_name, "Font"},
        {editor_command::font_size, "Font Size"},
        {editor_command::fore_color, "Text Color"},
        {editor_command::insert_ordered_list, "Numbered List"},
        {editor_command::insert_unordered_list, "Bulleted List"},
        {editor_command::insert_link, "Insert Link"},
        {editor_command::insert_image, "Insert Image"},
        {editor_command::attach_file, "Attach Files"},
    };
    auto found = names.find(command);
    return found == names.end() ? std::string() : platform::localized(found->second);
}

// A spacer is a button only to hold its place in the row: nothing to read.
void name_for_screen_reader(Gtk::Widget& control, editor_command command) {
    if (command == editor_command::spacer) {
        platform::hide_from_screen_reader(control);
        return;
    }
    gtk_accessible_reset_state(GTK_ACCESSIBLE(control.gobj()), GTK_ACCESSIBLE_STATE_HIDDEN);
    platform::set_accessible_label(control, spoken_name(command));
}

std::string ascii_lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(g_ascii_tolower(c));
    return text;
}

}  // namespace

VKOComposerEditorToolbarButton::VKOComposerEditorToolbarButton() {
    set_has_frame(false);
    set_focus_on_click(false);
    picture_.set_can_shrink(true);
    picture_.set_content_fit(Gtk::ContentFit::CONTAIN);
    set_child(picture_);
    signal_clicked().connect([this] { act_btn_toolbar(); });
    signal_toggled().connect([this] { show_image(); });
}

std::string VKOComposerEditorToolbarButton::image_name(editor_command command) {
    static const std::map<editor_command, std::string> names = {
        {editor_command::bold, "x_bold"},
        {editor_command::italic, "x_italic"},
        {editor_command::underline, "x_underline"},
        {editor_command::strikethrough, "x_strikethrough"},
        {editor_command::justify_left, "x_justifyLeft"},
        {editor_command::justify_center, "x_justifyCenter"},
        {editor_command::justify_right, "x_justifyRight"},
        {editor_command::indent, "x_indent"},
        {editor_command::outdent, "x_outdent"},
        {editor_command::insert_ordered_list, "x_insertOrderedList"},
        {editor_command::insert_unordered_list, "x_insertUnorderedList"},
        {editor_command::insert_link, "x_justifyFull"},
        {editor_command::insert_image, "x_insert_image"},
        {editor_command::attach_file, "x_attach_file"},
        {editor_command::spacer, "x_font"},
    };
    auto found = names.find(command);
    return found == names.end() ? "x_bold" : found->second;
}

void VKOComposerEditorToolbarButton::set_command(editor_command command) {
    command_ = command;
    keeps_state_ = command != editor_command::insert_link &&
                   command != editor_command::insert_image &&
                   command != editor_command::attach_file;
    name_for_screen_reader(*this, command);
    update_images(false);
}

void VKOComposerEditorToolbarButton::update_images(bool dark) {
    const auto name = image_name(command_);
    // The light tint: hue 0, saturation 0, brightness 0.3.
    image_ = tinted(name, dark ? k_light_gray : platform::color{0.3, 0.3, 0.3, 1});
    alternate_ = tinted(name, dark ? k_gray : k_black);
    show_image();
}

void VKOComposerEditorToolbarButton::show_image() {
    picture_.set_paintable(get_active() && alternate_ ? alternate_ : image_);
}

void VKOComposerEditorToolbarButton::update_state(const nlohmann::json* value) {
    if (auto n = number(value)) set_active(*n >= 1);
}

void VKOComposerEditorToolbarButton::act_btn_toolbar() {
    // One-shot buttons show their alternate image only while pressed.
    if (!keeps_state_ && get_active()) set_active(false);
    if (auto delegate = command_button_delegatex.lock())
        delegate->button_did_command(command_, std::nullopt);
}

VKOComposerEditorToolbarPopUpButton::VKOComposerEditorToolbarPopUpButton() {
    set_has_frame(false);
    set_always_show_arrow(true);
    insert_action_group("popup", actions_);
    auto choose = Gio::SimpleAction::create("choose", Glib::VARIANT_TYPE_INT32);
    choose->signal_activate().connect([this](const Glib::VariantBase& target) {
        const auto index = Glib::VariantBase::cast_dynamic<Glib::Variant<int>>(target).get();
        popup_chosen(index >= 0 ? std::optional<std::size_t>(index) : std::nullopt);
    });
    actions_->add_action(choose);
}

const std::vector<int>& VKOComposerEditorToolbarPopUpButton::font_sizes() {
    static const std::vector<int> sizes = {9,  10, 11, 12, 13, 14, 15, 16,
                                           17, 18, 24, 36, 48, 64, 72, 96};
    return sizes;
}

void VKOComposerEditorToolbarPopUpButton::set_command(editor_command command) {
    command_ = command;
    titles_.clear();
    drawn_families_.clear();
    values_.clear();
    selected_.reset();
    if (command == editor_command::font_name) {
        std::vector<std::string> families;
        for (const auto& family : get_pango_context()->list_families())
            families.push_back(family->get_name());
        // By code point: upper-case names before lower-case ones.
        std::sort(families.begin(), families.end());
        for (auto& family : families) {
            titles_.push_back(family);
            values_.emplace_back(family);
        }
    } else if (command == editor_command::font_size) {
        for (int size : font_sizes()) {
            titles_.push_back(std::to_string(size));
            values_.emplace_back(size);
        }
    }
    auto menu = Gio::Menu::create();
    for (std::size_t i = 0; i < titles_.size(); ++i) {
        auto item = Gio::MenuItem::create(titles_[i], "");
        item->set_action_and_target("popup.choose",
                                    Glib::Variant<int>::create(static_cast<int>(i)));
        menu->append_item(item);
    }
    set_menu_model(menu);
    select(std::nullopt);
}

void VKOComposerEditorToolbarPopUpButton::select(std::optional<std::size_t> item) {
    selected_ = item;
    set_label(item ? titles_[*item] : "");
    platform::set_menu_button_label(*this, spoken_name(command_));
}

std::optional<std::size_t> VKOComposerEditorToolbarPopUpButton::item_for(
    const nlohmann::json& value) const {
    for (std::size_t i = 0; i < values_.size(); ++i) {
        const bool shown =
            (command_ == editor_command::font_name && value.is_string() &&
             ascii_lower(value.get<std::string>()) == ascii_lower(values_[i].get<std::string>())) ||
            (command_ == editor_command::font_size && value.is_number_integer() &&
             value.get<std::int64_t>() == values_[i].get<std::int64_t>());
        if (shown) return i;
    }
    return std::nullopt;
}

std::optional<std::size_t> VKOComposerEditorToolbarPopUpButton::drawn_family_item(
    const std::string& name) {
    if (auto known = drawn_families_.find(name); known != drawn_families_.end())
        return known->second;
    // The page names the desktop's font by a keyword, and a family the
    // desktop lacks is drawn in another: the family the font system draws
    // the name with is the one to show.
    std::string family = name;
    if (name.starts_with("-webkit-") || name == "system-ui") {
        const auto desktop = Pango::FontDescription(
            Gtk::Settings::get_for_display(get_display())->property_gtk_font_name().get_value());
        family = desktop.get_family();
    }
    std::optional<std::size_t> item;
    if (auto font = get_pango_context()->load_font(Pango::FontDescription(family)))
        item = item_for(nlohmann::json(font->describe().get_family().raw()));
    drawn_families_.emplace(name, item);
    return item;
}

void VKOComposerEditorToolbarPopUpButton::update_state(const nlohmann::json* value) {
    if (!value) return;
    auto item = item_for(*value);
    if (!item && command_ == editor_command::font_name && value->is_string())
        item = drawn_family_item(value->get<std::string>());
    // The caret's format comes after every key: relabelling builds the
    // button's contents anew and lays the window out again, a frame's work
    // beside the next key's, so only a change of format does it.
    if (item && selected_ != item) select(*item);
}

void VKOComposerEditorToolbarPopUpButton::popup_chosen(std::optional<std::size_t> item) {
    auto delegate = command_button_delegatex.lock();
    if (!delegate) return;
    std::optional<nlohmann::json> value;
    if (item && *item < values_.size()) value = values_[*item];
    delegate->button_did_command(command_, value);
}

VKOToolbarColorWell::VKOToolbarColorWell() : toolbar_color{platform::localized("Black"), k_black} {
    set_draw_func([this](const Cairo::RefPtr<Cairo::Context>& cr, int width, int height) {
        const double r = std::min({5.0, width / 2.0, height / 2.0});
        cr->begin_new_sub_path();
        cr->arc(width - r, r, r, -M_PI / 2, 0);
        cr->arc(width - r, height - r, r, 0, M_PI / 2);
        cr->arc(r, height - r, r, M_PI / 2, M_PI);
        cr->arc(r, r, r, M_PI, 3 * M_PI / 2);
        cr->close_path();
        const auto& c = toolbar_color.color;
        cr->set_source_rgba(c.red, c.green, c.blue, swatch_alpha());
        cr->fill();
    });
    auto click = Gtk::GestureClick::create();
    click->signal_pressed().connect([this](int, double, double) { open_colors_menu(); });
    add_controller(click);
}

VKOToolbarColorWell::~VKOToolbarColorWell() {
    if (menu_) menu_->unparent();
}

void VKOToolbarColorWell::set_command(editor_command command) {
    command_ = command;
    name_for_screen_reader(*this, command);
}

const std::vector<VKOToolbarColorWell::VKOToolbarColor>& VKOToolbarColorWell::toolbar_colors() {
    if (colors_.empty())
        colors_ = {{platform::localized("Black"), k_black},
                   {platform::localized("Gray"), k_light_gray},
                   {platform::localized("Red"), {1, 0, 0, 1}}};
    return colors_;
}

bool VKOToolbarColorWell::open_colors_menu() {
    if (!isEnabled) return false;
    if (!menu_) {
        // A menu model's items show no picture beside their titles, so the
        // menu is a list of buttons, each its colour's swatch and name.
        menu_ = Gtk::make_managed<Gtk::Popover>();
        auto* items = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL);
        const auto& colors = toolbar_colors();
        auto shape = platform::image::named("folder_full");
        const bool has_shape =
            shape && shape->point_size().width > 0 && shape->point_size().height > 0;
        for (std::size_t i = 0; i < colors.size(); ++i) {
            auto* item = Gtk::make_managed<Gtk::Button>();
            item->set_has_frame(false);
            auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
            auto* swatch = Gtk::make_managed<Gtk::Picture>();
            swatch->set_size_request(16, 16);
            swatch->set_can_shrink(true);
            swatch->set_content_fit(Gtk::ContentFit::CONTAIN);
            if (has_shape)
                swatch->set_paintable(texture(tinted_image(shape, colors[i].color)));
            else if (shape)
                swatch->set_paintable(texture(shape));
            row->append(*swatch);
            auto* title = Gtk::make_managed<Gtk::Label>(colors[i].name);
            title->set_xalign(0);
            row->append(*title);
            item->set_child(*row);
            item->signal_clicked().connect([this, i] {
                menu_->popdown();
                color_chosen(i);
            });
            items->append(*item);
        }
        menu_->set_child(*items);
        menu_->set_parent(*this);
        menu_->set_has_arrow(false);
        menu_->set_position(Gtk::PositionType::BOTTOM);
        menu_->add_css_class("menu");
    }
    menu_->popup();
    return true;
}

void VKOToolbarColorWell::color_chosen(std::size_t index) {
    const auto& colors = toolbar_colors();
    if (index >= colors.size()) return;
    if (auto delegate = command_button_delegatex.lock())
        delegate->button_did_command(command_,
                                     nlohmann::json(css_rgba_string(colors[index].color)));
}

void VKOToolbarColorWell::show_color(const nlohmann::json* value) {
    std::optional<platform::color> color;
    if (value && value->is_string()) {
        std::string text = value->get<std::string>();
        if (text.starts_with("rgba("))
            text.erase(0, 5);
        else if (text.starts_with("rgb("))
            text.erase(0, 4);
        if (text.ends_with(")")) text.pop_back();
        color = color_from_rgba_components(text);
    }
    const VKOToolbarColor shown{platform::localized("Generic"), color.value_or(k_black)};
    if (shown.color == toolbar_color.color && shown.name == toolbar_color.name) return;
    toolbar_color = shown;
    queue_draw();
}

void VKOToolbarColorWell::set_enabled(bool enabled) {
    isEnabled = enabled;
    queue_draw();
}

VKOToolbarExpandButton::VKOToolbarExpandButton() {
    set_has_frame(false);
    set_focus_on_click(false);
    picture_.set_can_shrink(true);
    picture_.set_content_fit(Gtk::ContentFit::CONTAIN);
    set_child(picture_);
    signal_toggled().connect(
        [this] { picture_.set_paintable(get_active() && alternate_ ? alternate_ : image_); });
    platform::set_accessible_label(*this, platform::localized("Formatting"));
    update_appearance(false);
}

void VKOToolbarExpandButton::update_appearance(bool dark) {
    if (dark) {
        image_ = tinted("f_toggle_format", k_light_gray);
        alternate_ = tinted("f_toggle_format_pressed", k_white);
    } else {
        image_ = texture(platform::image::named("f_toggle_format"));
        alternate_ = texture(platform::image::named("f_toggle_format_pressed"));
    }
    picture_.set_paintable(get_active() && alternate_ ? alternate_ : image_);
}
