/*
 * Carries account credentials from the entity setters to the credential store, and runs the
 * insert, save and delete steps of the entities. A token set on an account waits in a pending
 * field, reaches the store once the transaction commits, and is then written to the account's item
 * by `write_changes`. Reads go the other way: pending field, row column, unwritten changes, last
 * known item, and the keyring last. Deleting an account or message registers its cleanup for after
 * the commit too. One mutex guards the process-wide hooks, and a second one inside the store
 * guards its maps.
 */
#include <iterator>
#include <map>
#include <mutex>

#include "Core/error/errors.h"
#include "Core/logging/log.h"
#include "platform/entity/stack.h"
#include "store/model/model.h"
#include "store/model/store_hooks.h"

namespace {
// Guards both removers and the credential slot. The hooks are copied out under it and called after
// it is released, so a hook may call back into `VKOStoreHooks` without a deadlock.
std::mutex g_hooks_mutex;
VKOStoreHooks::account_folder_remover g_account_remover;
VKOStoreHooks::message_folder_remover g_message_remover;

// Call with `g_hooks_mutex` held, since the reference is to the shared slot itself. The default
// source captures one memory store and returns that same one at each call; making a new one per
// call would lose what was saved before.
std::shared_ptr<VKOAccountCredentialStore>& credential_slot() {
    // Until the keyring is plugged in: memory of this process.
    static std::shared_ptr<VKOAccountCredentialStore> s =
        std::make_shared<VKOKeyringCredentialStore>(
            [memory = platform::make_memory_credential_store()] { return memory; });
    return s;
}

platform::entity::date now() {
    return std::chrono::system_clock::now();
}

constexpr const char* kTokenData = "tokenData";
constexpr const char* kTokenRefresh = "tokenRefresh";
constexpr const char* kTokenAccess = "tokenAccess";

constexpr const char* kKeys[] = {kTokenData, kTokenRefresh, kTokenAccess};

// `save` checks keys with this because `put` and `value_in` do not: they treat any key other than
// the first two as the access token.
bool is_credential_key(const std::string& key) {
    return key == kTokenData || key == kTokenRefresh || key == kTokenAccess;
}

// An empty field means the item has no such value, so it comes back as nullopt and never as an
// empty blob.
std::optional<platform::entity::blob> value_in(const platform::account_credentials& item,
                                               const std::string& key) {
    if (key == kTokenData) {
        if (item.token_data.empty()) return std::nullopt;
        return item.token_data;
    }
    const std::string& text = key == kTokenRefresh ? item.token_refresh : item.token_access;
    if (text.empty()) return std::nullopt;
    return platform::entity::blob(text.begin(), text.end());
}

// Empty bytes clear the field. This is how a removed value, kept as an empty blob in `changes_`,
// gets into the item.
void put(platform::account_credentials& item, const std::string& key,
         const platform::entity::blob& bytes) {
    if (key == kTokenData)
        item.token_data = bytes;
    else if (key == kTokenRefresh)
        item.token_refresh.assign(bytes.begin(), bytes.end());
    else
        item.token_access.assign(bytes.begin(), bytes.end());
}

[[noreturn]] void rethrow_as_error(const platform::credential_store_error& e) {
    throw VKOError("credential_store", 0, e.what());
}
}  // namespace

VKOKeyringCredentialStore::VKOKeyringCredentialStore(source store, runner background)
    : store_(std::move(store)), background_(std::move(background)) {}

// Without a runner the work is done before this returns, and what it throws reaches the caller.
// Callers release `mutex_` first, because the work locks it itself.
void VKOKeyringCredentialStore::run(std::function<void()> work) {
    if (background_)
        background_(std::move(work));
    else
        work();
}

void VKOKeyringCredentialStore::save(const std::string& zguid, const std::string& key,
                                     const std::optional<platform::entity::blob>& value) {
    if (!is_credential_key(key)) throw VKOError(operation_error::invalid_parameter);
    {
        std::lock_guard lock(mutex_);
        // Recorded before the write is scheduled, so a `load` right after `save` already finds the
        // new value. A missing value is kept as an empty blob, meaning "delete this one", which
        // differs from having no entry at all.
        changes_[zguid][key] = value.value_or(platform::entity::blob{});
    }
    schedule_write(zguid, false);
}

void VKOKeyringCredentialStore::remove(const std::string& zguid) {
    {
        std::lock_guard lock(mutex_);
        // Marks all three keys as deleted and replaces values still waiting to be written. With
        // three keys pending, `write_changes` has no need to read the old item, so a removal works
        // even when that item cannot be read.
        auto& pending = changes_[zguid];
        for (const char* key : kKeys) pending[key].clear();
    }
    schedule_write(zguid, true);
}

