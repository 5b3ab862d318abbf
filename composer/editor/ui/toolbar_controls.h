// The controls of the formatting toolbar: the toolbar button (a toggle, or a
// one-shot button for the insertion commands), the font pop-up (families or
// sizes), the colour well and the expand button. Each reports a click or a
// choice to the toolbar as its command and an optional value, and shows the
// formatting the page reports at the caret.
#pragma once

#include <gtkmm.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "composer/editor/editor_command.h"
#include "platform/foundation/color.h"

class VKOComposerEditorToolbarButtonEventProtocol {
  public:
    virtual ~VKOComposerEditorToolbarButtonEventProtocol() = default;
    virtual void button_did_command(editor_command command,
                                    const std::optional<nlohmann::json>& value) = 0;
};

class VKOComposerEditorToolbarButtonProtocol {
  public:
    virtual ~VKOComposerEditorToolbarButtonProtocol() = default;
    std::weak_ptr<VKOComposerEditorToolbarButtonEventProtocol> command_button_delegatex;
    virtual editor_command btn_command() const = 0;
    virtual void set_command(editor_command command) = 0;
    // A value the page reported; none when the report lacks it.
    virtual void update_state(const nlohmann::json* value) = 0;
    virtual void set_enabled(bool enabled) = 0;
    virtual void update_appearance(bool dark) = 0;
    virtual Gtk::Widget& widget() = 0;
};

class VKOComposerEditorToolbarButton : public Gtk::ToggleButton,
                                       public VKOComposerEditorToolbarButtonProtocol {
  public:
    VKOComposerEditorToolbarButton();

    editor_command btn_command() const override { return command_; }
    void set_command(editor_command command) override;
    void update_state(const nlohmann::json* value) override;
    void set_enabled(bool enabled) override { set_sensitive(enabled); }
    void update_appearance(bool dark) override { update_images(dark); }
    Gtk::Widget& widget() override { return *this; }

    void update_images(bool dark);
    // Whether a click leaves the button on (false for the insertion commands).
    bool keeps_state() const { return keeps_state_; }
    // The image's name for the command.
    static std::string image_name(editor_command command);

  private:
    void act_btn_toolbar();
    void show_image();

    editor_command command_ = editor_command::bold;
    bool keeps_state_ = true;
    Gtk::Picture picture_;
    Glib::RefPtr<Gdk::Texture> image_, alternate_;
};

class VKOComposerEditorToolbarPopUpButton : public Gtk::MenuButton,
                                            public VKOComposerEditorToolbarButtonProtocol {
  public:
    VKOComposerEditorToolbarPopUpButton();

    editor_command btn_command() const override { return command_; }
    void set_command(editor_command command) override;
    void update_state(const nlohmann::json* value) override;
    void set_enabled(bool enabled) override { set_sensitive(enabled); }
    void update_appearance(bool) override {}
    Gtk::Widget& widget() override { return *this; }

    // The items' titles and values, in menu order.
    const std::vector<std::string>& titles() const { return titles_; }
    std::optional<std::size_t> selected() const { return selected_; }
    // The user chose the item.
    void popup_chosen(std::optional<std::size_t> item);

    static const std::vector<int>& font_sizes();

  private:
    void select(std::optional<std::size_t> item);
    // The item whose value is the reported one.
    std::optional<std::size_t> item_for(const nlohmann::json& value) const;
    // The item of the family a reported font name is drawn in.
    std::optional<std::size_t> drawn_family_item(const std::string& name);

    editor_command command_ = editor_command::bold;
    std::map<std::string, std::optional<std::size_t>> drawn_families_;
    std::vector<std::string> titles_;
    std::vector<nlohmann::json> values_;
    std::optional<std::size_t> selected_;
    Glib::RefPtr<Gio::SimpleActionGroup> actions_ = Gio::SimpleActionGroup::create();
};

class VKOToolbarColorWell : public Gtk::DrawingArea, public VKOComposerEditorToolbarButtonProtocol {
  public:
    struct VKOToolbarColor {
        std::string name;
        platform::color color;
    };

    VKOToolbarColorWell();
    ~VKOToolbarColorWell() override;

    editor_command btn_command() const override { return command_; }
    void set_command(editor_command command) override;
    void update_state(const nlohmann::json* value) override { show_color(value); }
    void set_enabled(bool enabled) override;
    void update_appearance(bool) override {}
    Gtk::Widget& widget() override { return *this; }

    VKOToolbarColor toolbar_color;
    bool isEnabled = true;
    const std::vector<VKOToolbarColor>& toolbar_colors();
    // Opens the colour menu when enabled; answers whether it opened.
    bool open_colors_menu();
    // The colour menu once it has been opened.
    Gtk::Popover* colors_menu() { return menu_; }
    void color_chosen(std::size_t index);
    void show_color(const nlohmann::json* value);
    // The alpha the swatch is painted with.
    double swatch_alpha() const { return isEnabled ? 1.0 : 0.5; }

  private:
    editor_command command_ = editor_command::bold;
    std::vector<VKOToolbarColor> colors_;
    Gtk::Popover* menu_ = nullptr;
};

class VKOToolbarExpandButton : public Gtk::ToggleButton {
  public:
    VKOToolbarExpandButton();
    void update_appearance(bool dark);

  private:
    Gtk::Picture picture_;
    Glib::RefPtr<Gdk::Texture> image_, alternate_;
};
