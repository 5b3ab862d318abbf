/*
 * Builds the menus of the preference rows and maps between a stored value and a menu position.
 * Reading looks for the item whose `value` equals the stored one and otherwise falls back to the
 * first item. Check rows and tagged pop-ups work with integers and the sender choosers with text,
 * all in VKOPreferenceData, while the account chooser uses the user defaults. The account chooser
 * also keeps state: its `make_menu` has to run first, since the later selection calls work on the
 * `menu_` and `selected_` it leaves.
 */
#include "preferences/model/pref_rows.h"

#include <any>

#include "Core/preferences/preference_data.h"
#include "platform/foundation/localization.h"
#include "store/model/model.h"

using platform::localized;

namespace {

constexpr const char* selected_account_value = "pref_selected_accont";

// Only the title is localized. The value is stored as it stands, so a saved choice does not depend
// on the language.
VKOPrefMenuItem fixed_item(const char* title, const char* value) {
    return {localized(title), value, nullptr};
}

// One item per account with an address, titled with it.
std::vector<VKOPrefMenuItem> address_items(
    const std::vector<std::shared_ptr<VKOAccount>>& accounts) {
    std::vector<VKOPrefMenuItem> out;
    for (const auto& account : accounts) {
        // Null accounts and accounts without an address are skipped, so positions can differ from
        // those in `accounts`: if the second of three has no address, the third lands at index 1.
        auto mail = account ? account->mail() : std::nullopt;
        if (mail) out.push_back({*mail, *mail, account});
    }
    return out;
}

}  // namespace

// Indexes into this list count across sections: after a section of three items, the first item of
// the next one has index 3.
std::vector<VKOPrefMenuItem> VKOPrefMenu::items() const {
    std::vector<VKOPrefMenuItem> out;
    for (const auto& section : sections) out.insert(out.end(), section.begin(), section.end());
    return out;
}

bool VKOPrefLabelCheckBoxModel::stored_state() const {
    if (pref_key.empty()) return false;
    auto value = VKOPreferenceData::shared().get(pref_key);
    // The pointer form of any_cast gives null instead of throwing when the value is missing or of
    // another type. It does not convert between integer types either, which is why `store_state`
    // writes exactly std::int64_t.
    const auto* number = std::any_cast<std::int64_t>(&value);
    return number && *number != 0;
}

void VKOPrefLabelCheckBoxModel::store_state(bool on) const {
    if (pref_key.empty()) return;
    VKOPreferenceData::shared().set(pref_key, std::int64_t{on ? 1 : 0});
}

std::size_t VKOPrefLabelPopUpModel::selected_index() const {
    if (pref_key.empty()) return 0;
    auto value = VKOPreferenceData::shared().get(pref_key);
    const auto* number = std::any_cast<std::int64_t>(&value);
    if (!number) return 0;
    // Items hold their tag as decimal text, so the number is compared as text: a stored 3 selects
    // the item with value "3".
    const auto items = pref_menu.items();
    for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i].value == std::to_string(*number)) return i;
    return 0;
}

// The position in `titles` is the tag: "Mark on Click Delay 3s" gets "3". Reordering the titles
// would change the meaning of numbers already stored, and adding one means changing the loop bound
// and the range in `store_mark_as_read` too.
VKOPrefMenu VKOPrefGeneralModel::make_mark_as_read_menu() {
    const char* titles[] = {"On Click", "Mark on Click Delay 0.5s", "Mark on Click Delay 1s",
                            "Mark on Click Delay 3s", "Manually Mark as Read"};
    VKOPrefMenu menu;
    menu.sections.emplace_back();
    for (int tag = 0; tag < 5; ++tag)
        menu.sections.back().push_back({localized(titles[tag]), std::to_string(tag), nullptr});
    return menu;
}

void VKOPrefGeneralModel::store_mark_as_read(std::int64_t tag) {
    // Both bounds are included, so 4 is kept while 5 and -1 become 0. The stored tag thus always
    // has an item in the menu.
    VKOPreferenceData::shared().set(mark_as_read_key, tag >= 0 && tag <= 4 ? tag : std::int64_t{0});
}

std::vector<VKOPrefMenuItem> VKOPrefChooseSenderModel::fixed_items() const {
    return {fixed_item("Selected Account", selected_account_value),
            fixed_item("Last Used", "pref_last_used"), fixed_item("Ask", "pref_ask")};
}

