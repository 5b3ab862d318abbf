// The composer's window: at least 800 × 600, 800 × 800 the first time, its
// size kept under the composers' shared frame key, never merged into tabs.
// Its close button does not close: the request goes to the composer, which
// may ask first, and the composer closes the window for real itself. The
// window's actions "composer.send", "composer.send-archive",
// "composer.attach" and "composer.save" are the application menu's Send
// Message (Ctrl+Return), Send and Archive, Attach Files and Save Draft.
#pragma once

#include <memory>

#include "composer/window/ui/composer_view_controller.h"
#include "toolkit/controllers/generic_window_controller.h"

class VKOComposerWindowController : public VKOGenericWindowController {
  public:
    static constexpr int minimum_width = 800;
    static constexpr int minimum_height = 600;

    std::unique_ptr<Gtk::Window> make_window(platform::size content) override;
    platform::size default_content_size() const override { return {800, 800}; }
    std::shared_ptr<VKOViewController> make_content_view_controller() override;
    void window_did_load() override;

    std::shared_ptr<VKOComposerViewController> composer() const;
    // Closes without asking the composer.
    void close_now();

  private:
    bool closing_for_real_ = false;
};
