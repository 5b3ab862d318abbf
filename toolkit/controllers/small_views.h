// Small GTK pieces the screens share: a button whose image follows its
// state, the waiting sheet's content, text measuring and the plain label.
#pragma once

#include <gtkmm.h>

#include <optional>
#include <string>

#include "platform/layer/geometry.h"
#include "toolkit/controllers/view_controller.h"

// A button showing one image per state: on (1), off (0) or mixed (-1).
class VKOToggleButton : public Gtk::Button {
  public:
    Glib::RefPtr<Gdk::Paintable> on_image;
    Glib::RefPtr<Gdk::Paintable> off_image;
    Glib::RefPtr<Gdk::Paintable> mixed_image;

    int state() const { return state_; }
    // Keeps the state; for on, off and mixed the image becomes that state's
    // (none clears it), any other value leaves the image as it was.
    void set_state(int value);

  private:
    int state_ = 0;
};

// The content of a sheet shown while work runs: a running progress bar and
// a right-aligned line, "Waiting..." unless `text` says otherwise. 400 × 100.
class VKOWaitingViewController : public VKOViewController {
  public:
    std::optional<std::string> text;

    ~VKOWaitingViewController() override { pulse_.disconnect(); }

    static constexpr int preferred_width = 400;
    static constexpr int preferred_height = 100;

    Gtk::ProgressBar* progress() const { return progress_; }
    Gtk::Label* label() const { return label_; }

  protected:
    void view_did_load() override;

  private:
    Gtk::ProgressBar* progress_ = nullptr;
    Gtk::Label* label_ = nullptr;
    sigc::connection pulse_;
};

// The size the text takes when laid out in a box `width` wide and at most
// `height` high, wrapping at words; (0, 0) for an empty text, without
// building any layout. Needs no display.
platform::size measure_text_height(double width, double height, const std::string& text,
                                   const Pango::FontDescription& font);

// A one-line label for showing text: no selection, no focus, the end
// ellipsized when it does not fit, aligned to the start. Owned by the
// container it is added to.
Gtk::Label* make_label_field();
