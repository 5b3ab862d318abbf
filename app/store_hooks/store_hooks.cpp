/*
 * Fills the store's three hooks: credentials go through the keyring runner, while the two folder
 * removers call VKOPathUtility directly on whichever thread invokes them.
 */
#include "app/store_hooks/store_hooks.h"

#include "platform/dispatch/queue.h"
#include "platform/secrets/credential_store.h"
#include "store/model/store_hooks.h"
#include "store/path_utility.h"

void install_store_hooks(VKOKeyringRunner keyring) {
    if (!keyring) {
        keyring = [queue = platform::serial_queue("org.kova.keyring")](std::function<void()> work) {
            queue.async(std::move(work));
        };
    }
    // The credential store is passed as a function, so the current one is looked up when asked
    // for, not fixed at installation.
    VKOStoreHooks::set_credential_store(std::make_shared<VKOKeyringCredentialStore>(
        [] { return platform::current_credential_store(); }, std::move(keyring)));
    VKOStoreHooks::set_account_folder_remover([](const std::string& account_zguid) {
        VKOPathUtility::clean_account_folder(account_zguid);
    });
    VKOStoreHooks::set_message_folder_remover(
        [](const std::string& account_zguid, const std::string& message_zguid, bool local) {
            VKOPathUtility::clean_message_folder(account_zguid, message_zguid, local);
        });
}
