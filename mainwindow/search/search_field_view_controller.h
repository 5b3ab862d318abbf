// VKOSearchFieldViewController: the toolbar's search field. Typing searches
// 0.75 seconds after the last change; the first search text, a click into
// the field or the dispatcher's focus command starts a searching period,
// which the field's clear icon or a change of the selected account or
// folder ends. Its listeners (the thread list, the detail pane) hear when
// searching starts, changes and ends. Under the field a popover suggests
// contacts for the last free word of the query.
//
// The field is a plain Gtk::Entry: a search entry brings its own Escape and
// delay, which the window must not have. Tab never reaches it (only a click
// or a forced focus does), and Up, Down, Return, Enter, Tab and Escape are
// taken before the entry sees them. Main thread only; start_search,
// cancel_search and the spinner hop there when called elsewhere.
#pragma once

#include <gtkmm.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "google/account_manager.h"
#include "mainwindow/search/search_helper.h"
#include "mainwindow/window/pane_protocols.h"
#include "platform/foundation/multicast.h"

class VKOSearchSuggestionWindowController;

class VKOSearchFieldViewControllerProtocol {
  public:
    virtual ~VKOSearchFieldViewControllerProtocol() = default;
    virtual void search_did_start() = 0;
    virtual void search_did_end() = 0;
    virtual void search_did_change(const std::shared_ptr<const VKOSearchInfo>& info) = 0;
};

class VKOSearchFieldViewController
    : public VKOSearchInterfaceControllerProtocol,
      public VKOSearchHelperEventProtocol,
      public VKOAccountManagerEventProtocol,
      public std::enable_shared_from_this<VKOSearchFieldViewController> {
  public:
    static constexpr std::chrono::milliseconds search_delay{750};
    static constexpr std::chrono::milliseconds folder_scope_delay{200};

    // Made with its view and registered with the account manager (the
    // shared one unless given).
    static std::shared_ptr<VKOSearchFieldViewController> make(
        std::shared_ptr<VKOAccountManager> accounts = nullptr);
    explicit VKOSearchFieldViewController(std::shared_ptr<VKOAccountManager> accounts);
    ~VKOSearchFieldViewController() override;

    Gtk::Box& view() { return view_; }
    Gtk::Entry& search_field() { return search_field_; }
    Gtk::Spinner& search_spinner() { return search_spinner_; }

    bool searching = false;
    bool spinning = false;
    std::optional<std::string> last_search;
    std::shared_ptr<VKOSearchSuggestionWindowController> search_suggestion_window_controller;
    platform::multicast<VKOSearchFieldViewControllerProtocol> search_field_multi_delegatex;

    // Made on first use (the shared queues unless one was set before).
    VKOMacSearchHelper& search_helper();
    void set_search_helper(std::shared_ptr<VKOMacSearchHelper> helper);

    // The user changed the text: a search after the pause, unless another
    // change comes first.
    void x_search();
    // A search of the field's text unless it is the last one.
    void run_search() override;
    void field_did_focus();
    void start_search() override;
    void cancel_search();
    void start_spinner();
    void stop_spinner();
    // The field filled with a folder's scope, then searched.
    void search_in_folder(const std::string& scope);
    void search_from_address(const std::string& mail);
    void present_search_suggestion_window(const std::string& text);
    void close_suggestions() override;
    void focus_search_field() override;
    void set_search_text(const std::string& text) override;
    // The field's key table; true when the key is taken.
    bool handle_key(unsigned keyval);
    // The text that limits a search to the folder's mail, in Gmail's search
    // words; none for the inbox and All Mail, which search everything.
    static std::optional<std::string> folder_scope(const VKOFolder& folder);

    void search_info_changed(const std::shared_ptr<const VKOSearchInfo>& info) override;
    void account_event(const std::shared_ptr<VKOAccount>& account,
                       const std::shared_ptr<VKOFolder>& folder,
                       const std::vector<std::shared_ptr<VKOThread>>& threads,
                       account_event_type event, bool flag) override;

  private:
    void setup();
    // Lets the field take the focus once and gives it the focus.
    void force_focus();
    // Sets the text without counting it as typing.
    void put_text(const std::string& text);
    template <class F>
    bool on_main(F&& f);

    std::shared_ptr<VKOAccountManager> accounts_;
    std::shared_ptr<VKOMacSearchHelper> search_helper_;
    Gtk::Box view_{Gtk::Orientation::HORIZONTAL};
    Gtk::Entry search_field_;
    Gtk::Spinner search_spinner_;
    bool putting_text_ = false;
    // A newer change makes the pending search stale.
    std::uint64_t change_generation_ = 0;
};
