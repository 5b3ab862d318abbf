// The road of a local draft to Gmail: the draft actions (find, get, update,
// delete) and the steps of a send, all run by the action engine.
//
// A draft action runs one chain on its own serial sub-queue: the draft's
// current ids and options read from the store, its MIME form (updates only),
// one Gmail drafts request, the after-step that stores Gmail's ids on the
// local draft and records the outcome, and a refresh of the Drafts folder.
// An update of a draft with no Gmail id creates the Gmail draft; a delete of
// a draft that never went online sends nothing. Every drafts request goes to
// the mailbox of the account that owns the draft, whatever its sender is now.
//
// Gmail may likewise have created a draft whose answer never arrived (the
// process was killed, the answer timed out). An upload that would create
// the Gmail draft while an earlier try of the draft may have done so (its
// row ran before, or another upload row of the draft was left unfinished or
// failed) first looks the draft up among Gmail's drafts by its Message-ID
// and updates the one it finds.
//
// Gmail may have carried out a send whose answer never arrived. A send that
// runs again therefore first looks for its Message-ID among the sent
// messages; found, nothing is uploaded or sent and the send is recorded done.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "actions/action_engine.h"
#include "google/query_service_operation.h"
#include "store/model/enums.h"

class VKOLocalMessageShadow;

// What the steps of one send share.
class VKOSendProgress {
  public:
    // Set by the look-up in Sent: Gmail already sent this draft.
    std::atomic<bool> found_in_sent{false};
};

// The query of a Message-ID among the account's sent messages, or none when
// the text is not a single msg-id token that a search can carry safely.
std::optional<std::string> sent_message_id_query(const std::string& rfc_message_id);
// The same for the account's drafts.
std::optional<std::string> draft_message_id_query(const std::string& rfc_message_id);

// Reads, when the chain starts, what the draft and its action row hold now:
// the Gmail draft id (an upload queued earlier may just have stored it), the
// Message-ID and the action's options. Fails with draft_error::missing_draft
// when the local draft is gone; a plain upload of a draft discarded meanwhile
// stops the chain instead, so that it sends nothing. Tells the request after
// it whether a create must look for the draft at Gmail first.
class VKODraftReloadDataOperation : public VKODataOperation<std::monostate> {
  public:
    std::shared_ptr<VKOActionShadow> action_shadow;
    std::shared_ptr<VKOLocalMessageShadow> draft;
    // Set by the step: the draft has no Gmail id, yet an earlier try may
    // have created it.
    bool look_up_first = false;
    std::monostate data(platform::entity::transaction& tx) override;
};

// One Gmail drafts request. Needs `draft`; the MIME bytes of an update come
// from `mime_data`, else from its first dependency. An update answered 404
// (the Gmail draft was deleted or sent elsewhere) forgets the stored id and
// creates the draft anew. A delete of a draft without Gmail id ends with no
// request, no result and no error. An update that `reloaded` asks to look
// up first lists the drafts of its Message-ID and updates the first found;
// none found, it creates; the look-up failing fails the request, since a
// create then could make a second draft.
class VKODraftCRUDGmailOperation : public VKOQueryServiceConnGmailOperation {
  public:
    std::shared_ptr<VKOLocalMessageShadow> draft;
    vko_action_type action_type = vko_action_type::update_draft;
    std::shared_ptr<const std::string> mime_data;
    std::shared_ptr<const VKODraftReloadDataOperation> reloaded;

    platform::rest_query_ptr build_query() override;
    void service_ready(const std::shared_ptr<VKOGoogleServiceFetcher>& pair) override;
    void query_completed(platform::rest_object_ptr object, std::exception_ptr error) override;

  private:
    bool wants_look_up() const;
    // Sends the request again from its start, now with what was learnt.
    void build_again();

    std::shared_ptr<VKOGoogleServiceFetcher> pair_;
    bool recreated_ = false;
    bool looking_up_ = false;
    bool looked_up_ = false;
};

// users.drafts.send of the draft's Gmail id, read when the request is built.
// Never repeated by the REST client: Gmail may have sent before an answer
// was lost. Sends nothing when the draft was found in Sent.
class VKOSendDraftGmailOperation : public VKOQueryServiceConnGmailOperation {
  public:
    std::shared_ptr<VKOLocalMessageShadow> draft;
    std::shared_ptr<VKOSendProgress> send_progress;

    VKOSendDraftGmailOperation();
    platform::rest_query_ptr build_query() override;
};

// Looks the draft's Message-ID up among the sent messages and marks the send
// progress when Gmail has it. Sends nothing for a Message-ID that is not one
// msg-id token.
class VKOFindSentDraftGmailOperation : public VKOQueryServiceConnGmailOperation {
  public:
    std::shared_ptr<VKOLocalMessageShadow> draft;
    std::shared_ptr<VKOSendProgress> send_progress;

    platform::rest_query_ptr build_query() override;
    void query_completed(platform::rest_object_ptr object, std::exception_ptr error) override;
};

// The after-step of a draft request: stores the Gmail ids on the local draft
// and removes it when the action asks for it. At the end of its chain it
// records the action's outcome (and, after a failure, refreshes the draft's
// row in its folder list and ends its editing when it was to be removed).
// Inside a send it only stores the ids: the send's own last step records the
// outcome, and a failed upload cancels it like any other step.
class VKOAfterDraftCRUDDataOperation : public VKOActionGenericCompleteDataOperation {
  public:
    explicit VKOAfterDraftCRUDDataOperation(bool end_of_chain = true);

    const bool my_end_of_chain;
    std::shared_ptr<VKOLocalMessageShadow> draft;
    vko_action_type action_type = vko_action_type::update_draft;

    void complete_action_shadow(const std::shared_ptr<VKOActionShadow>& shadow,
                                platform::entity::transaction& tx) override;
    std::shared_ptr<VKOActionResult> produce_action_result(
        const std::shared_ptr<VKOActionShadow>& shadow, bool canceled, const error_list& errors,
        platform::entity::transaction& tx) override;
};

// The action of the draft types find, get, update and delete; a send reuses
// it with `act_force_type` update and `end_of_chain` false. Its result is the
// after-step's.
class VKOActionDraftCRUDOperation : public VKOActionGenericOperation {
  public:
    std::optional<vko_action_type> act_force_type;
    bool end_of_chain = true;
    // Inside a send: nothing is uploaded once the draft was found in Sent.
    std::shared_ptr<VKOSendProgress> send_progress;

    void run_action_shadow(const std::shared_ptr<VKOActionShadow>& shadow) override;
};

// The last step of a send: remembers the sender under "pref_last_sender" and
// removes the local draft.
class VKOAfterSendDataOperation : public VKOActionGenericCompleteDataOperation {
  public:
    std::shared_ptr<VKOLocalMessageShadow> draft;

    void complete_action_shadow(const std::shared_ptr<VKOActionShadow>& shadow,
                                platform::entity::transaction& tx) override;
};

// A refresh of the account's folder of the type; its failure is its own.
std::shared_ptr<VKOBaseOperation> draft_folder_refresh(
    const std::shared_ptr<VKOLocalMessageShadow>& draft, folder_type type);