// Replaces the base list. The inherited `make_menu` calls this virtual method, so it needs no
// override of its own.
std::vector<VKOPrefMenuItem> VKOPrefChooseGlobalReplyModel::fixed_items() const {
    return {fixed_item("Selected Account", selected_account_value)};
}

VKOFetchClauses VKOPrefChooseSenderModel::account_list_clauses() {
    return VKOAccountQueryUtility::account_clauses(false, account_type::none, account_state::all,
                                                   std::nullopt);
}

VKOPrefMenu VKOPrefChooseSenderModel::make_menu(
    const std::vector<std::shared_ptr<VKOAccount>>& accounts) const {
    // The fixed section comes first, so the fallback index 0 means "Selected Account". The address
    // section is present even when it is empty.
    return VKOPrefMenu{{fixed_items(), address_items(accounts)}};
}

// A stored "pref_ask" gives index 2 in the sender menu. When the stored address is no longer
// listed, 0 is returned and the stored value stays as it is.
std::size_t VKOPrefChooseSenderModel::select_current(const VKOPrefMenu& menu) const {
    auto value = VKOPreferenceData::shared().get_string(pref_key);
    if (!value) return 0;
    const auto items = menu.items();
    for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i].value == *value) return i;
    return 0;
}

void VKOPrefChooseSenderModel::store_choice(const VKOPrefMenuItem& item) const {
    if (item.value.empty()) return;
    VKOPreferenceData::shared().set(pref_key, item.value);
}

VKOFetchClauses VKOPrefChooseAccountModel::account_list_clauses() const {
    return VKOAccountQueryUtility::account_clauses(false, account_type::none,
                                                   account_state::enabled, false);
}

VKOFetchClauses VKOPrefSignatureChooseAccountModel::account_list_clauses() const {
    return VKOAccountQueryUtility::account_clauses(false, account_type::none, account_state::all,
                                                   std::nullopt);
}

// Refills `menu_`, so indexes taken from an earlier menu no longer apply. Nothing is written: if
// the remembered address is not listed, the first item is selected but the address stays
// remembered.
const VKOPrefMenu& VKOPrefChooseAccountModel::make_menu(
    const std::shared_ptr<platform::entity::main_context>& context) {
    menu_ = VKOPrefMenu{{address_items(pref_accounts(context, account_list_clauses()))}};
    const auto& items = menu_.sections.front();
    selected_.reset();
    if (!items.empty()) selected_ = 0;
    if (auto saved = defaults().text(pref_choose_account_key)) {
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (items[i].value == *saved) {
                selected_ = i;
                break;
            }
        }
    }
    return menu_;
}

// Null before `make_menu` has run and when it listed no account.
std::shared_ptr<VKOAccount> VKOPrefChooseAccountModel::selected_account() const {
    if (!selected_ || menu_.sections.empty()) return nullptr;
    const auto& items = menu_.sections.front();
    return *selected_ < items.size() ? items[*selected_].account : nullptr;
}

void VKOPrefChooseAccountModel::store_choice(std::size_t index) {
    // `remember_choice` comes first because it moves `selected_`, which `selected_account` reads
    // for the callback.
    if (remember_choice(index) && account_chosen) account_chosen(selected_account());
}

bool VKOPrefChooseAccountModel::remember_choice(std::size_t index) {
    if (menu_.sections.empty() || index >= menu_.sections.front().size()) return false;
    const auto& item = menu_.sections.front()[index];
    if (!item.account || item.value.empty()) return false;
    selected_ = index;
    // The address is remembered and not the index, so the choice survives accounts being added or
    // reordered.
    defaults().set_string(pref_choose_account_key, item.value);
    defaults().synchronize();
    return true;
}

// Defaults given to the constructor are held by plain pointer and not owned, so they must outlive
// the model.
platform::user_defaults& VKOPrefChooseAccountModel::defaults() const {
    return defaults_ ? *defaults_ : platform::user_defaults::shared();
}

// The monitor lives only for this call, so the list does not follow later changes. A null context
// gives an empty list, and objects that are not accounts are left out.
std::vector<std::shared_ptr<VKOAccount>> pref_accounts(
    const std::shared_ptr<platform::entity::main_context>& context,
    const VKOFetchClauses& clauses) {
    std::vector<std::shared_ptr<VKOAccount>> out;
    if (!context) return out;
    platform::entity::list_monitor monitor(context, clauses.request);
    for (const auto& o : monitor.objects())
        if (auto account = std::dynamic_pointer_cast<VKOAccount>(o)) out.push_back(account);
    return out;
}
