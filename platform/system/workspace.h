// The desktop's shared services for the interface: open an address with its
// default handler, show files in the file manager, put text on the
// clipboard. One current instance, replaceable (tests install a recorder).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _GAppLaunchContext GAppLaunchContext;

namespace platform {

class workspace {
  public:
    virtual ~workspace() = default;

    // Opens the address with the desktop's handler for it; `activate` false
    // launches without an activation token, so the handler need not come to
    // the front. False when no handler could be started.
    virtual bool open_uri(const std::string& uri, bool activate) = 0;
    // Shows the files selected in the file manager; when it does not answer,
    // opens the folder that holds the first one.
    virtual void reveal(const std::vector<std::filesystem::path>& paths) = 0;
    // Replaces the clipboard's content with the text.
    virtual void copy_text(const std::string& text) = 0;

    static std::shared_ptr<workspace> current();
    static void set_current(std::shared_ptr<workspace> w);
};

// The desktop's own: GIO for opening, the file manager's D-Bus interface for
// revealing. The UI host gives the clipboard and the launch context that
// carries an activation token.
std::shared_ptr<workspace> make_desktop_workspace(
    std::function<void(const std::string&)> clipboard,
    std::function<GAppLaunchContext*()> activating_context = nullptr);

}  // namespace platform
