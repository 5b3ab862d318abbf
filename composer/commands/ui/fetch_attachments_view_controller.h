// The small window shown while a message's attachments download before a
// reply, forward or edit opens: it reads "Downloading Attachments..." and
// nothing else. 300 × 100, titled only: the user can neither close nor
// resize it; the compose command takes it away when the download has ended.
#pragma once

#include <memory>

#include "mainwindow/presenters/gtk_presenter_backend.h"

class VKOComposerFetchAttachmentsViewController final : public VKOGtkPresentable {
  public:
    static constexpr int width = 300;
    static constexpr int height = 100;

    VKOComposerFetchAttachmentsViewController();

    Gtk::Widget& view() override { return view_; }
    std::optional<std::pair<int, int>> preferred_content_size() const override {
        return std::make_pair(width, height);
    }
    bool is_window_generator() const override { return true; }
    std::string description() const override { return "Downloading Attachments..."; }

  private:
    // Shapes the window the view is shown in once it is there.
    void fix_window();

    Gtk::Box view_{Gtk::Orientation::VERTICAL};
    sigc::connection refuse_close_;
};
