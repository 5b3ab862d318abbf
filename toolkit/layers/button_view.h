// Clickable layers. LMNOverView tracks the pointer when enable_hover is set.
// LMNButtonView is a push or toggle button: a base layer (image view below
// the label) and an overlay that shades the pressed and on statuses; a click
// counts only when the mouse goes up inside. LMNPopUpButtonView asks its
// delegate for a menu on mouse down and returns to off when the menu closes.
#pragma once

#include <functional>
#include <memory>

#include "platform/layer/accessibility.h"
#include "toolkit/layers/image_view.h"
#include "toolkit/layers/label_view.h"
#include "toolkit/layers/lmn_view.h"

class LMNOverView : public LMNView {
  public:
    bool hovering = false;
    std::function<void(LMNOverView&, bool)> hover_block;
    bool enable_hover = false;

    virtual void set_hovering(bool hovering);
    bool accepts_mouse_over(const LMNEvent&) override { return enable_hover; }
    void mouse_entered(const LMNEvent&) override { set_hovering(true); }
    void mouse_exited(const LMNEvent&) override { set_hovering(false); }
};

enum class button_type { standard = 0, toggle = 1 };
enum class button_status { off = 0, mixed = 1, on = 2 };

class LMNButtonView : public LMNOverView, public platform::accessible_layer {
  public:
    button_type type = button_type::standard;
    button_status status = button_status::off;
    bool enabled = true;
    button_status cached_status = button_status::off;
    std::function<void(LMNButtonView&)> click_block;
    std::function<void(LMNButtonView&, LMNView& overlay, button_status)> render_status_block;
    const std::shared_ptr<LMNView> base = LMNView::make<LMNView>();
    const std::shared_ptr<LMNView> overlay = LMNView::make<LMNView>();
    bool use_overlay = true;
    bool use_images = false;
    std::shared_ptr<const platform::image> image;
    std::shared_ptr<const platform::image> mixed_image;
    std::shared_ptr<const platform::image> alternate_image;
    // What the button is called to assistive technologies when its label
    // does not say it (a button that shows only a picture).
    std::string accessible_name;

    void init_view() override;
    // Created on first use, then the same instance.
    virtual std::shared_ptr<LMNImageView> image_view();
    virtual std::shared_ptr<LMNLabelView> label();
    virtual void build_layers();
    // Centres the label vertically at its text's height.
    virtual void layout_label();
    virtual void hover_changed(bool hovering) {}
    virtual void shade_overlay(bool shaded);
    virtual void render_status(button_status s);
    virtual void render_overlay(button_status s);

    void set_hovering(bool hovering) override;
    bool accepts_mouse_down(const LMNEvent&) override { return true; }
    void mouse_down(const LMNEvent& e) override;
    void mouse_up(const LMNEvent& e) override;
    void set_frame(const platform::rect& f) override;

    // Whether the label or image view exist yet.
    bool has_label() const { return label_ != nullptr; }
    bool has_image_view() const { return image_view_ != nullptr; }
    // A button (a toggle one pressed while on) named by accessible_name or
    // else by the texts it shows.
    std::optional<platform::accessible_description> accessibility() const override;

  protected:
    static platform::color light_gray(double alpha) {
        return {2.0 / 3.0, 2.0 / 3.0, 2.0 / 3.0, alpha};
    }

  private:
    void attach_filling(const std::shared_ptr<LMNView>& part);
    std::shared_ptr<LMNImageView> image_view_;
    std::shared_ptr<LMNLabelView> label_;
};

class LMNPopUpButtonViewProtocol {
  public:
    virtual ~LMNPopUpButtonViewProtocol() = default;
    virtual platform::menu menu_for_popup_button() = 0;
};

class LMNPopUpButtonView : public LMNButtonView {
  public:
    std::weak_ptr<LMNPopUpButtonViewProtocol> popupbtn_delegatex;

    // Shows the menu at the bottom-left of the host; the button returns to
    // off when the menu closes.
    virtual void pop_up_menu(const platform::menu& m, const LMNEvent& e);
    void mouse_down(const LMNEvent& e) override;
    void mouse_up(const LMNEvent& e) override;
    void render_overlay(button_status) override {}
};
