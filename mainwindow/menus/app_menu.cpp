/*
 * Builds the menu bar and the context menus as plain values and routes each choice to the action
 * manager or to an open composer. The bar is made of fixed menus plus a Messages menu computed
 * from the current selection; key presses are answered by building the same menus again and
 * running the matching entry, so keys and menus follow the same enabling rules. Folder menus
 * attach a folder and its context to each entry, and folder_chosen turns that into the folders to
 * add and remove. Replaceable function members link the menus to the window and the account
 * manager.
 */
#include "mainwindow/menus/app_menu.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "Core/logging/log.h"
#include "actions/action_utility.h"
#include "google/account_manager.h"
#include "mainwindow/appearance/tinted_image.h"
#include "platform/dispatch/queue.h"
#include "platform/entity/main_context.h"
#include "platform/entity/relation_batch.h"
#include "platform/foundation/localization.h"
#include "platform/layer/event.h"
#include "store/model/model.h"
#include "store/thread_utility.h"
#include "sync/folder_utility.h"

namespace {

using T = vko_action_type;
using platform::localized;

// Compares pointers, not stored ids: two objects standing for the same folder count as different,
// so both sides must come from the same context.
bool contains(const std::vector<std::shared_ptr<VKOFolder>>& folders,
              const std::shared_ptr<VKOFolder>& folder) {
    return std::find(folders.begin(), folders.end(), folder) != folders.end();
}

// These entries act on a message being composed, so make_thread_menu_item disables them when no
// composer holds one.
bool is_send_entry(T type) {
    return type == T::send_menu_message || type == T::send_menu_and_archive ||
           type == T::send_menu_attach_files || type == T::send_menu_save_draft;
}

// The 12 × 12 point icon of a folder entry, in the folder's colour. Every
// rebuild of the menus asks for each folder's icon: a drawn one is kept,
// by its picture and colour, instead of reading and drawing its file again.
std::shared_ptr<const platform::image> folder_menu_image(const std::shared_ptr<VKOFolder>& folder) {
    using cache_key = std::tuple<std::string, std::string, double, double, double, double>;
    // Well above the folders of the accounts one menu shows.
    constexpr std::size_t kept_at_most = 256;
    static std::mutex lock;
    static std::map<cache_key, std::shared_ptr<const platform::image>> drawn;
    const auto name = VKOFolderUtility::folder_icon(*folder);
    const auto tint = VKOFolderUtility::folder_color(folder);
    // The resource folder belongs to the key, so pointing the program at another set of pictures
    // does not return icons drawn from the earlier one.
    cache_key k{platform::image::resource_folder().string(),
                name,
                tint.red,
                tint.green,
                tint.blue,
                tint.alpha};
    {
        // The lock covers only the lookup and the later insert, not reading and drawing the file.
        // Two threads may therefore draw the same icon at once; emplace keeps the first, and the
        // second caller still returns its own equal picture.
        std::lock_guard guard(lock);
        if (auto it = drawn.find(k); it != drawn.end()) return it->second;
    }
    auto icon = platform::image::named(name);
    // A picture that cannot be loaded is not remembered, so the next rebuild tries it again; the
    // entry is shown without an icon meanwhile.
    if (!icon) return nullptr;
    auto image = tinted_image(icon, tint, platform::size{12, 12});
    std::lock_guard guard(lock);
    // With 256 icons kept, the next new one empties the map and becomes its only entry. Menus
    // already built hold shared pointers, so their icons survive the clearing.
    if (drawn.size() >= kept_at_most) drawn.clear();
    drawn.emplace(std::move(k), image);
    return image;
}

// Threads of the account only: a folder change names a folder of one account.
std::vector<std::shared_ptr<VKOThread>> threads_of_account(
    const std::vector<std::shared_ptr<VKOThread>>& threads,
    const std::shared_ptr<VKOAccount>& account) {
    std::vector<std::shared_ptr<VKOThread>> same;
    for (const auto& t : threads)
        if (t && t->account() == account) same.push_back(t);
    return same;
}

// An empty action still gives an entry with its title and key, but disabled and without a
// callback. The key therefore stays listed in main_menu_keys, and pressing it reports false.
platform::menu_item plain_item(const std::string& title, std::function<void()> action,
                               const std::string& key = {}, unsigned modifiers = 0) {
    platform::menu_item item;
    item.title = localized(title);
    item.key_equivalent = key;
    item.key_modifiers = modifiers;
    item.enabled = static_cast<bool>(action);
    if (action)
        item.callback = [action = std::move(action)](const platform::menu_item&) { action(); };
    return item;
}

// The selection's folders, which the label and move entries ask about, read
// from the store once for the whole selection instead of once per thread and
// entry. The window's selection is the main context's, read on its thread.
class selection_reads {
  public:
    explicit selection_reads(const std::vector<std::shared_ptr<VKOThread>>& threads) {
        // A single thread gains nothing from a batch, and off the main thread the main context
        // must not be touched; in both cases the object stays empty and the folders are read in
        // the ordinary way.
        if (threads.size() < 2 || !platform::is_main_thread()) return;
        main_ = platform::entity::main_context::shared();
        if (!main_) return;
        folders_.emplace(main_->objects(), threads, "folders");
    }

