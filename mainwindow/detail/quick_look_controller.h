// The preview of one file, in a window of our own (the desktop has no shared
// preview panel): 800 × 600, transient for the window that asked. A raster
// picture shows itself, decoded off the main thread by the safe decoder; any
// other file shows the desktop's thumbnail or its type's icon, with its
// name. A second file while the window is up replaces the content in place
// without taking the focus. Keys go to the delegate first; what it leaves,
// the window handles (Escape and the space bar close it). Main thread.
#pragma once

#include <gtkmm.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/layer/geometry.h"

class VKOQuickLookControllerProtocol {
  public:
    virtual ~VKOQuickLookControllerProtocol() = default;
    // True when the delegate handled the key (the arrows move through its
    // files, for instance).
    virtual bool quick_look_handle_event(guint keyval, Gdk::ModifierType state) = 0;
};

class VKOQuickLookController {
  public:
    VKOQuickLookController();
    ~VKOQuickLookController();
    VKOQuickLookController(const VKOQuickLookController&) = delete;
    VKOQuickLookController& operator=(const VKOQuickLookController&) = delete;

    // The application's one preview, which every window's Space asks; made
    // on first use and kept until the process ends.
    static VKOQuickLookController& shared();

    std::optional<std::filesystem::path> url;
    std::weak_ptr<VKOQuickLookControllerProtocol> quick_look_delegatex;

    static platform::size preferred_content_size() { return {800, 600}; }
    // The window always shows exactly one file.
    static int number_of_preview_items() { return 1; }

    // Shows the file, or puts it in place of the one shown.
    void show_preview(const std::filesystem::path& file, Gtk::Window* asking = nullptr);
    // What the key handler does with a key: the delegate's answer, else the
    // window's own keys. True when the key was used.
    bool handle_key(guint keyval, Gdk::ModifierType state);

    // None before the first preview.
    Gtk::Window* window() { return window_.get(); }
    // The picture shown, once its file has been read.
    Glib::RefPtr<const Gdk::Paintable> shown_picture() const;
    std::string shown_name() const;

  private:
    void build();
    void load(const std::filesystem::path& file);

    Gtk::Box box_{Gtk::Orientation::VERTICAL};
    Gtk::Picture picture_;
    Gtk::Label name_;
    // Last, so the window goes before the widgets it holds.
    std::unique_ptr<Gtk::Window> window_;
    std::uint64_t generation_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