// Numbers the saves of one account so that a burst costs one write. If three saves are made before
// the first run starts, that run takes all their changes and sets `attempted_` to 3, and the runs
// for 2 and 3 return at once. A removal passes 0, which is exempt from that check.
void VKOKeyringCredentialStore::schedule_write(const std::string& zguid, bool removal) {
    std::uint64_t request;
    {
        std::lock_guard lock(mutex_);
        request = ++requested_[zguid];
    }
    // `shared_from_this` keeps the store alive until the work has run, so the object must be owned
    // by a `shared_ptr`.
    run([self = shared_from_this(), zguid, request, removal] {
        self->write_changes(zguid, removal ? 0 : request);
    });
}

// Takes a snapshot under the lock, talks to the keyring without it, then locks again to record the
// result. Other threads can therefore load and save while an unlock prompt or a slow write holds
// this one up.
void VKOKeyringCredentialStore::write_changes(const std::string& zguid, std::uint64_t request) {
    changes pending;
    platform::account_credentials item;
    bool known = false;
    {
        std::lock_guard lock(mutex_);
        // A save whose changes an earlier run took, or that was made while a
        // write was failing, is not tried again at once: after a dismissed
        // unlock prompt that would only ask the user a second time. The next
        // change tries again. A removal always runs: its item must go.
        if (request && attempted_[zguid] >= request) return;
        attempted_[zguid] = requested_[zguid];
        auto found = changes_.find(zguid);
        // An earlier run already wrote them.
        if (found == changes_.end()) return;
        // Copied, not moved: until the write succeeds the changes stay in `changes_`, where `load`
        // finds them and a later run can pick them up after a failure.
        pending = found->second;
        if (auto it = written_.find(zguid); it != written_.end()) {
            item = it->second;
            known = true;
        }
    }
    try {
        // The item's other values are kept; an item that cannot be read is
        // not overwritten with part of itself.
        if (!known && pending.size() < std::size(kKeys))
            item = store_()->read(zguid).value_or(platform::account_credentials{});
        // Lays the changes over the item. With a stored refresh token "r" and access token "a1", a
        // pending access token "a2" gives "r" and "a2". If nothing is left, the item is removed
        // instead of written empty.
        for (const auto& [key, bytes] : pending) put(item, key, bytes);
        if (item == platform::account_credentials{})
            store_()->remove(zguid);
        else
            store_()->write(zguid, item);
    } catch (const platform::credential_store_error& e) {
        {
            std::lock_guard lock(mutex_);
            // Kept until a later write for this account succeeds; `after_writes` passes it on.
            failures_[zguid] = e.what();
            attempted_[zguid] = requested_[zguid];
        }
        log_error("error saving credentials VKOAccount " + zguid + " " + e.what());
        // Only inline work has a caller who can catch this. In the background the recorded text is
        // the one sign of the failure.
        if (!background_) rethrow_as_error(e);
        return;
    }
    std::lock_guard lock(mutex_);
    // An emptied item is recorded too, so a later `load` answers nullopt without asking the
    // keyring.
    written_[zguid] = item;
    failures_.erase(zguid);
    // What was set meanwhile stays for the run that follows.
    auto& now = changes_[zguid];
    // Drops a change only if its value is still the one written. If "a1" was written while "a2"
    // was being saved, "a2" stays.
    for (const auto& [key, bytes] : pending) {
        if (auto it = now.find(key); it != now.end() && it->second == bytes) now.erase(it);
    }
    if (now.empty()) changes_.erase(zguid);
}

// Queues `done` through the same runner as the writes, so with a runner that keeps order it sees
// the outcome of those scheduled earlier. It gets an empty text when no failure is recorded, and
// is called without the lock so that it may use the store.
void VKOKeyringCredentialStore::after_writes(const std::string& zguid,
                                             std::function<void(std::string failure)> done) {
    run([self = shared_from_this(), zguid, done = std::move(done)] {
        std::string failure;
        {
            std::lock_guard lock(self->mutex_);
            if (auto it = self->failures_.find(zguid); it != self->failures_.end())
                failure = it->second;
        }
        done(failure);
    });
}

