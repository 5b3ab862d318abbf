/*
 * Turns a compose request into a queued local draft. The action type decides whether an existing
 * message is needed and which VKOComposerInfo is built; that info then travels by shared pointer
 * to the draft operation. When some of the message's attachments are not on disk, the path leaves
 * the calling thread for the download, returns to the main queue, waits out the dismissal delay
 * and only then queues the draft. The later steps work on copies of the environment, so they do
 * not need the object that started them.
 */
#include "composer/commands/compose_commands.h"

#include <chrono>

#include "Core/logging/log.h"
#include "actions/action_vocabulary.h"
#include "actions/run_action_info.h"
#include "composer/drafts/draft_operations.h"
#include "composer/message/composer_message.h"
#include "platform/dispatch/queue.h"
#include "platform/operation/operation_queue.h"
#include "store/account_folder_utility.h"
#include "store/message_utility.h"
#include "store/model/model.h"
#include "store/thread_utility.h"

namespace {

// How long the download window stays after the download ended.
constexpr auto kDismissDelay = std::chrono::seconds(1);

// Types left out here, such as compose and compose_custom, continue with a null message, so the
// code after this must accept one.
bool works_on_message(vko_action_type type) {
    return type == vko_action_type::reply || type == vko_action_type::reply_all ||
           type == vko_action_type::forward || type == vko_action_type::editor;
}

}  // namespace

VKOComposeCommands::VKOComposeCommands(VKOComposeEnvironment environment)
    : environment_(std::move(environment)) {}

void VKOComposeCommands::run_compose_action(const std::shared_ptr<VKORunActionInfo>& request) {
    if (!request) return;
    std::shared_ptr<VKOMessage> message;
    if (works_on_message(request->action_type)) {
        message = message_for_compose(*request);
        // message_for_compose has already reported the error to the block, so going on would call
        // it a second time.
        if (!message) return;
    }
    open_composer_for_action(request->action_type, message, request->composer_bag);
    // Does not wait for the download or the queued draft: a download error that arrives later is
    // logged and does not reach this block.
    if (request->block) request->block(std::nullopt);
}

std::shared_ptr<VKOMessage> VKOComposeCommands::message_for_compose(
    const VKORunActionInfo& request) {
    if (request.compose_message) return request.compose_message;
    if (request.threads && !request.threads->empty()) {
        const auto& thread = request.threads->front();
        // Only the first thread is tried. If it yields no message in either folder, the search
        // moves on to the request's messages, not to the second thread.
        if (auto row = VKOThreadUtility::sort_row_for_folder(thread, request.current_folder))
            if (auto message = row->message()) return message;
        // A search lists what it finds by its All Mail rows, outside the
        // selected folder too: the command answers the message shown there.
        if (auto account = thread ? thread->account() : nullptr)
            if (auto row = VKOThreadUtility::sort_row_for_folder(
                    thread,
                    VKOAccountFolderUtility::folder_of_type(*account, folder_type::all_mail)))
                if (auto message = row->message()) return message;
    }
    // A null first entry counts as no message, even if later entries are set.
    if (request.messages && !request.messages->empty() && request.messages->front())
        return request.messages->front();
    log_error("no message for run_compose_action");
    if (request.block) request.block(VKOError(draft_error::missing_composer_message));
    return nullptr;
}

bool VKOComposeCommands::always_reply_all(const std::any& value) {
    // The pointer form of any_cast gives null instead of throwing when the value is empty or of
    // another type, so a stored bool true or a plain int 1 does not count.
    const auto* number = std::any_cast<std::int64_t>(&value);
    return number && *number == 1;
}

