#include <map>
#include <mutex>

#include "Core/error/errors.h"
#include "Core/logging/log.h"
#include "platform/entity/stack.h"
#include "store/model/model.h"
#include "store/model/store_hooks.h"

namespace {
std::mutex g_hooks_mutex;
VKOStoreHooks::account_folder_remover g_account_remover;
VKOStoreHooks::message_folder_remover g_message_remover;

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

std::string* text_field(platform::account_credentials& item, const std::string& key) {
    if (key == kTokenRefresh) return &item.token_refresh;
    if (key == kTokenAccess) return &item.token_access;
    return nullptr;
}

[[noreturn]] void rethrow_as_error(const platform::credential_store_error& e) {
    throw VKOError("credential_store", 0, e.what());
}
}  // namespace

VKOKeyringCredentialStore::VKOKeyringCredentialStore(source store, runner background)
    : store_(std::move(store)), background_(std::move(background)) {}

platform::account_credentials VKOKeyringCredentialStore::current(const std::string& zguid) {
    {
        std::lock_guard lock(mutex_);
        if (auto it = written_.find(zguid); it != written_.end()) return it->second;
    }
    try {
        return store_()->read(zguid).value_or(platform::account_credentials{});
    } catch (const platform::credential_store_error& e) {
        rethrow_as_error(e);
    }
}

void VKOKeyringCredentialStore::save(const std::string& zguid, const std::string& key,
                                     const std::optional<platform::entity::blob>& value) {
    if (key != kTokenData && key != kTokenRefresh && key != kTokenAccess)
        throw VKOError(operation_error::invalid_parameter);
    // The other attributes of the item are kept.
    platform::account_credentials item;
    try {
        item = current(zguid);
    } catch (const VKOError&) {
        if (!background_) throw;
    }
    platform::entity::blob bytes = value.value_or(platform::entity::blob{});
    if (auto* text = text_field(item, key))
        text->assign(bytes.begin(), bytes.end());
    else
        item.token_data = std::move(bytes);
    store(zguid, std::move(item));
}

void VKOKeyringCredentialStore::remove(const std::string& zguid) {
    store(zguid, {});
}

void VKOKeyringCredentialStore::store(const std::string& zguid,
                                      platform::account_credentials item) {
    {
        std::lock_guard lock(mutex_);
        written_[zguid] = item;
    }
    auto write = [source = store_, zguid, item, in_background = static_cast<bool>(background_)] {
        try {
            if (item == platform::account_credentials{})
                source()->remove(zguid);
            else
                source()->write(zguid, item);
        } catch (const platform::credential_store_error& e) {
            if (!in_background) rethrow_as_error(e);
            log_error("error saving credentials VKOAccount " + zguid + " " + e.what());
        }
    };
    if (background_)
        background_(std::move(write));
    else
        write();
}

std::optional<platform::entity::blob> VKOKeyringCredentialStore::load(const std::string& zguid,
                                                                      const std::string& key) {
    auto item = current(zguid);
    if (key == kTokenData) {
        if (item.token_data.empty()) return std::nullopt;
        return item.token_data;
    }
    auto* text = text_field(item, key);
    if (!text || text->empty()) return std::nullopt;
    return platform::entity::blob(text->begin(), text->end());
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
        owner().after_commit([id = *id] {
            VKOStoreHooks::remove_account_folder(id);
            VKOStoreHooks::credential_store()->remove(id);
        });
    }
    VKOBase::prepare_for_deletion();
}

void VKOMessage::prepare_for_deletion() {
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

std::optional<platform::entity::blob> VKOAccount::known_credential(std::string_view key) const {
    if (key == "tokenRefresh") return in_row(tokenRefresh_column(), pending_refresh_);
    if (key == "tokenData") return in_row(tokenData_column(), pending_data_);
    if (key == "tokenAccess") return in_row(tokenAccess_column(), pending_access_);
    return std::nullopt;
}

std::optional<platform::entity::blob> VKOAccount::credential(
    const char* key, int column, const pending_credential& pending) const {
    if (pending || in_row(column, pending)) return in_row(column, pending);
    auto id = zguid();
    if (!id) return std::nullopt;
    return VKOStoreHooks::credential_store()->load(*id, key);
}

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
        if (!std::holds_alternative<std::monostate>(column_value(column))) return true;
    }
    return false;
}

void VKOAccount::move_plain_credentials() {
    set_tokenRefresh(tokenRefresh());
    set_tokenData(tokenData());
    set_tokenAccess(tokenAccess());
}