  private:
    // Declared before folders_ because members are destroyed in reverse order: the batch goes
    // first, while the context it was built on is still held.
    std::shared_ptr<platform::entity::main_context> main_;
    std::optional<platform::entity::relation_batch> folders_;
};

platform::menu menu_of(const std::string& title, std::vector<platform::menu_item> items) {
    return platform::menu{localized(title), std::move(items)};
}

}  // namespace

// Threads take precedence over the message. The first thread decides for a selection spanning
// several accounts, and a null first thread gives no account even if a message is set.
std::shared_ptr<VKOAccount> VKOMenuFolderInfo::account() const {
    if (!threads.empty()) return threads.front() ? threads.front()->account() : nullptr;
    return message ? message->account() : nullptr;
}

// These are the folders that get a check mark. For threads, only those of the owning account are
// asked, since the candidates come from that account as well.
std::vector<std::shared_ptr<VKOFolder>> VKOMenuFolderInfo::applied_folders() const {
    auto owner = account();
    if (!owner) return {};
    if (!threads.empty())
        return VKOThreadUtility::folders_of_items(threads_of_account(threads, owner));
    return message ? message->folders() : std::vector<std::shared_ptr<VKOFolder>>{};
}

std::vector<std::shared_ptr<VKOFolder>> VKOMenuFolderInfo::candidate_folders() const {
    auto owner = account();
    if (!owner) return {};
    // This is a copy, so sorting it leaves the account's own list in its order.
    auto folders = owner->folders();
    std::stable_sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) {
        // Folders are grouped by the number of their type, then ordered by path within a type. A
        // folder without a path counts as having an empty one and so leads its group.
        if (a->folderType() != b->folderType()) return a->folderType() < b->folderType();
        return a->path().value_or("") < b->path().value_or("");
    });
    return folders;
}

// Makes one entry per candidate folder. The entry carries the message or threads, the action and
// the folder in its represented value, which its callback reads back, so the choice does not
// depend on this object still existing.
platform::menu VKOMenuFolderInfo::make_menu() const {
    platform::menu menu;
    const auto applied = applied_folders();
    for (const auto& folder : candidate_folders()) {
        if (folder_menu_typex == folder_menu_type::only_labels &&
            folder->folderType() != raw_value(folder_type::generic))
            continue;
        platform::menu_item item;
        item.title = VKOFolderUtility::display_name(folder);
        item.icon = folder_menu_image(folder);
        item.checked = contains(applied, folder);
        item.represented = VKOMenuFolderInfoObject{message, threads, act_ui_info, folder};
        // The target is captured as a plain pointer and must outlive the menu. Without a target
        // the entries only display the folders and do nothing when chosen.
        if (target) {
            item.callback = [target = target,
                             action = selector](const platform::menu_item& chosen) {
                if (auto* object = std::any_cast<VKOMenuFolderInfoObject>(&chosen.represented))
                    target->folder_chosen(action, *object);
            };
        }
        menu.items.push_back(std::move(item));
    }
    return menu;
}

VKOAppMenu& VKOAppMenu::shared() {
    static VKOAppMenu menu;
    return menu;
}

// The defaults look up the shared managers when called, not here, so constructing the menu does
// not create them. A replacement for perform or run must not be empty, as both are called
// unchecked; the two selection functions are tested before use.
VKOAppMenu::VKOAppMenu()
    : perform([](vko_action_type type, VKOActionManager::arguments args) {
          VKOActionManager::shared()->perform_action(type, std::move(args));
      }),
      run([](const std::shared_ptr<VKORunActionInfo>& info) {
          VKOActionManager::shared()->run_action(info);
      }),
      selected_threads([] { return VKOAccountManager::shared()->my_selected_threads(); }),
      selected_folder_for_account([](const std::shared_ptr<VKOAccount>& account) {
          return VKOAccountManager::shared()->selected_folder_for_account(account);
      }) {}

