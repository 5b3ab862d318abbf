/*
 * Builds the description of the mail store: its entities, their parents, attributes and
 * relationships, what a delete takes along and which column groups are indexed together. A private
 * builder adds one entity per block, calls finish() after the last and returns the model;
 * kova_model_ptr() runs it on first use and keeps the result as const, and kova_model() gives a
 * reference to that same object. Entities, parents and inverses refer to each other by text, so
 * the compiler catches no misspelt name. A change to a property here has to be matched in its
 * entity class and, for a relationship, in the inverse at the other end.
 */
#include "store/model/model.h"

#include <memory>

using namespace platform::entity;

namespace {
// Each description is filled by position: name, parent, number, attributes, relationships,
// factory. A relationship gives its name, the target entity, the inverse on that target, whether
// it is to-many, and optionally a delete rule. The two ends have to mirror each other:
// VKOAccount.folders names the inverse account and is to-many, VKOFolder.account names the inverse
// folders and is to-one. The braces around each block let every entity use its own local d.
std::shared_ptr<model> build_kova_model() {
    auto m = std::make_shared<model>("Kova", kova_model_version);
    {
        // The root of the inheritance tree, hence the empty parent name. Its three attributes
        // reach every other entity through the parent chain, so they are not listed again below.
        entity_description d{"VKOBase",
                             "",
                             1,
                             {{"zguid", attribute_type::string, true},
                              {"createDate", attribute_type::date},
                              {"updateDate", attribute_type::date}},
                             {},
                             {}};
        // No object is ever made of the bare base, which is why the factory slot above is left
        // empty. The entities that follow all give a factory.
        d.abstract = true;
        // The description is moved into the model, so d must not be used after this call. Flags
        // and compound indexes have to be set before it, as the later blocks do.
        m->add(std::move(d));
    }
    {
        // Deleting an account cascades to its folders, threads, messages, aliases, signatures and
        // actions, and from there to their own cascades, such as the attachments of each message.
        // localMessages has no cascade: it links drafts by their sender, while a draft that also
        // belongs to the account through the inherited account relationship goes with messages.
        entity_description d{
            "VKOAccount",
            "VKOBase",
            2,
            {{"mail", attribute_type::string, true},
             {"name", attribute_type::string},
             {"desc", attribute_type::string},
             {"order", attribute_type::int16},
             {"accountType", attribute_type::int16},
             {"accountState", attribute_type::int16},
             {"alias", attribute_type::int16},
             {"pushState", attribute_type::int16},
             {"newsletterState", attribute_type::int16},
             {"gmailHistoryId", attribute_type::uint64},
             {"lastUpdate", attribute_type::date},
             {"gmailWatchExpirationDate", attribute_type::date},
             {"imageData", attribute_type::data},
             {"userId", attribute_type::string},
             {"tokenAccess", attribute_type::string},
             {"tokenExpirationDate", attribute_type::date},
             {"tokenRefresh", attribute_type::string},
             {"tokenData", attribute_type::data},
             {"useSignature", attribute_type::int16},
             {"signInRefused", attribute_type::int16}},
            {{"folders", "VKOFolder", "account", true, delete_rule::cascade},
             {"threads", "VKOThread", "account", true, delete_rule::cascade},
             {"messages", "VKOMessage", "account", true, delete_rule::cascade},
             {"localMessages", "VKOLocalMessage", "sender", true},
             {"aliases", "VKOAlias", "account", true, delete_rule::cascade},
             {"signatures", "VKOSignature", "account", true, delete_rule::cascade},
             {"actions", "VKOAction", "action_account", true, delete_rule::cascade}},
            [] { return std::make_shared<VKOAccount>(); }};
        m->add(std::move(d));
    }
    {
        // An alias is itself a kind of account: it inherits mail, name and the rest, including the
        // account's relationships, and adds the link to the account that owns it. Code that walks
        // VKOAccount objects may therefore meet aliases too, depending on whether it asks for
        // subentities.
        entity_description d{
            "VKOAlias",
            "VKOAccount",
            3,
            {{"is_default", attribute_type::int16}, {"is_primary", attribute_type::int16}},
            {{"account", "VKOAccount", "aliases", false}},
            [] { return std::make_shared<VKOAlias>(); }};
        m->add(std::move(d));
    }
    {
        // Links to messages, threads and actions carry no cascade, so deleting a folder does not
        // take the mail in it along. Only sort_threads cascades, because those rows describe a
        // thread's place in this one folder and mean nothing without it. An action can refer to a
        // folder in three separate roles, and each role needs its own inverse here.
        entity_description d{
            "VKOFolder",
            "VKOBase",
            4,
            {{"path", attribute_type::string},
             {"name", attribute_type::string},
             {"folderType", attribute_type::int16},
             {"gmailLabelId", attribute_type::string, true},
             {"gmailLabelListVisibility", attribute_type::string},
             {"gmailMessageListVisibility", attribute_type::string},
             {"gmailOwner", attribute_type::string},
             {"folder_color", attribute_type::string},
             {"folder_bg_color", attribute_type::string},
             {"folder_visible", attribute_type::int16},
             {"folder_cleaning", attribute_type::int16},
             {"gmailMessagesTotal", attribute_type::int64},
             {"gmailMessagesUnread", attribute_type::int64},
             {"gmailThreadsTotal", attribute_type::int64},
             {"gmailThreadsUnread", attribute_type::int64},
             {"gmailHistoryId", attribute_type::uint64},
             {"lastUpdate", attribute_type::date},
             {"max_message_date", attribute_type::date},
             {"min_message_date", attribute_type::date}},
            {{"account", "VKOAccount", "folders", false},
             {"messages", "VKOMessage", "folders", true},
             {"threads", "VKOThread", "folders", true},
             {"sort_threads", "VKOThreadSort", "folder", true, delete_rule::cascade},
             {"current_folder_actions", "VKOAction", "action_current_folder", true},
             {"folder_add_actions", "VKOAction", "action_folders_add", true},
             {"folder_remove_actions", "VKOAction", "action_folders_remove", true}},
            [] { return std::make_shared<VKOFolder>(); }};
        // Gmail's system labels, such as INBOX, have the same id in every account, so a label id
        // identifies a folder only together with its account. The first column is a to-one
        // relationship, the second an attribute.
        d.compound_indexes = {{"account", "gmailLabelId"}};
        m->add(std::move(d));
    }
    {
        // Deleting a thread removes its sort rows but does not cascade to its messages; those are
        // owned by the account. actions and settled_actions are two independent links to
        // VKOAction, paired with action_threads and action_settled_threads, so a thread can be in
        // one set, in both or in neither for the same action.
        entity_description d{
            "VKOThread",
            "VKOBase",
            5,
            {{"gmailThreadId", attribute_type::string, true},
             {"threadId", attribute_type::uint64, true},
             {"date", attribute_type::date},
             {"internal_date", attribute_type::date},
             {"is_thread_spam", attribute_type::int16},
             {"is_thread_trash", attribute_type::int16},
             {"all_is_local_draft", attribute_type::int16},
             {"has_local_draft", attribute_type::int16},
             {"search_index", attribute_type::int64},
             {"search_online", attribute_type::int64},
             {"last_change_date", attribute_type::date},
             {"temp", attribute_type::int16},
             {"keep", attribute_type::int16},
             {"keep_date", attribute_type::date}},
            {{"account", "VKOAccount", "threads", false},
             {"messages", "VKOMessage", "thread", true},
             {"folders", "VKOFolder", "threads", true},
             {"sort_threads", "VKOThreadSort", "thread", true, delete_rule::cascade},
             {"actions", "VKOAction", "action_threads", true},
             {"settled_actions", "VKOAction", "action_settled_threads", true}},
            [] { return std::make_shared<VKOThread>(); }};
        // Look-ups by account and Gmail id: the account column alone matches
        // a whole mailbox, so SQLite must not pick it.
        d.compound_indexes = {{"account", "gmailThreadId"}};
        m->add(std::move(d));
    }
    {
        // One row places one thread in one folder, with the dates to sort by, so the same thread
        // can have different dates in different folders: a thread in three folders can have three
        // rows. Both thread and folder cascade to these rows, so the row goes when either end is
        // deleted. message and inverse_message both point at VKOMessage and need separate inverses
        // there, since an inverse pairs with exactly one relationship.
        entity_description d{
            "VKOThreadSort",
            "VKOBase",
            6,
            {{"date", attribute_type::date},
             {"internal_date", attribute_type::date},
             {"day", attribute_type::int32},
             {"inverse_date", attribute_type::date},
             {"inverse_internal_date", attribute_type::date},
             {"inverse_day", attribute_type::int32},
             {"action_removed", attribute_type::int16},
             {"trigger_date", attribute_type::date}},
            {{"thread", "VKOThread", "sort_threads", false},
             {"folder", "VKOFolder", "sort_threads", false},
             {"message", "VKOMessage", "sort_message_threads", false},
             {"inverse_message", "VKOMessage", "inverse_sort_message_threads", false}},
            [] { return std::make_shared<VKOThreadSort>(); }};
        // With the folder fixed, the index already yields its rows in date order, forwards or
        // backwards, so a folder can be listed by date without sorting it first. Swapping the
        // columns would lose this. The other date columns are not covered.
        d.compound_indexes = {{"folder", "date"}};
        m->add(std::move(d));
    }
    {
        // gmailThreadId and threadId repeat attributes of VKOThread with the same types, so a
        // message can carry its thread's ids even while its thread link is empty; a type changed
        // on one entity has to change on the other. Only attachments cascades: addresses, message
        // ids and folders can be shared with other messages and must outlive this one. Despite its
        // plural name, localMessages is to-one, matching replyMessage on VKOLocalMessage.
        entity_description d{
            "VKOMessage",
            "VKOBase",
            7,
            {{"gmailMessageId", attribute_type::string, true},
             {"gmailId", attribute_type::uint64, true},
             {"gmailThreadId", attribute_type::string},
             {"threadId", attribute_type::uint64},
             {"historyId", attribute_type::uint64},
             {"messageType", attribute_type::int16},
             {"subject", attribute_type::string},
             {"snippet", attribute_type::string},
             {"text", attribute_type::string},
             {"html", attribute_type::string},
             {"date", attribute_type::date},
             {"internal_date", attribute_type::date},
             {"size", attribute_type::int64},
             {"unread", attribute_type::int16},
             {"starred", attribute_type::int16},
             {"flagged", attribute_type::int16},
             {"spam", attribute_type::int16},
             {"trash", attribute_type::int16},
             {"sent", attribute_type::int16},
             {"opened", attribute_type::int16},
             {"local_draft", attribute_type::int16},
             {"local_editing_draft", attribute_type::int16},
             {"local_deleted_draft", attribute_type::int16},
             {"temp", attribute_type::int16},
             {"iconFetched", attribute_type::int16},
             {"attachmentCount", attribute_type::int16},
             {"attachmentInternalCount", attribute_type::int16},
             {"attachmentExternalCount", attribute_type::int16},
             {"attachmentDownloadedCount", attribute_type::int16},
             {"referencesText", attribute_type::string}},
            {{"account", "VKOAccount", "messages", false},
             {"thread", "VKOThread", "messages", false},
             {"folders", "VKOFolder", "messages", true},
             {"from", "VKOAddress", "messageFrom", false},
             {"to", "VKOAddress", "messageTo", true},
             {"cc", "VKOAddress", "messageCc", true},
             {"bcc", "VKOAddress", "messageBcc", true},
             {"replyTo", "VKOAddress", "messageReplyTo", true},
             {"messageId", "VKOMessageId", "messages", false},
             {"inReplyTo", "VKOMessageId", "inReplyToMessages", true},
             {"references", "VKOMessageId", "referencesMessages", true},
             {"attachments", "VKOAttachment", "message", true, delete_rule::cascade},
             {"sort_message_threads", "VKOThreadSort", "message", true},
             {"inverse_sort_message_threads", "VKOThreadSort", "inverse_message", true},
             {"localMessages", "VKOLocalMessage", "replyMessage", false},
             {"search_suggestion", "VKOSearchSuggestion", "message", false},
             {"actions", "VKOAction", "action_messages", true},
             {"settled_actions", "VKOAction", "action_settled_messages", true}},
            [] { return std::make_shared<VKOMessage>(); }};
        // Serves the look-up of one message within one account. Like the thread index above, it
        // narrows by both columns at once instead of going through all messages of the account.
        d.compound_indexes = {{"account", "gmailMessageId"}};
        m->add(std::move(d));
    }
    {
        // A draft is a full message plus the composer's state, so everything declared for
        // VKOMessage applies to it. The composer values are raw enumeration numbers with different
        // fallbacks: 0 in composerType is outside the enumeration and reads as new_, while 0 in
        // composerStyle is the valid plain and only a value such as 3 falls back to html.
        // composer_status has no such reader; composer_status_from_raw gives no value for 0, and
        // the caller has to handle that.
        entity_description d{"VKOLocalMessage",
                             "VKOMessage",
                             8,
                             {{"composerType", attribute_type::int16},
                              {"composerStyle", attribute_type::int16},
                              {"composerStatus", attribute_type::int16},
                              {"draft_gmailMessageId", attribute_type::string},
                              {"draft_is_online", attribute_type::int16},
                              {"sendAndArchive", attribute_type::int16}},
                             {{"sender", "VKOAccount", "localMessages", false},
                              {"replyMessage", "VKOMessage", "localMessages", false},
                              {"signature", "VKOSignature", "draft", false},
                              {"actions_draft", "VKOAction", "draft", true}},
                             [] { return std::make_shared<VKOLocalMessage>(); }};
        m->add(std::move(d));
    }
    {
        // Adds no property of its own; the separate entity and class are what tell a temporary
        // message from an ordinary one. A property added to VKOMessage appears here as well.
        entity_description d{"VKOTempMessage",
                             "VKOMessage",
                             9,
                             {},
                             {},
                             [] { return std::make_shared<VKOTempMessage>(); }};
        m->add(std::move(d));
    }
    {
        // One row stands for one Message-ID text, reached from three sides: messages that bear the
        // id, that reply to it and that list it among their references. A reply can name a mail
        // the store does not hold, so messages may be empty while the other two are filled.
        // messages is to-many because the same mail can be present more than once, for example in
        // two accounts.
        entity_description d{"VKOMessageId",
                             "VKOBase",
                             10,
                             {{"messageId", attribute_type::string, true}},
                             {{"messages", "VKOMessage", "messageId", true},
                              {"inReplyToMessages", "VKOMessage", "inReplyTo", true},
                              {"referencesMessages", "VKOMessage", "references", true}},
                             [] { return std::make_shared<VKOMessageId>(); }};
        m->add(std::move(d));
    }
    {
        // An address can be shared by many messages, so all five links are to-many on this side,
        // although a message has a single from. None of them cascades: deleting an address leaves
        // its messages, and deleting a message leaves the address. Each header role has its own
        // inverse, which keeps a mail's to and cc apart even when both name the same address.
        entity_description d{"VKOAddress",
                             "VKOBase",
                             11,
                             {{"mail", attribute_type::string},
                              {"fullName", attribute_type::string},
                              {"firstName", attribute_type::string},
                              {"lastName", attribute_type::string},
                              {"uniqueAddressId", attribute_type::string, true},
                              {"addressType", attribute_type::int16}},
                             {{"messageFrom", "VKOMessage", "from", true},
                              {"messageTo", "VKOMessage", "to", true},
                              {"messageCc", "VKOMessage", "cc", true},
                              {"messageBcc", "VKOMessage", "bcc", true},
                              {"messageReplyTo", "VKOMessage", "replyTo", true}},
                             [] { return std::make_shared<VKOAddress>(); }};
        m->add(std::move(d));
    }
    {
        // Owned by its message, whose attachments relationship cascades to it and to its
        // subentities. The link to actions has no cascade, so an action that worked on an
        // attachment is not deleted along with it.
        entity_description d{"VKOAttachment",
                             "VKOBase",
                             12,
                             {{"name", attribute_type::string},
                              {"size", attribute_type::int64},
                              {"content_type", attribute_type::string},
                              {"content_disposition", attribute_type::string},
                              {"content_transfer_encoding", attribute_type::string},
                              {"contentId", attribute_type::string},
                              {"gmailAttachmentId", attribute_type::string},
                              {"uti", attribute_type::string},
                              {"mime", attribute_type::int16},
                              {"is_image", attribute_type::int16},
                              {"image_w", attribute_type::int32},
                              {"image_h", attribute_type::int32},
                              {"is_pdf", attribute_type::int16},
                              {"is_calendar", attribute_type::int16},
                              {"event_invite", attribute_type::int16},
                              {"external", attribute_type::int16},
                              {"downloaded", attribute_type::int16},
                              {"is_local", attribute_type::int16},
                              {"is_signature", attribute_type::int16},
                              {"is_temp", attribute_type::int16},
                              {"date", attribute_type::date}},
                             {{"message", "VKOMessage", "attachments", false},
                              {"actions", "VKOAction", "action_attachment", true}},
                             [] { return std::make_shared<VKOAttachment>(); }};
        m->add(std::move(d));
    }
    {
        // Has no properties of its own, but serves as the parent of VKOSignatureAttachment below,
        // so an addition here reaches that entity too, though not VKOTempAttachment.
        entity_description d{"VKOLocalAttachment", "VKOAttachment", 13, {}, {}, [] {
                                 return std::make_shared<VKOLocalAttachment>();
                             }};
        m->add(std::move(d));
    }
    {
        // Three levels below the base: VKOAttachment, VKOLocalAttachment, then this. It keeps the
        // inherited message link and adds one to a signature, so it can belong to a signature
        // without being part of any message.
        entity_description d{"VKOSignatureAttachment",
                             "VKOLocalAttachment",
                             14,
                             {},
                             {{"signature", "VKOSignature", "signature_attachments", false}},
                             [] { return std::make_shared<VKOSignatureAttachment>(); }};
        m->add(std::move(d));
    }
    {
        // Derives from VKOAttachment directly, not from VKOLocalAttachment, so a query for local
        // attachments does not cover these.
        entity_description d{"VKOTempAttachment", "VKOAttachment", 15, {}, {}, [] {
                                 return std::make_shared<VKOTempAttachment>();
                             }};
        m->add(std::move(d));
    }
    {
        // Belongs to one account and goes with it. It owns its attachments through the cascade,
        // while the draft link is to-one on both sides and deleting the signature does not cascade
        // to the draft.
        entity_description d{"VKOSignature",
                             "VKOBase",
                             16,
                             {{"signHtml", attribute_type::string},
                              {"signText", attribute_type::string},
                              {"signGmail", attribute_type::int16},
                              {"signDefault", attribute_type::int16},
                              {"signIdentifier", attribute_type::string},
                              {"date", attribute_type::date}},
                             {{"account", "VKOAccount", "signatures", false},
                              {"draft", "VKOLocalMessage", "signature", false},
                              {"signature_attachments", "VKOSignatureAttachment", "signature", true,
                               delete_rule::cascade}},
                             [] { return std::make_shared<VKOSignature>(); }};
        m->add(std::move(d));
    }
    {
        // action_type is kept as text, unlike the other enumerated values: archive is stored as
        // "action_archive", and stored_action_type reads an absent or unknown text as none.
        // Renaming a case therefore affects stored rows. Sub-actions cascade from their parent,
        // down to any depth, since a sub-action can have its own. Undo and redo are one-to-one
        // pairs between actions, each with an original_ inverse and no cascade, so deleting an
        // action does not take its undo or redo along.
        entity_description d{
            "VKOAction",
            "VKOBase",
            17,
            {{"action_type", attribute_type::string},
             {"date", attribute_type::date},
             {"action_group", attribute_type::int16},
             {"action_account_group", attribute_type::int16},
             {"action_has_parent", attribute_type::int16},
             {"action_run_state", attribute_type::int16},
             {"action_retry", attribute_type::int16},
             {"action_is_retryable", attribute_type::int16},
             {"action_no_run", attribute_type::int16},
             {"action_error", attribute_type::string},
             {"action_is_undoable", attribute_type::int16},
             {"action_is_redoable", attribute_type::int16},
             {"action_is_undo", attribute_type::int16},
             {"action_is_redo", attribute_type::int16},
             {"action_temp_remove_folder", attribute_type::int16},
             {"action_needs_update_before_running", attribute_type::int16},
             {"draft_include_attachments", attribute_type::int16},
             {"draft_delete_local", attribute_type::int16},
             {"draft_send_archive", attribute_type::int16},
             {"attachment_calendar_action", attribute_type::int16},
             {"attachment_calendar_event_uid", attribute_type::string},
             {"attachment_calendar_id", attribute_type::string}},
            {{"action_account", "VKOAccount", "actions", false},
             {"action_threads", "VKOThread", "actions", true},
             {"action_messages", "VKOMessage", "actions", true},
             {"action_settled_threads", "VKOThread", "settled_actions", true},
             {"action_settled_messages", "VKOMessage", "settled_actions", true},
             {"action_current_folder", "VKOFolder", "current_folder_actions", false},
             {"action_folders_add", "VKOFolder", "folder_add_actions", true},
             {"action_folders_remove", "VKOFolder", "folder_remove_actions", true},
             {"action_attachment", "VKOAttachment", "actions", false},
             {"draft", "VKOLocalMessage", "actions_draft", false},
             {"parent_action", "VKOAction", "sub_actions", false},
             {"sub_actions", "VKOAction", "parent_action", true, delete_rule::cascade},
             {"undo_action", "VKOAction", "original_undo_action", false},
             {"original_undo_action", "VKOAction", "undo_action", false},
             {"redo_action", "VKOAction", "original_redo_action", false},
             {"original_redo_action", "VKOAction", "redo_action", false}},
            [] { return std::make_shared<VKOAction>(); }};
        m->add(std::move(d));
    }
    {
        // contacts links a contact to other contacts and names no inverse, the only relationship
        // here that does so: from a listed contact there is no way back to the one that lists it.
        // group is also the only boolean attribute in the model; other flags are int16.
        entity_description d{"VKOContact",
                             "VKOBase",
                             18,
                             {{"mail", attribute_type::string, true},
                              {"fullName", attribute_type::string},
                              {"firstName", attribute_type::string},
                              {"lastName", attribute_type::string},
                              {"identifier", attribute_type::string},
                              {"provider", attribute_type::string},
                              {"uniqueContactId", attribute_type::string, true},
                              {"photoLink", attribute_type::string},
                              {"addressType", attribute_type::int16},
                              {"rank", attribute_type::int32},
                              {"group", attribute_type::boolean}},
                             {{"contacts", "VKOContact", "", true}},
                             [] { return std::make_shared<VKOContact>(); }};
        // The recipient search folds every mail and name it ranks: read from
        // this index in rank order, it neither visits the rows nor sorts them
        // all, only those of equal rank.
        d.compound_indexes = {{"rank", "mail", "fullName"}};
        m->add(std::move(d));
    }
    {
        // Stands alone, with no link to VKOAddress or VKOContact. Deleting an address or a contact
        // therefore leaves its icon state, and the match between them is made by the mail text.
        entity_description d{"VKOIcon",
                             "VKOBase",
                             19,
                             {{"mail", attribute_type::string, true},
                              {"fetched", attribute_type::int16},
                              {"contact", attribute_type::int16},
                              {"gravatar", attribute_type::int16},
                              {"gmail", attribute_type::int16},
                              {"storage", attribute_type::int16},
                              {"version", attribute_type::int16}},
                             {},
                             [] { return std::make_shared<VKOIcon>(); }};
        m->add(std::move(d));
    }
    {
        // Has no link to an account, so deleting an account does not cascade to the tokens.
        entity_description d{"VKOApnToken",
                             "VKOBase",
                             20,
                             {{"token", attribute_type::string},
                              {"environment", attribute_type::string},
                              {"date", attribute_type::date}},
                             {},
                             [] { return std::make_shared<VKOApnToken>(); }};
        m->add(std::move(d));
    }
    {
        // Keeps the search text itself, not its results, so it needs no link to the messages it
        // finds.
        entity_description d{"VKOSavedSearch",
                             "VKOBase",
                             21,
                             {{"search", attribute_type::string}, {"date", attribute_type::date}},
                             {},
                             [] { return std::make_shared<VKOSavedSearch>(); }};
        m->add(std::move(d));
    }
    {
        // The link to a message is to-one on both sides and may be empty, in which case the
        // suggestion rests on its title alone. There is no cascade either way.
        entity_description d{"VKOSearchSuggestion",
                             "VKOBase",
                             22,
                             {{"title", attribute_type::string},
                              {"suggestion_type", attribute_type::int16},
                              {"search_index", attribute_type::int64},
                              {"date", attribute_type::date}},
                             {{"message", "VKOMessage", "search_suggestion", false}},
                             [] { return std::make_shared<VKOSearchSuggestion>(); }};
        m->add(std::move(d));
    }
    // Comes after the last add() because the blocks name entities that are added later: VKOAccount
    // refers to VKOFolder two blocks ahead, and VKOFolder to VKOThread. Such names can be resolved
    // only when all entities are present. A new entity goes above this line.
    m->finish();
    return m;
}
}  // namespace

// The static is initialised on the first call, and the language guarantees that concurrent first
// callers wait for that one build. If the build throws, nothing is kept and the next call tries
// again. Each caller gets a shared owner of the same const model, so the pointer can be held
// beyond static destruction.
std::shared_ptr<const model> kova_model_ptr() {
    static const std::shared_ptr<const model> m = build_kova_model();
    return m;
}

// The temporary pointer dies at the end of the statement, but the static in kova_model_ptr() still
// owns the model, so the reference stays valid until static objects are destroyed. Code that may
// run later than that should hold the pointer instead.
const model& kova_model() {
    return *kova_model_ptr();
}
