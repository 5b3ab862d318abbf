// The application's menus as values: the main menu with its "Messages" menu
// built afresh from the selection, the thread list's context menu, the
// detail pane's message menu and the folder submenus for labelling, moving
// and going to a folder. Every entry carries what its handler needs; the
// handlers hand the commands to the action manager.
//
// The GTK menu bar and the pop-ups show these values; the keys of the
// Messages menu act through activate_key, which asks the builder at key time
// so that a key acts only while its entry is enabled. Main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "actions/action_manager.h"
#include "actions/action_menu_infos.h"
#include "mainwindow/window/pane_protocols.h"
#include "platform/layer/menu.h"

class VKOAccount;
class VKOFolder;
class VKOMessage;
class VKOThread;
class VKOThreadSort;

enum class folder_menu_type { full, only_labels };

// What a folder entry acts with.
enum class folder_menu_action {
    thread_label,
    thread_move,
    thread_go_to,
    message_label,
    message_move
};

// The represented value of one folder entry.
struct VKOMenuFolderInfoObject {
    std::shared_ptr<VKOMessage> message;
    std::vector<std::shared_ptr<VKOThread>> threads;
    std::optional<VKOActionUIInfo> act_ui_info;
    std::shared_ptr<VKOFolder> folder;
};

class VKOAppMenu;

// The description of one folder submenu.
struct VKOMenuFolderInfo {
    folder_menu_type folder_menu_typex = folder_menu_type::full;
    std::vector<std::shared_ptr<VKOThread>> threads;
    std::shared_ptr<VKOMessage> message;
    std::optional<VKOActionUIInfo> act_ui_info;
    folder_menu_action selector = folder_menu_action::thread_label;
    VKOAppMenu* target = nullptr;

    // The account the menu lists: the first thread's, else the message's.
    std::shared_ptr<VKOAccount> account() const;
    // The folders the entries act on (of that account only) carry.
    std::vector<std::shared_ptr<VKOFolder>> applied_folders() const;
    // The account's folders by type, then path.
    std::vector<std::shared_ptr<VKOFolder>> candidate_folders() const;
    platform::menu make_menu() const;
};

class VKOAppMenu {
  public:
    static VKOAppMenu& shared();

    VKOAppMenu();

    // The neighbours; the shared action and account managers unless set.
    std::function<void(vko_action_type, VKOActionManager::arguments)> perform;
    std::function<void(const std::shared_ptr<VKORunActionInfo>&)> run;
    std::function<std::vector<std::shared_ptr<VKOThread>>()> selected_threads;
    std::function<std::shared_ptr<VKOFolder>(const std::shared_ptr<VKOAccount>&)>
        selected_folder_for_account;
    // The entries of the Kova and Window menus.
    std::function<void()> show_preferences, quit, close_window, show_contacts, show_actions,
        show_data_folder, send_logs, minimize, zoom, full_screen, show_main_window, undo, redo, cut,
        copy, paste, select_all;
    std::function<bool()> can_undo, can_redo;
    // Whether the Edit menu's Undo and Redo have something to act on.
    bool undo_enabled() const;
    bool redo_enabled() const;
    // Diagnostic entries (the thread list's "Info") are offered only when set.
    bool extended_test = false;

    // The top-level menus in order: Kova, File, Edit, View, Messages, Window.
    std::vector<platform::menu> main_menu();
    // The Messages menu for the current selection and focus.
    platform::menu rebuild_messages_menu();
    // Runs the enabled entry of the Messages menu with that key; false when
    // no entry has it or the entry is disabled.
    bool activate_key(const std::string& key, unsigned modifiers);
    // Every key of the Messages menu that carries a modifier (key name,
    // modifier flags): the ones registered as accelerators.
    static std::vector<std::pair<std::string, unsigned>> messages_menu_keys();
    // The same for the other menus (Kova, File, Edit, View, Window): runs
    // the enabled entry with that key; every key they show.
    bool activate_main_key(const std::string& key, unsigned modifiers);
    std::vector<std::pair<std::string, unsigned>> main_menu_keys();
    // The key of the File menu's Close (key name, modifier flags): it closes
    // whichever window of the application has the keyboard.
    static std::pair<std::string, unsigned> close_window_key();

    platform::menu thread_context_menu(const std::vector<std::shared_ptr<VKOThreadSort>>& rows);
    platform::menu_item make_message_menu_item(const VKOActionUIInfo& info,
                                               const std::shared_ptr<VKOMessage>& message);
    platform::menu thread_label_menu(const std::vector<std::shared_ptr<VKOThread>>& threads,
                                     const VKOActionUIInfo& info);
    // The folder submenu of a description, for go-to, move and label.
    platform::menu folder_menu(folder_menu_type kind,
                               const std::vector<std::shared_ptr<VKOThread>>& threads,
                               const VKOActionUIInfo& info, folder_menu_action action);

    std::vector<platform::menu_item> make_thread_menu_items(
        const VKOActionUIInfoList& infos, const std::vector<std::shared_ptr<VKOThread>>& threads,
        bool check_enabled, bool main_on_chain,
        const std::shared_ptr<VKOComposerMenuTarget>& composer);

    // A chosen folder entry.
    void folder_chosen(folder_menu_action action, const VKOMenuFolderInfoObject& object);

  private:
    // The top-level menus but Messages: Kova, File, Edit, View, Window.
    std::vector<platform::menu> fixed_menus();
    platform::menu_item make_thread_menu_item(
        const VKOActionUIInfo& info, const std::vector<std::shared_ptr<VKOThread>>& threads,
        bool check_enabled, const std::shared_ptr<VKOComposerMenuTarget>& composer);
    static void composer_chosen(vko_action_type type, VKOComposerMenuTarget& composer);
};
