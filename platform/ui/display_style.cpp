/*
 * Remembers the text of each sheet it has added, so repeated calls with equal text add one
 * provider.
 */
#include "platform/ui/display_style.h"

#include <gtkmm.h>

#include <set>
#include <string>

namespace platform::ui {

void add_display_style(std::string_view css) {
    static std::set<std::string, std::less<>> added;
    if (added.contains(css)) return;
    auto display = Gdk::Display::get_default();
    if (!display) return;
    auto provider = Gtk::CssProvider::create();
    provider->load_from_data(std::string(css));
    Gtk::StyleContext::add_provider_for_display(display, provider,
                                                GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // Recorded last, so a call that found no display leaves no mark.
    added.emplace(css);
}

}  // namespace platform::ui