std::optional<platform::entity::blob> VKOKeyringCredentialStore::load(const std::string& zguid,
                                                                      const std::string& key) {
    {
        std::lock_guard lock(mutex_);
        if (auto found = changes_.find(zguid); found != changes_.end()) {
            if (auto it = found->second.find(key); it != found->second.end()) {
                // A pending deletion ends the search here; going on would bring back the old value
                // from the written item.
                if (it->second.empty()) return std::nullopt;
                return it->second;
            }
        }
        if (auto it = written_.find(zguid); it != written_.end()) return value_in(it->second, key);
    }
    platform::account_credentials item;
    try {
        item = store_()->read(zguid).value_or(platform::account_credentials{});
    } catch (const platform::credential_store_error& e) {
        // Nothing is cached on a failed read, so the next `load` asks the keyring again.
        rethrow_as_error(e);
    }
    {
        // A write that ended meanwhile holds the newer item.
        std::lock_guard lock(mutex_);
        written_.try_emplace(zguid, item);
    }
    return value_in(item, key);
}

// Answers from memory alone and never reads the keyring. Nullopt means not known yet, while false
// means the account is known to have no `tokenData`.
std::optional<bool> VKOKeyringCredentialStore::known_grant(const std::string& zguid) {
    std::lock_guard lock(mutex_);
    if (auto found = changes_.find(zguid); found != changes_.end()) {
        if (auto it = found->second.find(kTokenData); it != found->second.end())
            return !it->second.empty();
    }
    if (auto it = written_.find(zguid); it != written_.end()) return !it->second.token_data.empty();
    return std::nullopt;
}

bool VKOKeyringCredentialStore::prompt_open() {
    return store_()->prompt_open();
}

void VKOStoreHooks::set_account_folder_remover(account_folder_remover f) {
    std::lock_guard lock(g_hooks_mutex);
    g_account_remover = std::move(f);
}

void VKOStoreHooks::set_message_folder_remover(message_folder_remover f) {
    std::lock_guard lock(g_hooks_mutex);
    g_message_remover = std::move(f);
}

void VKOStoreHooks::set_credential_store(std::shared_ptr<VKOAccountCredentialStore> s) {
    std::lock_guard lock(g_hooks_mutex);
    credential_slot() = std::move(s);
}

// Returns an owning copy, so a caller can finish with its store even if another one is set
// meanwhile.
std::shared_ptr<VKOAccountCredentialStore> VKOStoreHooks::credential_store() {
    std::lock_guard lock(g_hooks_mutex);
    return credential_slot();
}

void VKOStoreHooks::remove_account_folder(const std::string& account_zguid) {
    account_folder_remover f;
    {
        std::lock_guard lock(g_hooks_mutex);
        f = g_account_remover;
    }
    if (f) f(account_zguid);
}

void VKOStoreHooks::remove_message_folder(const std::string& account_zguid,
                                          const std::string& message_zguid, bool local_message) {
    message_folder_remover f;
    {
        std::lock_guard lock(g_hooks_mutex);
        f = g_message_remover;
    }
    if (f) f(account_zguid, message_zguid, local_message);
}

void VKOBase::awake_from_insert() {
    object::awake_from_insert();
    set_primitive(createDate_column(), platform::entity::encode_date(now()));
    set_primitive(updateDate_column(), platform::entity::encode_date(now()));
    set_primitive(zguid_column(), platform::entity::new_uuid_string());
}

void VKOBase::will_save(const platform::entity::key_set& changed) {
    if (!changed.contains("updateDate")) {
        set_primitive(updateDate_column(), platform::entity::encode_date(now()));
    }
    object::will_save(changed);
}

void VKOAction::awake_from_insert() {
    VKOBase::awake_from_insert();
    set_primitive(date_column(), platform::entity::encode_date(now()));
}

void VKOAccount::prepare_for_deletion() {
    // A removal that rolls back must keep the account's files and grant.
    if (auto id = zguid()) {
        // The id is copied into the callback because the account is gone by the time it runs.
        owner().after_commit([id = *id] {
            VKOStoreHooks::remove_account_folder(id);
            VKOStoreHooks::credential_store()->remove(id);
        });
    }
    VKOBase::prepare_for_deletion();
}

void VKOMessage::prepare_for_deletion() {
    // The ids and the kind are read now, while the row and its account link still exist. If either
    // id is missing, no folder removal is registered.
    auto account_of = account();
    auto id = zguid();
    if (account_of && account_of->zguid() && id) {
        bool local = entity().is_kind_of(VKOLocalMessage::entity_description());
        owner().after_commit([account_id = *account_of->zguid(), id = *id, local] {
            VKOStoreHooks::remove_message_folder(account_id, id, local);
        });
    }
    VKOBase::prepare_for_deletion();
}