// Two conditions: the window must have supplied the undo action, and the optional can_undo must
// agree. Without can_undo the action alone is enough.
bool VKOAppMenu::undo_enabled() const {
    return undo && (!can_undo || can_undo());
}

bool VKOAppMenu::redo_enabled() const {
    return redo && (!can_redo || can_redo());
}

std::vector<platform::menu> VKOAppMenu::main_menu() {
    auto menus = fixed_menus();
    // The fixed menus are Kova, File, Edit, View and Window, at 0 to 4, so inserting at 4 puts
    // Messages between View and Window. Adding or removing a fixed menu before Window means
    // changing this number.
    menus.insert(menus.begin() + 4, rebuild_messages_menu());
    return menus;
}

std::pair<std::string, unsigned> VKOAppMenu::close_window_key() {
    return {"w", platform::modifier_control};
}

// Built afresh on each call, so actions assigned after construction and the present undo state are
// picked up. The order of the menus matters to main_menu.
std::vector<platform::menu> VKOAppMenu::fixed_menus() {
    using platform::modifier_control;
    using platform::modifier_shift;
    std::vector<platform::menu> menus;
    menus.push_back(menu_of(
        "Kova",
        {plain_item("Preferences", show_preferences, "comma", modifier_control),
         platform::menu_item::make_separator(), plain_item("Quit", quit, "q", modifier_control)}));
    const auto [close_key, close_modifiers] = close_window_key();
    menus.push_back(
        menu_of("File", {plain_item("Close", close_window, close_key, close_modifiers)}));
    auto edit = menu_of("Edit", {plain_item("Undo", undo, "z", modifier_control),
                                 plain_item("Redo", redo, "z", modifier_control | modifier_shift),
                                 platform::menu_item::make_separator(),
                                 plain_item("Cut", cut, "x", modifier_control),
                                 plain_item("Copy", copy, "c", modifier_control),
                                 plain_item("Paste", paste, "v", modifier_control),
                                 plain_item("Select All", select_all, "a", modifier_control)});
    // plain_item enables an entry as soon as it has an action; these two lines replace that with
    // the undo state. They rely on Undo and Redo being the first two entries.
    edit.items[0].enabled = undo_enabled();
    edit.items[1].enabled = redo_enabled();
    menus.push_back(std::move(edit));
    menus.push_back(menu_of("View", {plain_item("Full Screen", full_screen, "F11", 0)}));
    auto window = menu_of(
        "Window", {plain_item("Minimize", minimize, "m", modifier_control),
                   plain_item("Zoom", zoom), plain_item("Show Main Window", show_main_window)});
    // The program's own entries join the fifth menu of the resource, after
    // its first three.
    std::vector<platform::menu_item> added = {
        plain_item("Contacts", show_contacts), plain_item("Actions", show_actions),
        platform::menu_item::make_separator(), plain_item("Show Data", show_data_folder),
        plain_item("Send Logs", send_logs),    platform::menu_item::make_separator()};
    window.items.insert(window.items.end(), added.begin(), added.end());
    menus.push_back(std::move(window));
    return menus;
}

platform::menu VKOAppMenu::rebuild_messages_menu() {
    const auto threads =
        selected_threads ? selected_threads() : std::vector<std::shared_ptr<VKOThread>>{};
    // Used only for its lifetime: it has to be created before the infos and entries, whose folder
    // questions it speeds up, and must stay in scope until they are built.
    const selection_reads reads(threads);
    const auto infos = VKOActionUtility::app_menu_infos(threads);
    const bool main_on_chain =
        VKOLookups::first_responder_of_class<VKOMainViewControllerProtocol>() != nullptr;
    auto composer = VKOLookups::first_responder_of_class<VKOComposerMenuTarget>();
    auto items = make_thread_menu_items(infos, threads, true, main_on_chain, composer);
    // The bar shows a submenu as a popover of its own beside its menu's, and
    // GTK closing such a pair after a choice can open another menu of the bar
    // under the pointer, which then takes the next keys and click. So the
    // bar's Label and Move To entries have no submenu: they open the folder
    // chooser their keys open, over the thread list, once the bar has closed.
    for (std::size_t i = 0; i < items.size() && i < infos.size(); ++i) {
        // Entry i belongs to infos[i] because make_thread_menu_items adds exactly one item per
        // info, separators included. Skipping or adding an item there would give entries the wrong
        // chooser.
        auto& item = items[i];
        if (!item.submenu) continue;
        const T chooser = infos[i].action_type == T::modify_label ? T::show_label_folder_menu
                                                                  : T::show_move_folder_menu;
        // Only the submenu and callback are replaced. The enabled state set earlier stays, so with
        // a composer message open these entries remain disabled.
        item.submenu.reset();
        item.callback = [this, chooser](const platform::menu_item&) {
            perform(chooser, VKOActionManager::arguments{});
        };
    }
    return platform::menu{localized("Messages"), std::move(items)};
}

