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
    VKO_STRING(tokenAccess)
    VKO_DATE(tokenExpirationDate)
    VKO_INT(std::int16_t, useSignature)
    VKO_TO_MANY(VKOFolder, folders)
    VKO_TO_MANY(VKOThread, threads)
    VKO_TO_MANY(VKOMessage, messages)
    VKO_TO_MANY(VKOLocalMessage, localMessages)
    VKO_TO_MANY(VKOAlias, aliases)
    VKO_TO_MANY(VKOSignature, signatures)
    VKO_TO_MANY(VKOAction, actions)

    // Credentials never go into the store file: the setters hand them to the
    // credential store (store/model/store_hooks.h); the getters read a value a
    // store written earlier may still hold, else the credential store.
    std::optional<std::string> tokenRefresh() const;
    void set_tokenRefresh(const std::optional<std::string>& v);
    std::optional<::platform::entity::blob> tokenData() const;
    void set_tokenData(const std::optional<::platform::entity::blob>& v);

  protected:
    // Removes the account's folder on disk (and, with the hooks installed,
    // its credential item) once the deleting transaction has committed.
    void prepare_for_deletion() override;

  private:
    VKO_COLUMN(tokenRefresh)
    VKO_COLUMN(tokenData)
};
