// Connects the store to what it keeps outside its file: the folders on disk
// of deleted accounts and messages, and account credentials, which live in
// the platform credential store (the desktop's Secret Service).
#pragma once

#include <optional>
#include <string>

#include "store/model/store_hooks.h"

// Keeps the credential attributes of account rows ("tokenData",
// "tokenRefresh") in the process's platform credential store, both in the
// account's one item. Failures throw VKOError with the store's reason.
class VKOSecretCredentialStore : public VKOAccountCredentialStore {
  public:
    void save(const std::string& account_zguid, const std::string& key,
              const std::optional<platform::entity::blob>& value) override;
    std::optional<platform::entity::blob> load(const std::string& account_zguid,
                                               const std::string& key) override;
};

// Installs the folder removers (through VKOPathUtility) and the credential
// store. A deleted account also loses its credential item. Called once at
// start-up, before the store opens.
void install_store_hooks();