namespace {
platform::entity::blob bytes_of(const std::string& text) {
    return platform::entity::blob(text.begin(), text.end());
}
std::optional<std::string> text_of(const std::optional<platform::entity::blob>& b) {
    if (!b) return std::nullopt;
    return std::string(b->begin(), b->end());
}
}  // namespace

// `pending` has two levels: the outer one says a value was set on this object, the inner one is
// that value, or nullopt if it was cleared. The column may hold text or a blob, and an empty one
// counts as no value.
std::optional<platform::entity::blob> VKOAccount::in_row(int column,
                                                         const pending_credential& pending) const {
    if (pending) return *pending;
    const auto& stored = column_value(column);
    if (auto* text = std::get_if<std::string>(&stored); text && !text->empty())
        return bytes_of(*text);
    if (auto* data = std::get_if<platform::entity::blob>(&stored); data && !data->empty())
        return *data;
    return std::nullopt;
}

// Looks only at this object and its row, so nullopt does not prove that the credential store has
// none.
std::optional<platform::entity::blob> VKOAccount::known_credential(std::string_view key) const {
    if (key == "tokenRefresh") return in_row(tokenRefresh_column(), pending_refresh_);
    if (key == "tokenData") return in_row(tokenData_column(), pending_data_);
    if (key == "tokenAccess") return in_row(tokenAccess_column(), pending_access_);
    return std::nullopt;
}

std::optional<platform::entity::blob> VKOAccount::credential(
    const char* key, int column, const pending_credential& pending) const {
    // `pending` is tested by itself for the cleared case: after `set_tokenAccess(std::nullopt)`
    // the store may still hold the old token until the commit, and it must not be returned.
    if (pending || in_row(column, pending)) return in_row(column, pending);
    auto id = zguid();
    if (!id) return std::nullopt;
    return VKOStoreHooks::credential_store()->load(*id, key);
}

// The callback keeps `key` as a bare pointer until the commit, so pass a string literal. Without a
// zguid there is nothing to file the value under, and the call changes nothing. An empty value is
// treated as a cleared one.
void VKOAccount::set_credential(const char* key, int column,
                                std::optional<std::optional<platform::entity::blob>>& pending,
                                std::optional<platform::entity::blob> v) {
    auto id = zguid();
    if (!id) return;
    if (v && v->empty()) v.reset();
    pending = v;
    // The credential store learns of it only when the transaction commits.
    owner().after_commit(
        [id = *id, key, v] { VKOStoreHooks::credential_store()->save(id, key, v); });
    // A value an earlier store kept in the file goes with the first new write.
    if (!std::holds_alternative<std::monostate>(column_value(column))) set_column(column, {});
}

std::optional<std::string> VKOAccount::tokenRefresh() const {
    return text_of(credential("tokenRefresh", tokenRefresh_column(), pending_refresh_));
}

void VKOAccount::set_tokenRefresh(const std::optional<std::string>& v) {
    set_credential("tokenRefresh", tokenRefresh_column(), pending_refresh_,
                   v ? std::optional(bytes_of(*v)) : std::nullopt);
}

std::optional<std::string> VKOAccount::tokenAccess() const {
    return text_of(credential("tokenAccess", tokenAccess_column(), pending_access_));
}

void VKOAccount::set_tokenAccess(const std::optional<std::string>& v) {
    set_credential("tokenAccess", tokenAccess_column(), pending_access_,
                   v ? std::optional(bytes_of(*v)) : std::nullopt);
}

std::optional<platform::entity::blob> VKOAccount::tokenData() const {
    return credential("tokenData", tokenData_column(), pending_data_);
}

void VKOAccount::set_tokenData(const std::optional<platform::entity::blob>& v) {
    set_credential("tokenData", tokenData_column(), pending_data_, v);
}

bool VKOAccount::has_plain_credentials() const {
    for (int column : {tokenRefresh_column(), tokenData_column(), tokenAccess_column()}) {
        // Even an empty text counts here, although `in_row` reads it as no value.
        if (!std::holds_alternative<std::monostate>(column_value(column))) return true;
    }
    return false;
}

// Works through the setters, which register the save and clear the column. A token with no value
// on the object or in its row is loaded from the credential store and saved back, so this can
// reach the keyring.
void VKOAccount::move_plain_credentials() {
    set_tokenRefresh(tokenRefresh());
    set_tokenData(tokenData());
    set_tokenAccess(tokenAccess());
}
