/*
 * Turns what the user does to a label into an operation on `op_queue`, and answers the small
 * questions the pane asks first, such as which name is free or whether a rename changes anything.
 * The Gmail methods check their arguments, fill an operation, set its completion block and only
 * then queue it. Renames and colours meet in `update_label`; creating, deleting and listing build
 * their own operations. A false return means that nothing was queued and `done` will not run; true
 * means only that the operation was queued, and an error reaches `done` later.
 */
#include "preferences/model/organize_model.h"

#include "Core/logging/log.h"
#include "google/account_utility.h"
#include "google/gmail_palette.h"
#include "platform/foundation/localization.h"
#include "platform/google/rest_query.h"
#include "store/model/model.h"
#include "sync/folder_list_operations.h"
#include "sync/folder_utility.h"
#include "sync/label_operations.h"

namespace {

constexpr std::int16_t user_label_type = 2000;

// Cuts blanks and tabs from both ends and keeps those inside; other white space, such as a line
// break, stays.
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    // Text that is empty or all blanks and tabs has nothing to keep. Without this return, substr
    // would get npos as its start and throw std::out_of_range.
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    // Both positions are inclusive, hence the + 1: for "  ab " first is 2, last is 3 and the
    // length is 2.
    return text.substr(first, last - first + 1);
}

// Adapts a `completion`, which takes only an error, to the block that an operation calls with
// itself. The block owns `done`, which may be empty; a null operation is reported as no error.
VKOBaseOperation::block reporting(VKOPrefOrganizeModel::completion done) {
    return [done](const std::shared_ptr<VKOBaseOperation>& finished) {
        if (done) done(finished ? finished->error() : std::nullopt);
    };
}

}  // namespace

VKOFetchClauses VKOPrefOrganizeModel::folder_list_clauses(
    const std::shared_ptr<VKOAccount>& account) {
    return VKOFolderQueryUtility::folder_clauses(account, 1);
}

std::optional<std::string> VKOPrefOrganizeModel::free_label_name(const VKOAccount& account) {
    const std::string base = platform::localized("new label");
    if (!VKOAccountUtility::folder_with_path(account, base)) return base;
    // Looks up at most 1000 names, the plain one included. With "new label" and "new label_1"
    // taken, the second pass returns "new label_2".
    for (int n = 1; n <= 999; ++n) {
        auto candidate = base + "_" + std::to_string(n);
        if (!VKOAccountUtility::folder_with_path(account, candidate)) return candidate;
    }
    return std::nullopt;
}

bool VKOPrefOrganizeModel::rename_changes(const std::shared_ptr<VKOFolder>& folder,
                                          const std::string& typed) {
    // Only the typed text is trimmed: for a folder shown as "Work", typing "Work " is no change,
    // while "work" is one, since case counts.
    return folder && trimmed(typed) != VKOFolderUtility::display_name(folder);
}

std::int16_t VKOPrefOrganizeModel::toggled_visibility(const VKOFolder& folder) {
    // Only works out the value; `change_visibility` is what stores it.
    return folder.folder_visible() == 1 ? 0 : 1;
}

// `rename_label` and `change_label_color` refuse a folder for which this is false. `remove_label`
// sends the deletion all the same and uses the answer only to word the error.
bool VKOPrefOrganizeModel::is_user_label(const VKOFolder& folder) {
    // Gmail's own labels outside the known folder types (CHAT) are its
    // system folders too: Gmail refuses to rename or colour them.
    return folder.folderType() == user_label_type && folder.gmailOwner() != "system";
}

nlohmann::json VKOPrefOrganizeModel::color_request(const std::string& label_id,
                                                   const std::string& name,
                                                   const std::string& hex) {
    // Each inner list is a pair that starts with a string, so nlohmann::json builds objects here
    // and not arrays. `hex` goes in unchanged.
    return {{"id", label_id},
            {"name", name},
            {"color", {{"textColor", "#ffffff"}, {"backgroundColor", hex}}}};
}

bool VKOPrefOrganizeModel::add_label(const std::shared_ptr<VKOAccount>& account, created done) {
    if (!account) return false;
    auto name = free_label_name(*account);
    if (!name) return false;
    auto op = std::make_shared<VKOCRUDFoldersConnOperation>();
    op->account_shadow = std::make_shared<VKOAccountShadow>(account);
    op->gmail_label = nlohmann::json{{"name", *name}};
    op->folder_crud = folder_crud_type::create;
    // Captures `done` but not `this`, so the block does not need the model to be alive when the
    // operation ends.
    op->set_complete_block([done](const std::shared_ptr<VKOBaseOperation>& finished) {
        if (!done) return;
        auto error = finished ? finished->error() : std::nullopt;
        std::optional<std::string> id;
        // Each check guards the next: a missing result becomes null through value_or, and an "id"
        // that is absent or no string leaves `id` empty instead of making get throw. `done` can
        // therefore receive neither an error nor an id.
        if (!error && finished) {
            auto label = finished->result_as<platform::rest_object_ptr>().value_or(nullptr);
            if (label && label->json().contains("id") && label->json()["id"].is_string())
                id = label->json()["id"].get<std::string>();
        }
        done(error, id);
    });
    op_queue.add_operation(op);
    return true;
}

