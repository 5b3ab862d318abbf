// The Google half of the contact import: for every enabled Gmail account, the
// account's contacts feed (JSON form), each address of each entry a contact
// row with the account's address as provider and the entry's photo link.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "google/query_service_operation.h"
#include "people/contact_utility.h"
#include "store/shadow/account_shadow.h"

using VKOAccountShadowList = std::vector<std::shared_ptr<VKOAccountShadow>>;

// Needs: nothing. Produces: the contacts created for all accounts. Fails
// only when the account snapshots cannot be read.
class VKOContactGmailImportOperation : public VKOOperation<std::vector<std::any>> {
  public:
    void execute() override;
};

// Needs: `account_multiple_shadow`, else the previous operation's snapshots;
// data_error.missing_account without. One account's failure stops neither
// the next account nor the whole.
class VKOContactGmailMultipleAccountsImportOperation : public VKOOperation<std::vector<std::any>> {
  public:
    std::optional<VKOAccountShadowList> account_multiple_shadow;
    void execute() override;
};

// Download, then store, for one account; data_error.missing_account without
// `account_shadow`.
class VKOContactGmailSingleAccountImportOperation : public VKOOperation<VKOContactList> {
  public:
    std::shared_ptr<VKOAccountShadow> account_shadow;
    void execute() override;
};

// The authorised GET of the account's feed, one request with no paging;
// produces the parsed JSON object.
class VKOContactGmailSingleAccountImportConnOperation : public VKOUrlServiceConnGmailOperation {
  public:
    std::optional<std::string> request_url() const override;
    std::any parse_data(const std::string& body) override;
};

// Needs: `account_shadow` (data_error.missing_account) and `contacts_json`,
// else the previous operation's JSON object (operation_error.invalid_input
// without). Produces: the contacts created; nothing for a feed of another
// shape or an account removed meanwhile. Values of the wrong JSON type count
// as missing.
class VKOContactGmailSingleAccountImportDataOperation : public VKODataOperation<VKOContactList> {
  public:
    std::shared_ptr<VKOAccountShadow> account_shadow;
    std::optional<nlohmann::json> contacts_json;

    VKOContactList data(platform::entity::transaction& tx) override;

  private:
    static VKOContactList import_entry(const nlohmann::json& entry, const std::string& provider,
                                       platform::entity::transaction& tx);
};