namespace {

// The entry of `menu` that shows this key, run when it is enabled: nothing
// when no entry shows the key, else whether it ran.
std::optional<bool> run_entry_of_key(const platform::menu& menu, const std::string& key,
                                     unsigned modifiers) {
    for (const auto& item : menu.items) {
        if (item.separator || item.key_equivalent != key || item.key_modifiers != modifiers)
            continue;
        // A disabled entry that shows the key ends the search with false, which differs from
        // nullopt: the caller then does not look for the same key in later menus. Within a menu
        // the first match wins.
        if (!item.enabled || !item.callback) return false;
        item.callback(item);
        return true;
    }
    return std::nullopt;
}

}  // namespace

// The menu is rebuilt for each press, so the entry runs with the selection and composer of that
// moment, not those of the menu last shown. No matching entry and a disabled one both give false.
bool VKOAppMenu::activate_key(const std::string& key, unsigned modifiers) {
    return run_entry_of_key(rebuild_messages_menu(), key, modifiers).value_or(false);
}

bool VKOAppMenu::activate_main_key(const std::string& key, unsigned modifiers) {
    // Only nullopt moves on to the next menu; a value, true or false, is the final answer. With
    // nothing to undo, Control+Z matches the disabled Undo entry and returns false at once.
    for (const auto& menu : fixed_menus())
        if (auto ran = run_entry_of_key(menu, key, modifiers)) return *ran;
    return false;
}

// Reads the same menus that activate_main_key searches, so each listed pair has an entry there.
// Disabled entries are listed too, which keeps the list the same whatever the undo state. Keys
// without a modifier are kept, such as F11 with 0.
std::vector<std::pair<std::string, unsigned>> VKOAppMenu::main_menu_keys() {
    std::vector<std::pair<std::string, unsigned>> keys;
    for (const auto& menu : fixed_menus())
        for (const auto& item : menu.items)
            if (!item.separator && !item.key_equivalent.empty())
                keys.emplace_back(item.key_equivalent, item.key_modifiers);
    return keys;
}

std::vector<std::pair<std::string, unsigned>> VKOAppMenu::messages_menu_keys() {
    std::vector<std::pair<std::string, unsigned>> keys;
    // Goes through the action types instead of the current Messages menu, so the keys do not vary
    // with the selection. The cast needs the enum's values to run from 0 to vko_action_type_count
    // - 1 without gaps.
    for (int i = 0; i < vko_action_type_count; ++i) {
        const auto& info = VKOActionUtility::ui_info(static_cast<vko_action_type>(i));
        auto key = menu_key(info.key_equivalent, info.key_equivalent_modifier_mask);
        // A key without a modifier would fire while the user types; the
        // window's key handler runs those when no text has the focus.
        if (!key.name.empty() && key.modifiers != 0)
            keys.emplace_back(std::move(key.name), key.modifiers);
    }
    return keys;
}

std::vector<platform::menu_item> VKOAppMenu::make_thread_menu_items(
    const VKOActionUIInfoList& infos, const std::vector<std::shared_ptr<VKOThread>>& threads,
    bool check_enabled, bool, const std::shared_ptr<VKOComposerMenuTarget>& composer) {
    std::vector<platform::menu_item> items;
    items.reserve(infos.size());
    for (const auto& info : infos)
        items.push_back(make_thread_menu_item(info, threads, check_enabled, composer));
    return items;
}