bool VKOPrefOrganizeModel::remove_label(const std::shared_ptr<VKOFolder>& folder, completion done) {
    if (!folder || !folder->account()) return false;
    auto op = std::make_shared<VKOCRUDFoldersConnOperation>();
    op->account_shadow = std::make_shared<VKOAccountShadow>(folder->account());
    op->folder_crud = folder_crud_type::delete_;
    op->folder_identifier = folder->gmailLabelId();
    // The user reads why in a sentence; the server's answer, with its
    // address, goes to the log only.
    const auto name = VKOFolderUtility::display_name(folder);
    // Worked out before the operation is queued and captured by value, like `name`, so the block
    // never reads the folder whose label is being deleted.
    const bool system = !is_user_label(*folder);
    op->set_complete_block([done, name, system](const std::shared_ptr<VKOBaseOperation>& finished) {
        auto error = finished ? finished->error() : std::nullopt;
        if (error) {
            log_error("remove_label " + name + " " + error->localized_description());
            const auto sentence =
                system
                    ? platform::localized("The label \u201c") + name +
                          platform::localized(
                              "\u201d cannot be deleted: it is one of Gmail's own labels.")
                    : platform::localized("Gmail did not delete the label \u201c") + name +
                          platform::localized("\u201d. Try again later; the log has the details.");
            // Domain and code are kept, so a caller can still tell errors apart by them. The log
            // call has to come first, because the server's description is gone after this
            // assignment.
            error = VKOError(error->domain(), error->code(), sentence);
        }
        if (done) done(error);
    });
    op_queue.add_operation(op);
    return true;
}

// `done` hears only whether the listing failed; the labels are not handed to it.
bool VKOPrefOrganizeModel::refresh_labels(const std::shared_ptr<VKOAccount>& account,
                                          completion done) {
    if (!account) return false;
    auto op = std::make_shared<VKOListFoldersConnOperation>();
    op->account_shadow = std::make_shared<VKOAccountShadow>(account);
    op->set_complete_block(reporting(std::move(done)));
    op_queue.add_operation(op);
    return true;
}

bool VKOPrefOrganizeModel::rename_label(const std::shared_ptr<VKOFolder>& folder,
                                        const std::string& name, completion done) {
    if (!folder || !is_user_label(*folder)) return false;
    nlohmann::json request{{"id", folder->gmailLabelId().value_or("")}, {"name", name}};
    // The update replaces the whole label at Gmail: sent without its colours,
    // the renamed label would lose them. Gmail sets colours only in pairs.
    const auto text = folder->folder_color().value_or("");
    const auto background = folder->folder_bg_color().value_or("");
    // With only one of the two colours stored, the request carries just the id and the name.
    if (!text.empty() && !background.empty())
        request["color"] = {{"textColor", text}, {"backgroundColor", background}};
    return update_label(folder, std::move(request), std::move(done));
}

// The folder's path goes along as the name, because the update writes the name too: any other text
// here would rename the label while colouring it.
bool VKOPrefOrganizeModel::change_label_color(const std::shared_ptr<VKOFolder>& folder,
                                              const std::shared_ptr<VKOGmailLabelColor>& color,
                                              completion done) {
    if (!folder || !color || !is_user_label(*folder)) return false;
    return update_label(
        folder,
        color_request(folder->gmailLabelId().value_or(""), folder->path().value_or(""), color->hex),
        std::move(done));
}

// The shared last step of a rename and a colour change. `folder` must not be null: both callers
// check that, and it is dereferenced here at once.
bool VKOPrefOrganizeModel::update_label(const std::shared_ptr<VKOFolder>& folder,
                                        nlohmann::json request, completion done) {
    if (!folder->account()) return false;
    auto op = std::make_shared<VKOCRUDFoldersConnOperation>();
    op->account_shadow = std::make_shared<VKOAccountShadow>(folder->account());
    op->gmail_label = std::move(request);
    op->folder_crud = folder_crud_type::update;
    op->folder_identifier = folder->gmailLabelId();
    op->set_complete_block(reporting(std::move(done)));
    op_queue.add_operation(op);
    return true;
}

// Shares the queue with the Gmail operations, so it waits for those asked earlier. There is no
// completion, and `value` is passed on unchecked; `toggled_visibility` yields a fitting 0 or 1.
void VKOPrefOrganizeModel::change_visibility(const std::shared_ptr<VKOFolder>& folder,
                                             std::int16_t value) {
    if (!folder) return;
    auto op = std::make_shared<VKOChangeVisibilityFolderDataOperation>();
    op->folder = folder;
    op->folder_visiblex = value;
    op_queue.add_operation(op);
}
