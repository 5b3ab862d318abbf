#include <map>
#include <mutex>

#include "Core/logging/log.h"
#include "platform/entity/stack.h"
#include "store/model/model.h"
#include "store/model/store_hooks.h"

namespace {
std::mutex g_hooks_mutex;
VKOStoreHooks::account_folder_remover g_account_remover;
VKOStoreHooks::message_folder_remover g_message_remover;

// The stand-in until the secret store is plugged in: memory of this process.
class memory_credential_store : public VKOAccountCredentialStore {
  public:
    void save(const std::string& zguid, const std::string& key,
              const std::optional<platform::entity::blob>& value) override {
        std::lock_guard lock(mutex_);
        if (value)
            values_[{zguid, key}] = *value;
        else
            values_.erase({zguid, key});
    }
    std::optional<platform::entity::blob> load(const std::string& zguid,
                                               const std::string& key) override {
        std::lock_guard lock(mutex_);
        auto it = values_.find({zguid, key});
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }

  private:
    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, platform::entity::blob> values_;
};

std::shared_ptr<VKOAccountCredentialStore>& credential_slot() {
    static std::shared_ptr<VKOAccountCredentialStore> s =
        std::make_shared<memory_credential_store>();
    return s;
}

platform::entity::date now() {
    return std::chrono::system_clock::now();
}
}  // namespace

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
    if (auto id = zguid())
        owner().after_commit([id = *id] { VKOStoreHooks::remove_account_folder(id); });
    VKOBase::prepare_for_deletion();
}

void VKOMessage::prepare_for_deletion() {
    auto owner = account();
    auto id = zguid();
    if (owner && owner->zguid() && id) {
        bool local = entity().is_kind_of(VKOLocalMessage::entity_description());
        VKOStoreHooks::remove_message_folder(*owner->zguid(), *id, local);
    }
    VKOBase::prepare_for_deletion();
}

namespace {
std::optional<platform::entity::blob> legacy_or_stored(
    const std::optional<platform::entity::blob>& legacy, const std::optional<std::string>& zguid,
    const char* key) {
    if (legacy && !legacy->empty()) return legacy;
    if (!zguid) return std::nullopt;
    return VKOStoreHooks::credential_store()->load(*zguid, key);
}
}  // namespace

std::optional<std::string> VKOAccount::tokenRefresh() const {
    auto legacy = get_string(tokenRefresh_column());
    std::optional<platform::entity::blob> as_blob;
    if (legacy) as_blob = platform::entity::blob(legacy->begin(), legacy->end());
    auto v = legacy_or_stored(as_blob, zguid(), "tokenRefresh");
    if (!v) return std::nullopt;
    return std::string(v->begin(), v->end());
}

void VKOAccount::set_tokenRefresh(const std::optional<std::string>& v) {
    auto id = zguid();
    if (!id) return;
    std::optional<platform::entity::blob> b;
    if (v) b = platform::entity::blob(v->begin(), v->end());
    VKOStoreHooks::credential_store()->save(*id, "tokenRefresh", b);
    // A value an earlier store kept in the file goes with the first new write.
    if (get_string(tokenRefresh_column())) set_string(tokenRefresh_column(), std::nullopt);
}

std::optional<platform::entity::blob> VKOAccount::tokenData() const {
    return legacy_or_stored(get_data(tokenData_column()), zguid(), "tokenData");
}

void VKOAccount::set_tokenData(const std::optional<platform::entity::blob>& v) {
    auto id = zguid();
    if (!id) return;
    VKOStoreHooks::credential_store()->save(*id, "tokenData", v);
    if (get_data(tokenData_column())) set_data(tokenData_column(), std::nullopt);
}