std::optional<VKOComposerInfo> VKOComposeCommands::composer_info(
    vko_action_type type, std::shared_ptr<VKOFolder> folder,
    const std::shared_ptr<VKOMessage>& message, const std::any& bag, bool always_reply_all) {
    // Handled before the switch because it takes its content from the bag and ignores the message.
    // A bag holding another type is passed on as no content, not as a failure.
    if (type == vko_action_type::compose_custom) {
        const auto* content = std::any_cast<VKOComposerInfoBag>(&bag);
        return VKOComposerInfo::custom(std::move(folder),
                                       content ? std::optional(*content) : std::nullopt);
    }
    VKOComposerInfo info;
    info.selected_folder = std::move(folder);
    switch (type) {
        case vko_action_type::compose:
            info.type = composer_type::new_;
            break;
        case vko_action_type::reply:
            // The preference changes only this case: with it set, a reply becomes reply_all, while
            // the message stays the same.
            info.type = always_reply_all ? composer_type::reply_all : composer_type::reply;
            info.reply_message = message;
            break;
        case vko_action_type::reply_all:
            info.type = composer_type::reply_all;
            info.reply_message = message;
            break;
        case vko_action_type::forward:
            info.type = composer_type::forward;
            info.reply_message = message;
            break;
        case vko_action_type::editor:
            info.type = composer_type::editor;
            // The stored draft goes into editing_message, and reply_message is left unset, unlike
            // in the cases above.
            info.editing_message = message;
            break;
        default:
            return std::nullopt;
    }
    return info;
}

void VKOComposeCommands::open_composer_for_action(vko_action_type type,
                                                  const std::shared_ptr<VKOMessage>& message,
                                                  const std::any& bag) {
    // Each callback is tested before use because calling an empty std::function throws.
    auto folder = environment_.selected_folder ? environment_.selected_folder() : nullptr;
    const bool reply_all = type == vko_action_type::reply && environment_.preference &&
                           always_reply_all(environment_.preference("pref_always_reply_all"));
    auto built = composer_info(type, std::move(folder), message, bag, reply_all);
    if (!built) {
        log_error("open_composer_for_action no composer for " +
                  std::string(action_type_raw_value(type)));
        return;
    }
    auto info = std::make_shared<VKOComposerInfo>(std::move(*built));
    // A null message has nothing to fetch. With three attachments of which one is not downloaded,
    // the filtered list holds one entry and the download path is taken.
    const bool missing_files =
        message && !VKOMessageUtility::message_attachments(*message, attachment_type_filter::all,
                                                           downloaded_filter::not_downloaded)
                        .empty();
    if (!missing_files || !environment_.fetch_attachments) {
        create_draft(info);
        return;
    }
    auto view = environment_.make_progress_view ? environment_.make_progress_view() : nullptr;
    if (view && environment_.present) environment_.present(view);
    // The composer opens whatever the download's outcome: what is on disk by
    // then goes into the draft.
    auto environment = environment_;
    // The lambda captures copies and not `this`, since it can run after this object is gone.
    environment_.fetch_attachments(
        message, [environment, info, view](std::optional<VKOAttachmentShadowList>,
                                           std::optional<VKOError> error) {
            if (error) log_error("compose fetch attachments " + error->localized_description());
            // The completion may arrive on any thread, while dismissing the window and creating
            // the draft belong on the main one.
            platform::main_queue().async([environment, info, view] {
                if (view && environment.dismiss) environment.dismiss(view);
                // Not the dismissal's own completion: a window that was never
                // shown must not keep the composer from opening.
                platform::main_queue().after(kDismissDelay, [environment, info] {
                    // A temporary is enough: create_draft needs nothing from the object but its
                    // environment.
                    VKOComposeCommands(environment).create_draft(info);
                });
            });
        });
}

void VKOComposeCommands::create_draft(const std::shared_ptr<VKOComposerInfo>& info) {
    if (!environment_.composer_queue) {
        log_error("open_composer_for_action no composer queue");
        return;
    }
    auto create = std::make_shared<VKODraftCreateDataOperation>();
    create->composer_info = info;
    // Runs on the caller's thread, before the queue can start the operation.
    create->read_source();
    // Set before the operation is queued, so that a quick finish cannot miss it. `launch` is held
    // by value because the object may be the short-lived one from the download path. If the cast
    // fails, launch receives null.
    create->set_complete_block(
        [launch = environment_.launch_composer](const std::shared_ptr<VKOBaseOperation>& op) {
            if (launch) launch(std::dynamic_pointer_cast<VKODraftCreateDataOperation>(op));
        });
    environment_.composer_queue().add_operation(create);
}

// For a draft "d1" replying to "m7", both "d1" and "m7" match and "m8" does not. Without a draft
// nothing matches.
bool composer_shows_draft(const std::shared_ptr<VKOLocalMessage>& draft, const std::string& zguid) {
    if (!draft) return false;
    if (auto replied = draft->replyMessage(); replied && replied->zguid() == zguid) return true;
    return draft->zguid() == zguid;
}
