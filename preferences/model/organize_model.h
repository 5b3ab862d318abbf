// The Organize pane and its label table without widgets: the name a new
// label gets, what a rename, a colour or the show box sends, and the label
// operations, run one at a time on `op_queue` in the order asked. The pane
// never writes Gmail or the store itself; the table follows the store.
//
// Main thread, except the completions, which run where the operations end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Core/error/errors.h"
#include "platform/operation/operation_queue.h"
#include "store/query/fetch_clauses.h"

class VKOAccount;
class VKOFolder;
class VKOGmailLabelColor;

class VKOPrefOrganizeModel {
  public:
    using completion = std::function<void(std::optional<VKOError>)>;
    // The created label's id, when Gmail answered one.
    using created = std::function<void(std::optional<VKOError>, std::optional<std::string>)>;

    // The rows of the label table: every folder of the account but the
    // inbox, by type and then path.
    static VKOFetchClauses folder_list_clauses(const std::shared_ptr<VKOAccount>& account);
    // The first of "new label", "new label_1" … "new label_999" that no
    // folder of the account has as its path; none when all are taken.
    static std::optional<std::string> free_label_name(const VKOAccount& account);
    // Whether the typed name, trimmed of blanks and tabs, differs from the
    // folder's displayed name (only then is a rename sent, as typed).
    static bool rename_changes(const std::shared_ptr<VKOFolder>& folder, const std::string& typed);
    // The visibility the show box stores: 0 for a shown folder (1), else 1.
    static std::int16_t toggled_visibility(const VKOFolder& folder);
    // A label of the user's own: a rename or a colour goes to Gmail only
    // for one of these.
    static bool is_user_label(const VKOFolder& folder);
    // The label request of a colour: Gmail's label colours are background
    // colours, so the palette hex goes as the background with white text,
    // which stays readable on every palette colour. The update replaces the
    // whole label, so the request carries the label's name too: without it
    // Gmail refuses the change.
    static nlohmann::json color_request(const std::string& label_id, const std::string& name,
                                        const std::string& hex);

    // Creates a label with a free name; `done` is not called when there is
    // no account or no free name.
    bool add_label(const std::shared_ptr<VKOAccount>& account, created done);
    // Deletes the folder's Gmail label (after the user agreed).
    bool remove_label(const std::shared_ptr<VKOFolder>& folder, completion done);
    bool refresh_labels(const std::shared_ptr<VKOAccount>& account, completion done);
    // Only for a user label with an account.
    bool rename_label(const std::shared_ptr<VKOFolder>& folder, const std::string& name,
                      completion done);
    // Only for a user label with an account.
    bool change_label_color(const std::shared_ptr<VKOFolder>& folder,
                            const std::shared_ptr<VKOGmailLabelColor>& color, completion done);
    // A local setting: stored, nothing sent.
    void change_visibility(const std::shared_ptr<VKOFolder>& folder, std::int16_t value);

    platform::operation_queue op_queue{"organize_queue", 1};

  private:
    bool update_label(const std::shared_ptr<VKOFolder>& folder, nlohmann::json request,
                      completion done);
};