// Works in two stages: the entry first gets its ordinary behaviour, a folder submenu or a call to
// perform, and then, if check_enabled is set, the composer's state decides whether it is enabled
// and may replace its callback.
platform::menu_item VKOAppMenu::make_thread_menu_item(
    const VKOActionUIInfo& info, const std::vector<std::shared_ptr<VKOThread>>& threads,
    bool check_enabled, const std::shared_ptr<VKOComposerMenuTarget>& composer) {
    auto item = VKOActionUtility::menu_item(info, threads);
    if (item.separator) return item;
    if (info.action_type == T::modify_label) {
        item.submenu = std::make_shared<platform::menu>(thread_label_menu(threads, info));
    } else if (info.action_type == T::move_to) {
        item.submenu = std::make_shared<platform::menu>(
            folder_menu(folder_menu_type::full, threads, info, folder_menu_action::thread_move));
    } else {
        // The threads are copied into the callback, so the choice acts on the selection the menu
        // was built for even if another one has been made since.
        item.callback = [this, type = info.action_type, threads](const platform::menu_item&) {
            VKOActionManager::arguments args;
            args.threads = threads;
            perform(type, std::move(args));
        };
    }
    item.enabled = true;
    // Context menus stop here with each entry enabled, whatever the composer holds; only the menu
    // bar asks for the check.
    if (!check_enabled) return item;
    // While a message is being composed, only the four send entries can be used: sending needs
    // recipients, send and archive asks the composer, attaching and saving a draft need nothing
    // more. Everything else, such as archive, is disabled.
    if (composer && composer->has_composer_message()) {
        switch (info.action_type) {
            case T::send_menu_message:
                item.enabled = composer->has_recipients();
                break;
            case T::send_menu_and_archive:
                item.enabled = composer->can_send_and_archive();
                break;
            case T::send_menu_attach_files:
            case T::send_menu_save_draft:
                break;
            default:
                item.enabled = false;
        }
        if (item.enabled) {
            // A weak pointer keeps an open menu from holding the composer alive. If the composer
            // is gone when the entry is chosen, lock gives null and nothing happens.
            std::weak_ptr<VKOComposerMenuTarget> weak = composer;
            item.represented = VKOActionMenuObject{info, weak};
            item.submenu.reset();
            item.callback = [type = info.action_type, weak](const platform::menu_item&) {
                if (auto target = weak.lock()) composer_chosen(type, *target);
            };
        }
    } else {
        // Without a composed message the rule is reversed: the send entries are disabled and the
        // others enabled.
        item.enabled = !is_send_entry(info.action_type);
    }
    return item;
}

void VKOAppMenu::composer_chosen(vko_action_type type, VKOComposerMenuTarget& composer) {
    switch (type) {
        case T::send_menu_message:
            composer.send(0);
            break;
        case T::send_menu_and_archive:
            // The argument tells the two sends apart: 1 archives as well, 0 only sends.
            composer.send(1);
            break;
        case T::send_menu_attach_files:
            composer.choose_attachments();
            break;
        case T::send_menu_save_draft:
            // Marked before saving, so save_draft finds the composer flagged as modified even if
            // nothing was typed since the last save.
            composer.mark_modified();
            composer.save_draft();
            break;
        default:
            break;
    }
}

platform::menu VKOAppMenu::thread_context_menu(
    const std::vector<std::shared_ptr<VKOThreadSort>>& rows) {
    std::vector<std::shared_ptr<VKOThread>> threads;
    // Rows without a thread are left out, so the menu is built for fewer threads than rows,
    // possibly for none.
    for (const auto& row : rows)
        if (row && row->thread()) threads.push_back(row->thread());
    return platform::menu{
        "", make_thread_menu_items(VKOActionUtility::thread_menu_infos(threads, extended_test),
                                   threads, false, false, nullptr)};
}

// The counterpart of make_thread_menu_item for a single message. It does not consult the composer
// and leaves the enabled state as VKOActionUtility::menu_item set it.
platform::menu_item VKOAppMenu::make_message_menu_item(const VKOActionUIInfo& info,
                                                       const std::shared_ptr<VKOMessage>& message) {
    auto item = VKOActionUtility::menu_item(info, message);
    if (item.separator) return item;
    if (info.action_type == T::modify_label || info.action_type == T::move_to) {
        VKOMenuFolderInfo folders;
        folders.folder_menu_typex = info.action_type == T::modify_label
                                        ? folder_menu_type::only_labels
                                        : folder_menu_type::full;
        folders.message = message;
        // The info travels with each folder entry because folder_chosen takes the action type from
        // it and drops a choice that has none.
        folders.act_ui_info = info;
        folders.selector = info.action_type == T::modify_label ? folder_menu_action::message_label
                                                               : folder_menu_action::message_move;
        folders.target = this;
        item.submenu = std::make_shared<platform::menu>(folders.make_menu());
        return item;
    }
    item.callback = [this, type = info.action_type, message](const platform::menu_item&) {
        VKOActionManager::arguments args;
        args.messages = std::vector<std::shared_ptr<VKOMessage>>{message};
        perform(type, std::move(args));
    };
    return item;
}

