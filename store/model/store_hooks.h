// What the store calls outside itself: removal of the folders on disk that
// belong to deleted accounts and messages, and the credential store that
// keeps an account's tokens out of the store file. The path utility and the
// secret store plug themselves in at start-up; until then nothing is removed
// and credentials live in process memory only. The store calls them only
// after a commit: a rolled-back transaction removes nothing and writes no
// credential.
#pragma once

#include <cstdint>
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
    // Calls `done` once the account's writes asked for so far have ended,
    // with an empty text when the last one was kept and its failure otherwise.
    virtual void after_writes(const std::string& account_zguid,
                              std::function<void(std::string failure)> done) = 0;
    // Whether the account has a grant ("tokenData"), from what this process
    // set or already read, never asking the keyring: none when unknown.
    virtual std::optional<bool> known_grant(const std::string& account_zguid) = 0;
    // Whether a keyring call now waits on a prompt the user may answer.
    virtual bool prompt_open() { return false; }
};

// Keeps the credential attributes ("tokenData", "tokenRefresh",
// "tokenAccess") in the one item per account of a platform credential store.
// Every keyring call of a save or a removal runs on `background` (a serial
// queue), never on the caller's thread, which is the store's writer: values
// this process set, and items it read, are answered from memory.
// A failed background write is logged and reported by after_writes. Read
// failures throw VKOError with the store's reason.
class VKOKeyringCredentialStore : public VKOAccountCredentialStore,
                                  public std::enable_shared_from_this<VKOKeyringCredentialStore> {
  public:
    using source = std::function<std::shared_ptr<platform::credential_store>()>;
    using runner = std::function<void(std::function<void()>)>;
    // Without `background` the keyring is written at once and a failed
    // write throws. Made with make_shared only.
    explicit VKOKeyringCredentialStore(source store, runner background = {});
    void save(const std::string& account_zguid, const std::string& key,
              const std::optional<platform::entity::blob>& value) override;
    std::optional<platform::entity::blob> load(const std::string& account_zguid,
                                               const std::string& key) override;
    void remove(const std::string& account_zguid) override;
    void after_writes(const std::string& account_zguid,
                      std::function<void(std::string failure)> done) override;
    std::optional<bool> known_grant(const std::string& account_zguid) override;
    bool prompt_open() override;

  private:
    // Values set and not yet merged into the account's item; an empty blob
    // stands for a removed value.
    using changes = std::map<std::string, platform::entity::blob>;
    // Merges the account's changes into its item and writes (or removes,
    // when empty) the item in the keyring.
    // `request` counts the account's saves and removals; 0 for a removal.
    void write_changes(const std::string& account_zguid, std::uint64_t request);
    void schedule_write(const std::string& account_zguid, bool removal);
    void run(std::function<void()> work);
    source store_;
    runner background_;
    std::mutex mutex_;
    std::map<std::string, platform::account_credentials> written_;
    std::map<std::string, changes> changes_;
    std::map<std::string, std::string> failures_;
    // Per account: requests made, and the last request a run has taken up
    // (or that a failed write answered).
    std::map<std::string, std::uint64_t> requested_;
    std::map<std::string, std::uint64_t> attempted_;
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
