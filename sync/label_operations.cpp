/*
 * Turns one label request into a chain of two operations: the Gmail call, then a fresh folder
 * list. The outer operation checks its own inputs and picks the call by `folder_crud`; each call
 * checks its label or id only when it builds its query. Changing visibility stands apart and only
 * writes a local row.
 */
#include "sync/label_operations.h"

#include "Core/error/errors.h"
#include "platform/google/gmail_queries.h"
#include "store/model/model.h"
#include "sync/folder_list_operations.h"
#include "sync/folder_unroll.h"
#include "sync/label_merge.h"

namespace {

// Returns a reference into the optional, so pass a member that outlives the use, not a temporary.
// A missing label fails with missing_folder too, just like a missing id.
template <class T>
const T& required(const std::optional<T>& value) {
    if (!value) throw VKOError(data_error::missing_folder);
    return *value;
}

}  // namespace

void VKOCRUDFoldersConnOperation::execute() {
    if (!folder_crud) throw VKOError(data_error::missing_folder_crud);
    if (!account_shadow) throw VKOError(data_error::missing_account);
    // An unset identifier compares unequal to the text, so a create without one goes on.
    if (folder_identifier == VKOLabelMerge::all_mail_label_id) {
        finish({}, nullptr);
        return;
    }
    std::shared_ptr<VKOQueryServiceConnGmailOperation> request;
    // A new folder_crud_type needs its own case, because `request` is dereferenced right after the
    // switch.
    switch (*folder_crud) {
        case folder_crud_type::create: {
            auto op = std::make_shared<VKOCreateFolderGmailOperation>();
            op->gmail_label = gmail_label;
            request = op;
            break;
        }
        case folder_crud_type::delete_: {
            auto op = std::make_shared<VKODeleteFolderGmailOperation>();
            op->folder_identifier = folder_identifier;
            request = op;
            break;
        }
        case folder_crud_type::update: {
            auto op = std::make_shared<VKOUpdateFolderGmailOperation>();
            op->gmail_label = gmail_label;
            op->folder_identifier = folder_identifier;
            request = op;
            break;
        }
        case folder_crud_type::get: {
            auto op = std::make_shared<VKOGetFolderGmailOperation>();
            op->folder_identifier = folder_identifier;
            request = op;
            break;
        }
    }
    request->account_shadow = account_shadow;
    auto list = std::make_shared<VKOListFoldersConnOperation>();
    list->account_shadow = account_shadow;
    list->calculate_counters = false;
    // The request must come first: a list fetched before the change would not show it. A get is
    // followed by the list as well.
    run_children({request, list}, chain_mode::op_first);
}

platform::rest_query_ptr VKOCreateFolderGmailOperation::build_query() {
    return std::make_shared<platform::gmail_labels_create_query>(required(gmail_label));
}

platform::rest_query_ptr VKODeleteFolderGmailOperation::build_query() {
    return std::make_shared<platform::gmail_labels_delete_query>(required(folder_identifier));
}

// Drops the answer object and passes the error on as it is; a null error means success.
void VKODeleteFolderGmailOperation::query_completed(platform::rest_object_ptr,
                                                    std::exception_ptr error) {
    finish({}, error);
}

platform::rest_query_ptr VKOUpdateFolderGmailOperation::build_query() {
    const auto& label = required(gmail_label);
    return std::make_shared<platform::gmail_labels_update_query>(required(folder_identifier),
                                                                 label);
}

platform::rest_query_ptr VKOGetFolderGmailOperation::build_query() {
    return std::make_shared<platform::gmail_labels_get_query>(required(folder_identifier));
}

std::monostate VKOChangeVisibilityFolderDataOperation::data(platform::entity::transaction& tx) {
    // Finds the row anew in this transaction, so the write goes to that row and not through
    // `folder`. It is null when the folder is gone.
    auto row = existing_in(tx, folder);
    if (!row) throw VKOError(data_error::missing_folder);
    row->set_folder_visible(folder_visiblex);
    return {};
}
