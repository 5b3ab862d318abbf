// Message files the user opens: an .eml file or a winmail.dat, given on the
// command line, handed over by the desktop, or opened from an attachment of
// a thread page. Each becomes a temporary message of an account, on a thread
// of its own, shown in a window of its own that holds a detail pane with the
// thread page. Closing the window deletes the temporary message, its
// attachment files and its page.
//
// The file is mail like any other: the page is the thread page with our own
// script only. Its controls act on nothing stored: no command of that pane
// reaches Gmail or the store.
//
// Main thread; the file is read on the store's writer queue.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "content/message_file_kind.h"
#include "mainwindow/detail/detail_full_web_view_controller.h"
#include "platform/operation/operation_queue.h"

namespace Gtk {
class Window;
}

class VKOAccount;
class VKOError;
class VKOThread;

// What the windows reach outside themselves; what is left empty is the
// application's own.
struct VKOMessageFileServices {
    std::shared_ptr<platform::entity::main_context> main_context;
    std::shared_ptr<VKOAccountManager> account_manager;
    // A file that cannot be opened.
    std::function<void(const VKOError&)> present_error;
    VKODetailServices::icon_source icon_for_row;
    // The commands of the windows' panes, which let through only those that
    // touch no stored mail.
    std::function<void(const std::shared_ptr<VKORunActionInfo>&)> run_action;
    std::function<void(vko_action_type, VKOActionManager::arguments)> perform_action;
};

class VKOMessageFileWindows {
  public:
    static VKOMessageFileWindows& shared();
    explicit VKOMessageFileWindows(VKOMessageFileServices services = {});
    ~VKOMessageFileWindows();
    VKOMessageFileWindows(const VKOMessageFileWindows&) = delete;
    VKOMessageFileWindows& operator=(const VKOMessageFileWindows&) = delete;

    platform::operation_queue message_file_queue{"message_file_queue", 1};

    // Reads the file into a temporary message of the account and shows its
    // thread in a new window; a file that cannot be read is reported.
    void open(const std::filesystem::path& file, message_file_kind kind,
              const std::shared_ptr<VKOAccount>& account);
    // The same for the account selected in the main window.
    void open(const std::filesystem::path& file, message_file_kind kind);

    // The open windows, oldest first, and the pane and thread each shows.
    std::vector<Gtk::Window*> windows() const;
    std::shared_ptr<VKODetailFullWebViewController> pane(const Gtk::Window& window) const;
    std::shared_ptr<VKOThread> thread(const Gtk::Window& window) const;

  private:
    struct shown;
    void show(const std::shared_ptr<VKOThread>& stored);
    void closed(const Gtk::Window& window);

    VKOMessageFileServices services_;
    std::vector<std::unique_ptr<shown>> shown_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
