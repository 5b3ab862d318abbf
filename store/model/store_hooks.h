// What the store calls outside itself: removal of the folders on disk that
// belong to deleted accounts and messages, and the credential store that
// keeps an account's tokens out of the store file. The path utility and the
// secret store plug themselves in at start-up; until then nothing is removed
// and credentials live in process memory only. The store calls them only
// after a commit: a rolled-back transaction removes nothing and writes no
// credential.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/entity/model.h"
#include "platform/secrets/credential_store.h"

// Keeps an account's credentials, keyed by the account's zguid and the
// attribute name ("tokenRefresh", "tokenData", "tokenAccess"). Called on the
// writer queue, writes only after the commit that made them.
class VKOAccountCredentialStore {
  public:
    virtual ~VKOAccountCredentialStore() = default;
    // none removes the value.
    virtual void save(const std::string& account_zguid, const std::string& key,
                      const std::optional<platform::entity::blob>& value) = 0;
    virtual std::optional<platform::entity::blob> load(const std::string& account_zguid,
                                                       const std::string& key) = 0;
    // Removes every credential of the account.
    virtual void remove(const std::string& account_zguid) = 0;
};

// Keeps the credential attributes ("tokenData", "tokenRefresh",
// "tokenAccess") in the one
// item per account of a platform credential store. What this process wrote
// is read back from memory, so a keyring write may be handed to `background`
// (a serial queue) without a later read seeing an older value; a failed
// background write is logged. Read failures throw VKOError with the store's
// reason.
class VKOKeyringCredentialStore : public VKOAccountCredentialStore {
  public:
    using source = std::function<std::shared_ptr<platform::credential_store>()>;
    using runner = std::function<void(std::function<void()>)>;
    // Without `background` the keyring is written at once.
    explicit VKOKeyringCredentialStore(source store, runner background = {});
    void save(const std::string& account_zguid, const std::string& key,
              const std::optional<platform::entity::blob>& value) override;
    std::optional<platform::entity::blob> load(const std::string& account_zguid,
                                               const std::string& key) override;
    void remove(const std::string& account_zguid) override;

  private:
    // Writes (or removes, when empty) the account's item, at once or in the background.
    void store(const std::string& account_zguid, platform::account_credentials item);
    platform::account_credentials current(const std::string& account_zguid);
    source store_;
    runner background_;
    std::mutex mutex_;
    std::map<std::string, platform::account_credentials> written_;
};

class VKOStoreHooks {
  public:
    // Removes the folder of a deleted account (never throws; logs its failure).
    using account_folder_remover = std::function<void(const std::string& account_zguid)>;
    // Removes the folder of a deleted message under its account's folder.
    using message_folder_remover = std::function<void(
        const std::string& account_zguid, const std::string& message_zguid, bool local_message)>;

    static void set_account_folder_remover(account_folder_remover f);
    static void set_message_folder_remover(message_folder_remover f);
    static void set_credential_store(std::shared_ptr<VKOAccountCredentialStore> s);

    static void remove_account_folder(const std::string& account_zguid);
    static void remove_message_folder(const std::string& account_zguid,
                                      const std::string& message_zguid, bool local_message);
    static std::shared_ptr<VKOAccountCredentialStore> credential_store();
};
