// VKOInterface: the commands that change no mail and only move the
// interface — through the list and the page, the folder pop-ups, the search
// field, an address copied, searched or added to the contacts, a message
// gone to, printing and a few inspections. The action manager hands these
// types here on the main thread and reports no completion for them.
//
// The panes are reached through the three delegates the main window sets;
// a command whose pane is missing is dropped. Going to a message, printing
// and adding a contact run one at a time on interface_queue. Main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Core/error/errors.h"
#include "Core/operations/base_operation.h"
#include "actions/run_action_info.h"
#include "mainwindow/window/pane_protocols.h"
#include "platform/operation/operation_queue.h"

class VKOAccountManager;
class VKOFolder;
class VKOMessage;
class VKOMultipleRefreshInfo;
class VKOThread;

enum class message_selection_direction { none, up, down };

class VKOInterface {
  public:
    static VKOInterface& shared();
    VKOInterface();

    std::shared_ptr<VKOMessageViewControllerProtocol> message_delegate;
    std::shared_ptr<VKOBodyViewControllerProtocol> body_delegate;
    std::shared_ptr<VKOSearchInterfaceControllerProtocol> search_interface_delegate;
    platform::operation_queue interface_queue{"interface_queue", 1};

    // The neighbours; each absent one makes its commands log and do nothing.
    std::shared_ptr<VKOAccountManager> account_manager;
    std::function<bool()> cycle_active;
    std::function<void(const std::shared_ptr<VKOMultipleRefreshInfo>&)> cycle_refresh;
    std::function<std::shared_ptr<VKOBaseOperation>(const std::shared_ptr<VKOThread>&,
                                                    const std::shared_ptr<VKOMessage>&,
                                                    const std::shared_ptr<VKOFolder>&)>
        make_print_operation;
    std::function<std::shared_ptr<VKOBaseOperation>(const std::string& mail,
                                                    const std::string& name)>
        make_contact_add_operation;
    // The contacts window with the row of that address selected.
    std::function<void(const std::string& mail)> show_system_contact;
    // Reloads the avatar of an address (the icon service).
    std::function<void(const std::string& mail, const std::string& name)> reload_icon;
    std::function<void(const VKOError&)> present_error;

    void run_interface_action(const std::shared_ptr<VKORunActionInfo>& info);
    void add_to_address_book(const VKORunActionInfo& info);
    void show_select_message(const VKORunActionInfo& info);
    void print(const VKORunActionInfo& info);
    void print_thread(const std::shared_ptr<VKOThread>& thread,
                      const std::shared_ptr<VKOMessage>& message);
    void fetch_icon();
    void show_message_folder(const VKORunActionInfo& info);
    void thread_info(const VKORunActionInfo& info);

  private:
    void prev_message();
    void folder_pop_up(vko_action_type type);
    void activate_search();
    void search_address(const VKORunActionInfo& info);
    // Presents the operation's error, if any, once it has finished.
    void queue_presenting_errors(const std::shared_ptr<VKOBaseOperation>& op);
    std::shared_ptr<VKOAccountManager> manager() const;
};
