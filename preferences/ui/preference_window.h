// The preference window: one fixed-size window titled "Preferences" with a
// sidebar of pages (General, Accounts, Signature, Organize, Advanced) in
// place of a toolbar. Choosing a page builds its pane anew, so a pane always
// shows what is stored; the window opens on General. A signature with edits
// not stored asks before its page is left or the window closed. There is one
// window at a time, reached through the application's "preferences" action.
//
// Main thread.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/error/errors.h"
#include "platform/entity/main_context.h"
#include "toolkit/controllers/generic_window_controller.h"

class VKOAccount;

// What the panes reach outside the preferences; the application fills it.
struct VKOPreferenceServices {
    using completion = std::function<void(std::optional<VKOError>)>;

    // The store the panes list from (the shared main context when not set).
    std::shared_ptr<platform::entity::main_context> context;
    // Starts the sign-in of a new account; `done` gets its outcome.
    std::function<void(completion done)> add_account;
    // Throws away every cached avatar (the shared icon manager when not set).
    std::function<void(completion done)> reset_icons;
    // The messages being written from an account, each as its window's
    // title with a way to bring that window forward; none when not set.
    struct open_message {
        std::string title;
        std::function<void()> bring_forward;
    };
    std::function<std::vector<open_message>(const std::shared_ptr<VKOAccount>&)> open_messages;
    // The host of the Google page where granted access is reviewed.
    std::string account_security_host = "myaccount.google.com";

    static VKOPreferenceServices& shared();
    std::shared_ptr<platform::entity::main_context> main_context() const;
};

class VKOPreferenceWindowController;

// The panes of the window.
class VKOPreferenceContentController
    : public VKOViewController,
      public std::enable_shared_from_this<VKOPreferenceContentController> {
  public:
    struct page {
        const char* identifier;
        const char* label;
    };
    // The pages of the sidebar, in order.
    static const std::vector<page>& pages();
    // The pane a page identifier makes ("alias" makes the Aliases pane,
    // which no page lists); none for an unknown identifier.
    static std::shared_ptr<VKOViewController> make_pane(const std::string& identifier);

    void setup_interface() override;
    // Builds the page's pane anew and shows it, once the pane shown may go.
    void show_page(const std::string& identifier);
    // Whether the pane shown may go now; false when it first asks the user,
    // and then `go` runs once the user let it.
    bool may_leave(std::function<void()> go);
    // Whether the pane shown may go: `done` learns it, at once when there
    // is nothing to ask, else once the user has answered (false: the user
    // stays with the pane, or another question about it is open).
    void settle(std::function<void(bool)> done);

    Gtk::Stack& stack() { return stack_; }
    Gtk::StackSidebar& sidebar() { return sidebar_; }
    const std::shared_ptr<VKOViewController>& pane() const { return pane_; }
    const std::string& current_page() const { return current_; }

  private:
    void name_sidebar_rows();
    void replace_pane(const std::string& identifier);
    // The sidebar back on the page shown, without building it again.
    void stay();

    Gtk::StackSidebar sidebar_;
    Gtk::Stack stack_;
    std::shared_ptr<VKOViewController> pane_;
    std::string current_;
    sigc::connection page_changed_;
    // The pane shown is being asked whether it may go.
    bool asking_ = false;
    // The page last chosen, shown once the pane shown may go.
    std::string wanted_;
    // The page shown is being chosen again in the sidebar.
    bool staying_ = false;
};

class VKOPreferenceWindowController : public VKOGenericWindowController {
  public:
    static constexpr const char* frame_key = "preference_framex";

    // A titled, closable window that cannot be resized.
    std::unique_ptr<Gtk::Window> make_window(platform::size content) override;
    std::shared_ptr<VKOViewController> make_content_view_controller() override;
    void window_did_load() override;
    // Lets the window close once its pane may go.
    bool close_request();

    VKOPreferenceContentController* content() const;

  private:
    // The pane let the window go: the close asked again runs.
    bool closing_ = false;
};

// Keeps the one preference window and offers it as the application's
// "preferences" action (Ctrl+,).
class VKOPreferenceWindowOpener : public VKOManageWindowControllerProtocol,
                                  public std::enable_shared_from_this<VKOPreferenceWindowOpener> {
  public:
    void install(const Glib::RefPtr<Gtk::Application>& application);
    // Brings the window forward, opening it on General when there is none.
    void show();
    // A quit asks about what the window would lose first; `done` learns
    // whether the quit may go on.
    void before_quit(std::function<void(bool)> done);
    void window_controller_closed(VKOGenericWindowController& controller) override;

    const std::shared_ptr<VKOPreferenceWindowController>& controller() const { return kept_; }

  private:
    Glib::RefPtr<Gtk::Application> application_;
    std::shared_ptr<VKOPreferenceWindowController> kept_;
};
