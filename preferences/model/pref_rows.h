// What the preference rows show and store, without any widget: check rows,
// tagged pop-up rows (mark as read), the sender and global-reply choosers
// (stored in the preference store) and the account chooser (remembered in
// the user defaults). Views read a menu from here, show the selected item
// and hand the chosen item back.
//
// Main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/entity/main_context.h"
#include "platform/entity/monitor.h"
#include "platform/foundation/user_defaults.h"
#include "store/query/fetch_clauses.h"

class VKOAccount;

// One choice of a pop-up: its title and the text choosing it stores (a tag
// in decimal for tagged menus, a setting text or an address for senders).
struct VKOPrefMenuItem {
    std::string title;
    std::string value;
    std::shared_ptr<VKOAccount> account;
};

// A pop-up's items in sections; a separator stands between sections.
struct VKOPrefMenu {
    std::vector<std::vector<VKOPrefMenuItem>> sections;

    // The items in display order, separators left out.
    std::vector<VKOPrefMenuItem> items() const;
};

// A check row: the state shown is on only for a stored integer other than 0.
class VKOPrefLabelCheckBoxModel {
  public:
    std::string pref_key;

    bool stored_state() const;
    // 1 or 0 under the key; nothing with an empty key.
    void store_state(bool on) const;
};

// A pop-up row whose items carry integer tags: the stored integer selects
// the item of that tag; anything else leaves the first item shown.
class VKOPrefLabelPopUpModel {
  public:
    std::string pref_key;
    VKOPrefMenu pref_menu;

    std::size_t selected_index() const;
};

class VKOPrefGeneralModel {
  public:
    static constexpr const char* mark_as_read_key = "pref_mark_as_read";

    // "On Click" (0) to "Manually Mark as Read" (4), one section.
    static VKOPrefMenu make_mark_as_read_menu();
    // The tag under "pref_mark_as_read"; a tag outside 0 to 4 stores 0.
    static void store_mark_as_read(std::int64_t tag);
};

// The Default Sender pop-up: fixed choices, a separator, then the address of
// every account row (aliases included, enabled or not) in account order.
class VKOPrefChooseSenderModel {
  public:
    explicit VKOPrefChooseSenderModel(std::string key = "pref_default_sender")
        : pref_key(std::move(key)) {}
    virtual ~VKOPrefChooseSenderModel() = default;

    std::string pref_key;

    virtual std::vector<VKOPrefMenuItem> fixed_items() const;
    static VKOFetchClauses account_list_clauses();
    VKOPrefMenu make_menu(const std::vector<std::shared_ptr<VKOAccount>>& accounts) const;
    // The first item whose stored text equals the stored value; the first
    // item when none does or the value is no text.
    std::size_t select_current(const VKOPrefMenu& menu) const;
    void store_choice(const VKOPrefMenuItem& item) const;
};

// The Global Reply pop-up: only "Selected Account" before the addresses.
class VKOPrefChooseGlobalReplyModel : public VKOPrefChooseSenderModel {
  public:
    VKOPrefChooseGlobalReplyModel() : VKOPrefChooseSenderModel("pref_global_reply") {}
    std::vector<VKOPrefMenuItem> fixed_items() const override;
};

// The account chooser of the Signature and Organize panes. Its accounts are
// read once, when the menu is made.
class VKOPrefChooseAccountModel {
  public:
    explicit VKOPrefChooseAccountModel(std::string key = "pref_choose_account_key",
                                       platform::user_defaults* defaults = nullptr)
        : pref_choose_account_key(std::move(key)), defaults_(defaults) {}
    virtual ~VKOPrefChooseAccountModel() = default;

    std::string pref_choose_account_key;
    // Told when the user chooses an account.
    std::function<void(const std::shared_ptr<VKOAccount>&)> account_chosen;

    // The enabled real accounts, no aliases, by order.
    virtual VKOFetchClauses account_list_clauses() const;
    // Reads the accounts with an address and selects the remembered one, else
    // the first.
    const VKOPrefMenu& make_menu(const std::shared_ptr<platform::entity::main_context>& context);
    const VKOPrefMenu& menu() const { return menu_; }
    std::optional<std::size_t> selected_index() const { return selected_; }
    std::shared_ptr<VKOAccount> selected_account() const;
    // Remembers the item's address under the key, writes the defaults and
    // tells `account_chosen`; an item without an address changes nothing.
    void store_choice(std::size_t index);
    // The same without telling `account_chosen`: a pane that stays with its
    // account puts the choice back; false for an item without an address.
    bool remember_choice(std::size_t index);

  private:
    platform::user_defaults& defaults() const;

    platform::user_defaults* defaults_;
    VKOPrefMenu menu_;
    std::optional<std::size_t> selected_;
};

// The Signature pane's chooser: every real account, disabled ones and
// send-as aliases included.
class VKOPrefSignatureChooseAccountModel : public VKOPrefChooseAccountModel {
  public:
    explicit VKOPrefSignatureChooseAccountModel(platform::user_defaults* defaults = nullptr)
        : VKOPrefChooseAccountModel("pref_signature_account_key", defaults) {}
    VKOFetchClauses account_list_clauses() const override;
};

// The accounts a fetch lists, read once on the context.
std::vector<std::shared_ptr<VKOAccount>> pref_accounts(
    const std::shared_ptr<platform::entity::main_context>& context, const VKOFetchClauses& clauses);
