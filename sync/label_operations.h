// Changing one Gmail label (create, rename or recolour, delete), reading one
// label, and showing or hiding a folder, which is a local setting only.
// Every label change is followed by a new folder list of the account
// (without counters): no folder row is written from the change's own answer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "Core/operations/data_operation.h"
#include "google/query_service_operation.h"
#include "store/shadow/account_shadow.h"

class VKOFolder;

enum class folder_crud_type { create, delete_, update, get };

// Needs: `folder_crud`, `account_shadow`, and what the request needs
// (`gmail_label` for create, `folder_identifier` for delete and get, both
// for update). Produces the label Gmail answered (none for delete). The id
// "ALL MAIL" is no Gmail label: nothing is sent, no error. Fails with
// missing_folder_crud, missing_account, missing_folder, the request's error
// (the folder list is then not run), or the folder list's error.
class VKOCRUDFoldersConnOperation : public VKOBaseOperation {
  public:
    std::optional<nlohmann::json> gmail_label;
    std::optional<std::string> folder_identifier;
    std::optional<folder_crud_type> folder_crud;
    std::shared_ptr<VKOAccountShadow> account_shadow;

    void execute() override;
};

class VKOCreateFolderGmailOperation : public VKOQueryServiceConnGmailOperation {
  public:
    std::optional<nlohmann::json> gmail_label;
    platform::rest_query_ptr build_query() override;
};

// Gmail answers a delete without a body: it ends with no result.
class VKODeleteFolderGmailOperation : public VKOQueryServiceConnGmailOperation {
  public:
    std::optional<std::string> folder_identifier;
    platform::rest_query_ptr build_query() override;
    void query_completed(platform::rest_object_ptr object, std::exception_ptr error) override;
};

class VKOUpdateFolderGmailOperation : public VKOQueryServiceConnGmailOperation {
  public:
    std::optional<nlohmann::json> gmail_label;
    std::optional<std::string> folder_identifier;
    platform::rest_query_ptr build_query() override;
};

// users.labels.get: the label with its counters.
class VKOGetFolderGmailOperation : public VKOQueryServiceConnGmailOperation {
  public:
    std::optional<std::string> folder_identifier;
    platform::rest_query_ptr build_query() override;
};

// Needs: `folder`. Writes `folder_visiblex` into its folder_visible; sends
// nothing. Fails with missing_folder when the folder is gone.
class VKOChangeVisibilityFolderDataOperation : public VKODataOperation<std::monostate> {
  public:
    std::shared_ptr<VKOFolder> folder;
    std::int16_t folder_visiblex = 0;

    std::monostate data(platform::entity::transaction& tx) override;
};
