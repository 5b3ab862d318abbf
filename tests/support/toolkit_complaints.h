// The criticals and warnings logged in some GLib log domains while an object
// of this class lives: a test that takes widgets down checks that the
// toolkit said nothing about a widget already gone.
#pragma once

#include <glib.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace kova_test {

class toolkit_complaints {
  public:
    explicit toolkit_complaints(std::initializer_list<const char*> domains = {"Gtk"}) {
        for (const char* domain : domains)
            handlers_.emplace_back(
                domain,
                g_log_set_handler(
                    domain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
                    [](const gchar*, GLogLevelFlags, const gchar* message, gpointer data) {
                        static_cast<std::vector<std::string>*>(data)->emplace_back(message);
                    },
                    &heard_));
    }
    ~toolkit_complaints() {
        for (const auto& [domain, handler] : handlers_) g_log_remove_handler(domain, handler);
    }
    toolkit_complaints(const toolkit_complaints&) = delete;
    toolkit_complaints& operator=(const toolkit_complaints&) = delete;

    const std::vector<std::string>& heard() const { return heard_; }

  private:
    std::vector<std::string> heard_;
    std::vector<std::pair<const char*, guint>> handlers_;
};

}  // namespace kova_test
