// A signed-in Google account, the all-accounts entry, and (as VKOAlias) each send-as address.
#pragma once

#include "store/model/base.h"

class VKOAction;
class VKOAlias;
class VKOFolder;
class VKOLocalMessage;
class VKOMessage;
class VKOSignature;
class VKOThread;

class VKOAccount : public VKOBase {
    VKO_ENTITY(VKOAccount)
    VKO_STRING(mail)
    VKO_STRING(name)
    VKO_STRING(desc)
    VKO_INT(std::int16_t, order)
    VKO_INT(std::int16_t, accountType)
    VKO_INT(std::int16_t, accountState)
    VKO_INT(std::int16_t, alias)
    VKO_INT(std::int16_t, pushState)
    VKO_INT(std::int16_t, newsletterState)
    VKO_U64(gmailHistoryId)
    VKO_DATE(lastUpdate)
    VKO_DATE(gmailWatchExpirationDate)
    VKO_DATA(imageData)
    VKO_STRING(userId)
    VKO_DATE(tokenExpirationDate)
    VKO_INT(std::int16_t, useSignature)
    // 1 once Gmail refused the account's sign-in for good, until the user
    // signs in to it again: its waiting work holds across starts meanwhile.
    VKO_INT(std::int16_t, signInRefused)
    VKO_TO_MANY(VKOFolder, folders)
    VKO_TO_MANY(VKOThread, threads)
    VKO_TO_MANY(VKOMessage, messages)
    VKO_TO_MANY(VKOLocalMessage, localMessages)
    VKO_TO_MANY(VKOAlias, aliases)
    VKO_TO_MANY(VKOSignature, signatures)
    VKO_TO_MANY(VKOAction, actions)

    // Credentials never go into the store file: the setters hand them to the
    // credential store (store/model/store_hooks.h) once the transaction
    // commits, and read back their own value until then; the getters read a
    // value a store written earlier may still hold, else the credential store.
    std::optional<std::string> tokenRefresh() const;
    void set_tokenRefresh(const std::optional<std::string>& v);
    std::optional<::platform::entity::blob> tokenData() const;
    void set_tokenData(const std::optional<::platform::entity::blob>& v);
    std::optional<std::string> tokenAccess() const;
    void set_tokenAccess(const std::optional<std::string>& v);

    // The credential set in the running transaction, else the one a store
    // written earlier kept in the row; never asks the credential store.
    std::optional<::platform::entity::blob> known_credential(std::string_view key) const;
    // A store written earlier keeps credentials in the row.
    bool has_plain_credentials() const;
    // Hands them to the credential store and clears the columns.
    void move_plain_credentials();

  protected:
    // After the commit: removes the account's folder on disk and its credentials.
    void prepare_for_deletion() override;

  private:
    using pending_credential = std::optional<std::optional<::platform::entity::blob>>;
    std::optional<::platform::entity::blob> credential(const char* key, int column,
                                                       const pending_credential& pending) const;
    std::optional<::platform::entity::blob> in_row(int column,
                                                   const pending_credential& pending) const;
    void set_credential(const char* key, int column, pending_credential& pending,
                        std::optional<::platform::entity::blob> v);

    pending_credential pending_refresh_, pending_data_, pending_access_;
    VKO_COLUMN(tokenRefresh)
    VKO_COLUMN(tokenData)
    VKO_COLUMN(tokenAccess)
};
