// What the store calls outside itself: removal of the folders on disk that
// belong to deleted accounts and messages, and the credential store that
// keeps an account's tokens out of the store file. The path utility and the
// secret store plug themselves in at start-up; until then nothing is removed
// and credentials live in process memory only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/entity/model.h"

// Keeps an account's credentials, keyed by the account's zguid and the
// attribute name ("tokenRefresh", "tokenData"). Called on the writer queue.
class VKOAccountCredentialStore {
  public:
    virtual ~VKOAccountCredentialStore() = default;
    // none removes the value.
    virtual void save(const std::string& account_zguid, const std::string& key,
                      const std::optional<platform::entity::blob>& value) = 0;
    virtual std::optional<platform::entity::blob> load(const std::string& account_zguid,
                                                       const std::string& key) = 0;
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