platform::menu VKOAppMenu::thread_label_menu(const std::vector<std::shared_ptr<VKOThread>>& threads,
                                             const VKOActionUIInfo& info) {
    return folder_menu(folder_menu_type::only_labels, threads, info,
                       folder_menu_action::thread_label);
}

// Passes on all threads, even from several accounts; VKOMenuFolderInfo shows the folders of the
// first thread's account, and folder_chosen later narrows the threads to the account of the chosen
// folder.
platform::menu VKOAppMenu::folder_menu(folder_menu_type kind,
                                       const std::vector<std::shared_ptr<VKOThread>>& threads,
                                       const VKOActionUIInfo& info, folder_menu_action action) {
    VKOMenuFolderInfo folders;
    folders.folder_menu_typex = kind;
    folders.threads = threads;
    folders.act_ui_info = info;
    folders.selector = action;
    folders.target = this;
    auto menu = folders.make_menu();
    menu.title = info.name;
    return menu;
}

// Receives each choice made in a folder menu. Going to a folder is passed straight to perform; the
// other kinds become a VKORunActionInfo naming the folders to add and remove, handed to run. A
// choice lacking its info, its folder, a needed message or a selected folder is dropped without a
// log entry.
void VKOAppMenu::folder_chosen(folder_menu_action action, const VKOMenuFolderInfoObject& object) {
    if (!object.act_ui_info || !object.folder) return;
    const vko_action_type type = object.act_ui_info->action_type;
    // Handled before the selected folder is looked up, so going to a folder works even when its
    // account has none selected.
    if (action == folder_menu_action::thread_go_to) {
        VKOActionManager::arguments args;
        args.folder_jolly = object.folder;
        perform(type, std::move(args));
        return;
    }
    const bool for_message =
        action == folder_menu_action::message_label || action == folder_menu_action::message_move;
    if (for_message && !object.message) return;
    auto account = object.folder->account();
    // The folder currently selected in the chosen folder's own account, which may not be the
    // account on screen. The run info is built on it, and a move takes the mail out of it.
    auto current =
        account && selected_folder_for_account ? selected_folder_for_account(account) : nullptr;
    if (!current) return;
    auto info = std::make_shared<VKORunActionInfo>(current);
    info->action_type = type;
    const char* tag = "";
    switch (action) {
        case folder_menu_action::thread_label: {
            tag = "mac_thread_label_action ";
            auto threads = threads_of_account(object.threads, account);
            // Asks the same question as the check marks, so the entry works as a toggle: choosing
            // a label that the threads have removes it, choosing another adds it. The answer is
            // read at the time of the choice, not when the menu was drawn.
            if (contains(VKOThreadUtility::folders_of_items(threads), object.folder))
                info->folders_remove = std::vector{object.folder};
            else
                info->folders_add = std::vector{object.folder};
            // Moved only now, because the test above still needs the list.
            info->threads = std::move(threads);
            break;
        }
        case folder_menu_action::thread_move: {
            tag = "mac_thread_move_to_action ";
            auto threads = threads_of_account(object.threads, account);
            // A move is an addition plus a removal. Moving threads from Inbox to Work while Inbox
            // is selected adds Work and removes Inbox; if the threads' folders do not include the
            // selected one, nothing is removed and Work is only added.
            if (contains(VKOThreadUtility::folders_of_items(threads), current))
                info->folders_remove = std::vector{current};
            info->folders_add = std::vector{object.folder};
            info->threads = std::move(threads);
            break;
        }
        case folder_menu_action::message_label:
            tag = "mac_message_label_action ";
            info->messages = std::vector{object.message};
            info->folders_add = std::vector{object.folder};
            break;
        case folder_menu_action::message_move:
            tag = "mac_message_move_to_action ";
            info->messages = std::vector{object.message};
            info->folders_add = std::vector{object.folder};
            // The same rule as for threads: the selected folder is removed only if the message
            // lies in it.
            if (contains(object.message->folders(), current))
                info->folders_remove = std::vector{current};
            break;
        // Already answered by the early return; listed so that the switch names each kind.
        case folder_menu_action::thread_go_to:
            break;
    }
    // A failure is only logged here, with the tag telling which kind of choice it came from;
    // success passes no error and logs nothing. The tag is copied into the lambda because the
    // block can run after this method has returned.
    info->block = [tag = std::string(tag)](const std::optional<VKOError>& error) {
        if (error) log_error(tag + error->localized_description());
    };
    run(info);
}
