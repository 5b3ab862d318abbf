#include "actions/action_manager.h"

#include "Core/error/error_alert.h"
#include "Core/logging/log.h"
#include "actions/action_create_data_operation.h"
#include "actions/action_pending_operations.h"
#include "actions/action_undo_operation.h"
#include "actions/action_vocabulary.h"
#include "google/sign_in_refusals.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/localization.h"
#include "store/model/model.h"
#include "store/shadow/action_shadow.h"
#include "store/thread_utility.h"

namespace {

constexpr const char* undo_selector = "undo_actionWithAction_shadow:";
constexpr const char* redo_selector = "redo_actionWithAction_shadow:";

std::string error_text(const std::optional<VKOError>& error) {
    return error ? error->domain() + " " + std::to_string(error->code()) + " " +
                       error->localized_description()
                 : std::string("nil");
}

// The caller's completion runs on the main thread, where the caller lives.
void tell(const std::shared_ptr<VKORunActionInfo>& info, std::optional<VKOError> error) {
    if (!info || !info->block) return;
    platform::main_queue().async([block = info->block, error] { block(error); });
}

// A batch whose requests all went out may still have failed for some of
// their items; the first failure a row recorded is the batch's outcome.
std::optional<VKOError> first_recorded_failure(const VKOActionMultipleRunOperation& run) {
    auto results = run.typed_result();
    if (!results) return std::nullopt;
    for (const auto& any : *results) {
        const auto* result = std::any_cast<std::shared_ptr<VKOActionResult>>(&any);
        if (result && *result && (*result)->errors && !(*result)->errors->empty())
            return (*result)->errors->front();
    }
    return std::nullopt;
}

// Why a draft's upload or send failed for good, in the user's words: for a
// refusal of Gmail the clause that follows the draft's subject, for any other
// failure whole sentences of what happened and what to do.
std::string given_up_reason(const VKOError& error) {
    if (error.domain() != "http") return error_alert_text(error);
    switch (error.code()) {
        case 0:
            return platform::localized("Gmail could not be reached");
        case 400:
            return platform::localized("Gmail could not accept the message as it was written");
        case 404:
        case 410:
            return platform::localized(
                "Gmail no longer holds the conversation or draft the message belongs to");
        case 413:
            return platform::localized("the message is too large for Gmail");
        default:
            return platform::localized("Gmail failed on every try") + " (" +
                   std::to_string(error.code()) + ")";
    }
}

void on_main(std::function<void()> work) {
    if (platform::is_main_thread())
        work();
    else
        platform::main_queue().async(std::move(work));
}

}  // namespace

namespace {

std::mutex& shared_manager_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<VKOActionManager>& shared_manager() {
    static std::shared_ptr<VKOActionManager> instance;
    return instance;
}

}  // namespace

std::shared_ptr<VKOActionManager> VKOActionManager::shared() {
    std::lock_guard lock(shared_manager_mutex());
    auto& instance = shared_manager();
    if (!instance) instance = make();
    return instance;
}

void VKOActionManager::set_shared(std::shared_ptr<VKOActionManager> manager) {
    std::shared_ptr<VKOActionManager> replaced;
    {
        std::lock_guard lock(shared_manager_mutex());
        replaced = std::exchange(shared_manager(), std::move(manager));
    }
}

std::shared_ptr<VKOActionManager> VKOActionManager::make() {
    auto manager = std::shared_ptr<VKOActionManager>(new VKOActionManager());
    // A sign-in that just went through is the network answering: the
    // account's waiting actions go at once, whatever the monitor last said.
    std::weak_ptr<VKOActionManager> weak = manager;
    manager->signed_in_observer_ = platform::notification_center::default_center().add_observer(
        std::string(VKOSignInRefusals::signed_in_notification), nullptr,
        [weak](const platform::notification&) {
            if (auto self = weak.lock(); self && !self->terminatingx) self->retry_round();
        });
    return manager;
}

std::set<std::string> VKOActionManager::sending_guids() const {
    std::lock_guard lock(mutex_);
    return sending_guidx_;
}

void VKOActionManager::set_undo_manager(std::shared_ptr<platform::undo_manager> manager) {
    std::lock_guard lock(mutex_);
    undo_manager_ = std::move(manager);
}

std::shared_ptr<platform::undo_manager> VKOActionManager::undo_manager() const {
    std::lock_guard lock(mutex_);
    return undo_manager_;
}

void VKOActionManager::perform_action(vko_action_type type, arguments args) {
    auto self = shared_from_this();
    platform::main_queue().async([self, type, args = std::move(args)]() mutable {
        self->run_action_in_selected_folder(type, std::move(args));
    });
}

void VKOActionManager::perform_action(vko_action_type type) {
    perform_action(type, arguments());
}

void VKOActionManager::open_draft(std::shared_ptr<VKOMessage> draft) {
    auto self = shared_from_this();
    platform::main_queue().async([self, draft = std::move(draft)]() mutable {
        if (!self->can_open_draft(draft)) return;
        arguments args;
        args.compose_message = std::move(draft);
        self->run_action_in_selected_folder(vko_action_type::editor, std::move(args));
    });
}

bool VKOActionManager::can_open_draft(const std::shared_ptr<VKOMessage>& draft) {
    if (!draft) return false;
    if (draft->local_draft() != 1) return true;
    const auto zguid = draft->zguid();
    if (!zguid) return true;
    if (sending_guids().count(*zguid)) {
        if (warning_alert)
            warning_alert(platform::localized("Sending"),
                          platform::localized("The message is being sent"));
        return false;
    }
    return !(bring_composer_forward && bring_composer_forward(*zguid));
}

void VKOActionManager::run_action_in_selected_folder(vko_action_type type, arguments args) {
    auto folder = selected_folder ? selected_folder() : nullptr;
    if (!folder) {
        if (args.block) args.block(VKOError(action_error::missing_selected_folder));
        return;
    }
    auto info = std::make_shared<VKORunActionInfo>(folder);
    info->action_type = type;
    info->threads = std::move(args.threads);
    info->messages = std::move(args.messages);
    info->addresses = std::move(args.addresses);
    info->attachments = std::move(args.attachments);
    info->folder_jolly = std::move(args.folder_jolly);
    info->compose_message = std::move(args.compose_message);
    info->composer_bag = std::move(args.composer_bag);
    info->calendar_action = args.calendar_action;
    info->draft_info = std::move(args.draft_info);
    info->zguid_message = std::move(args.zguid_message);
    info->gmail_message_id = std::move(args.gmail_message_id);
    info->gmail_message_mail = std::move(args.gmail_message_mail);
    info->local_block = std::move(args.local_block);
    info->block = std::move(args.block);
    run_action(info);
}

void VKOActionManager::run_action(const std::shared_ptr<VKORunActionInfo>& info) {
    auto self = shared_from_this();
    using dispatcher = std::function<void(const std::shared_ptr<VKORunActionInfo>&)>;
    auto hand_over = [&](dispatcher VKOActionManager::*to, const char* what) {
        platform::main_queue().async([self, info, to, what] {
            if (auto& handler = (*self).*to)
                handler(info);
            else
                ::log_warn(std::string("run_action no ") + what + " for " +
                           std::string(action_case_name(info->action_type)));
        });
    };
    switch (route_of(info->action_type)) {
        case action_route::interface_only:
            return hand_over(&VKOActionManager::interface_dispatcher, "interface");
        case action_route::compose:
            return hand_over(&VKOActionManager::compose_dispatcher, "composer");
        case action_route::stored:
            break;
    }
    auto create = std::make_shared<VKOActionCreateDataOperation>();
    create->info = info;
    create->set_complete_block([self, info](const std::shared_ptr<VKOBaseOperation>& op) {
        self->actions_created(std::static_pointer_cast<VKOActionCreateDataOperation>(op), info);
    });
    // The user's command goes before the queued reset and retry look-ups.
    create->set_queue_priority(platform::queue_priority::very_high);
    action_local_queue.add_operation(create);
}

void VKOActionManager::actions_created(const std::shared_ptr<VKOActionCreateDataOperation>& op,
                                       const std::shared_ptr<VKORunActionInfo>& info) {
    if (auto error = op->error()) {
        ::log_error("create action error " + error_text(error));
        // The caller learns that its command came to nothing.
        tell(info, error);
        return;
    }
    auto shadows = op->typed_result();
    if (!shadows) {
        ::log_error("create action missing action_shadows " + op->description());
        tell(info, VKOError(action_error::missing_action));
        return;
    }
    if (info && ends_undo_history(info->action_type)) forget_undo_steps();
    for (auto& shadow : *shadows)
        if (shadow->action_is_undoable == 1)
            register_undo_on_main(shadow, true,
                                  info ? std::optional(info->action_type) : std::nullopt);
    if (info && info->local_block) info->local_block();
    run_actions(*shadows, info);
}

void VKOActionManager::run_actions(const VKOActionShadowList& shadows,
                                   const std::shared_ptr<VKORunActionInfo>& info) {
    // A send the user gave, and the upload of a draft a closing composer
    // saved, are what the quit waits for, so they run even once the quit
    // has stopped the rest.
    if (terminatingx && !(info && (info->action_type == vko_action_type::send_draft ||
                                   info->action_type == vko_action_type::update_draft)))
        return;
    if (!info) {
        // Every upload of a draft waits for the one before it, so that it
        // reads the Gmail id the earlier one stored: a resumed or retried
        // upload running beside a new save of the same draft would see no id
        // either, and each would create a Gmail draft.
        VKOActionShadowList drafts, others;
        for (auto& shadow : shadows)
            (is_draft_type(shadow->act_type) ? drafts : others).push_back(shadow);
        if (!drafts.empty()) run_batch(drafts, nullptr, sender_queue);
        if (!others.empty()) run_batch(others, nullptr, action_remote_queue);
        return;
    }
    run_batch(shadows, info, is_draft_type(info->action_type) ? sender_queue : action_remote_queue);
}

void VKOActionManager::run_batch(const VKOActionShadowList& shadows,
                                 const std::shared_ptr<VKORunActionInfo>& info,
                                 platform::operation_queue& queue) {
    ++actingx;
    std::vector<std::string> draft_guids;
    for (auto& shadow : VKOActionUtility::sort_actions(shadows))
        if (shadow->act_type == vko_action_type::send_draft && shadow->draft_shadow)
            draft_guids.push_back(shadow->draft_shadow->zguid);
    {
        std::lock_guard lock(mutex_);
        sending_guidx_.insert(draft_guids.begin(), draft_guids.end());
    }
    auto run = std::make_shared<VKOActionMultipleRunOperation>();
    run->action_multiple_shadow = shadows;
    auto self = shared_from_this();
    run->set_complete_block([self, draft_guids, info](const std::shared_ptr<VKOBaseOperation>& op) {
        self->actions_finished(std::static_pointer_cast<VKOActionMultipleRunOperation>(op),
                               draft_guids, info);
    });
    queue.add_operation(run);
}

void VKOActionManager::actions_finished(const std::shared_ptr<VKOActionMultipleRunOperation>& op,
                                        const std::vector<std::string>& draft_guids,
                                        const std::shared_ptr<VKORunActionInfo>& info) {
    auto error = op->error();
    if (!error) error = first_recorded_failure(*op);
    if (error) ::log_error("action error " + error_text(error));
    // A refusal is told on the main thread: the batch counts as running
    // until then, so that a quit waiting for it cannot end first.
    if (tell_drafts_given_up(*op))
        on_main([self = shared_from_this()] { --self->actingx; });
    else
        --actingx;
    {
        std::lock_guard lock(mutex_);
        for (auto& guid : draft_guids) sending_guidx_.erase(guid);
    }
    tell(info, error);
}

bool VKOActionManager::tell_drafts_given_up(const VKOActionMultipleRunOperation& op) {
    if (!op.action_multiple_shadow) return false;
    bool told_any = false;
    for (const auto& shadow : *op.action_multiple_shadow) {
        if (!shadow || !shadow->draft_shadow || !shadow->given_up_error) continue;
        const bool send = shadow->act_type == vko_action_type::send_draft;
        if (!send && shadow->act_type != vko_action_type::update_draft) continue;
        const auto reason = given_up_reason(*shadow->given_up_error);
        // A send, a save the user asked for and the save of a closing
        // composer are answered each time; the uploads of auto-save (no
        // attachments, the local draft kept) come every few seconds and are
        // told once.
        const auto& draft = *shadow->draft_shadow;
        if (!send && draft.include_attachments == 0 && draft.delete_local == 0) {
            std::lock_guard lock(mutex_);
            if (!drafts_given_up_told_.emplace(draft.zguid, reason).second) continue;
        }
        ::log_error(std::string(send ? "send" : "draft upload") + " given up " + draft.zguid + " " +
                    reason);
        auto subject = draft.subject;
        if (subject.empty()) subject = platform::localized("(no subject)");
        auto title = platform::localized(send ? "Message Not Sent" : "Draft Not Saved to Gmail");
        const auto kept =
            platform::localized(send ? "It is kept in Drafts, where you can open it to send it again."
                                     : "It is kept in Drafts on this computer.");
        std::string text;
        if (shadow->given_up_error->domain() == "http")
            text = platform::localized(send ? "Gmail did not send" : "Gmail did not take the draft") +
                   " \u201c" + subject + "\u201d: " + reason + ". " + kept;
        else
            text = (send ? "\u201c" + subject + "\u201d " + platform::localized("was not sent.")
                         : platform::localized("The draft") + " \u201c" + subject + "\u201d " +
                               platform::localized("was not saved to Gmail.")) +
                   " " + reason + " " + kept;
        auto self = shared_from_this();
        told_any = true;
        on_main([self, told = refusal{draft.zguid, send, title, text}] {
            if (self->draft_refused)
                self->draft_refused(told);
            else if (self->warning_alert)
                self->warning_alert(told.title, told.text);
        });
    }
    return told_any;
}

void VKOActionManager::perform_thread_action(
    bool unread, std::optional<std::vector<std::shared_ptr<VKOThread>>> threads, completion done) {
    auto list = threads ? *threads
                        : (selected_threads ? selected_threads()
                                            : std::vector<std::shared_ptr<VKOThread>>{});
    std::optional<vko_action_type> type;
    if (unread) {
        bool all_unread = !list.empty() && std::all_of(list.begin(), list.end(), [](auto& t) {
            return VKOThreadUtility::any_in_unread_label({t});
        });
        if (!list.empty() && !all_unread) type = vko_action_type::mark_as_unread;
    } else if (VKOThreadUtility::any_in_unread_label(list)) {
        type = vko_action_type::mark_as_read;
    }
    if (!type) return;
    arguments args;
    args.threads = std::move(list);
    args.block = std::move(done);
    perform_action(*type, std::move(args));
}

void VKOActionManager::register_undo(platform::undo_manager& manager, bool as_undo,
                                     const std::shared_ptr<VKOActionShadow>& shadow,
                                     const VKOActionUIInfo& info) {
    bool allowed = as_undo ? shadow->action_is_undoable == 1 : shadow->action_is_redoable == 1;
    if (!allowed) {
        ::log_warn("cannot register undo");
        return;
    }
    manager.set_groups_by_event(false);
    manager.begin_undo_grouping();
    std::weak_ptr<VKOActionManager> weak = weak_from_this();
    manager.register_undo(as_undo ? undo_selector : redo_selector, [weak, shadow, as_undo] {
        if (auto self = weak.lock()) {
            if (as_undo)
                self->undo_action(shadow);
            else
                self->redo_action(shadow);
        }
    });
    manager.set_action_name(info.name);
    manager.end_undo_grouping();
    manager.set_groups_by_event(true);
}

void VKOActionManager::register_undo_on_main(const std::shared_ptr<VKOActionShadow>& shadow,
                                             bool as_undo, std::optional<vko_action_type> command) {
    if (shadow->action_is_undoable == 0 && shadow->action_is_redoable == 0) return;
    if (!undo_manager()) return;
    auto self = shared_from_this();
    // A group row would read "Group"; the user gave the command.
    auto name = command.value_or(shadow->act_type);
    on_main([self, shadow, as_undo, name] {
        if (auto manager = self->undo_manager())
            self->register_undo(*manager, as_undo, shadow, VKOActionUtility::ui_info(name));
    });
}

void VKOActionManager::forget_undo_steps() {
    if (!undo_manager()) return;
    auto self = shared_from_this();
    // Queued like the registrations, so that it comes after the steps of
    // the commands given before.
    on_main([self] {
        if (auto manager = self->undo_manager()) manager->remove_all_actions();
    });
}

void VKOActionManager::undo_action(const std::shared_ptr<VKOActionShadow>& shadow) {
    undo_redo_action(shadow, true);
}

void VKOActionManager::redo_action(const std::shared_ptr<VKOActionShadow>& shadow) {
    undo_redo_action(shadow, false);
}

void VKOActionManager::undo_redo_action(const std::shared_ptr<VKOActionShadow>& shadow, bool undo) {
    register_undo_on_main(shadow, !undo);
    auto op = std::make_shared<VKOActionUndoOperation>();
    op->action = shadow->action;
    op->undo = undo;
    auto self = shared_from_this();
    op->set_complete_block([self](const std::shared_ptr<VKOBaseOperation>& finished) {
        self->undo_finished(std::static_pointer_cast<VKOActionUndoOperation>(finished));
    });
    op->set_queue_priority(platform::queue_priority::very_high);
    action_local_queue.add_operation(op);
}

void VKOActionManager::undo_finished(const std::shared_ptr<VKOActionUndoOperation>& op) {
    if (auto error = op->error()) ::log_error("undo_action error " + error_text(error));
    if (auto shadows = op->typed_result()) {
        run_actions(*shadows);
        return;
    }
    ::log_error("undo_action action missing action_shadows " + op->description());
}

namespace {

// A failed or cancelled search work item stops nothing else.
void queue_tolerant(platform::operation_queue& queue, const std::shared_ptr<VKOBaseOperation>& op,
                    VKOBaseOperation::block completion) {
    op->cancel_interrupt_chain = false;
    op->error_interrupt_chain = false;
    op->propagate_error_to_parent = false;
    if (completion) op->set_complete_block(std::move(completion));
    queue.add_operation(op);
}

}  // namespace

void VKOActionManager::start_search(const std::shared_ptr<VKOBaseOperation>& search,
                                    completion done) {
    VKOBaseOperation::block completion;
    if (done)
        completion = [done](const std::shared_ptr<VKOBaseOperation>& op) {
            done(op ? op->error() : std::nullopt);
        };
    // The newest search replaces the ones still waiting.
    search_queue.cancel_all_operations();
    queue_tolerant(search_queue, search, std::move(completion));
}

void VKOActionManager::start_search_clean(
    const std::shared_ptr<VKOBaseOperation>& clean,
    std::function<void(std::optional<std::int64_t>, const std::optional<VKOError>&)> done) {
    VKOBaseOperation::block completion;
    if (done)
        completion = [done](const std::shared_ptr<VKOBaseOperation>& op) {
            if (!op) return done(std::nullopt, std::nullopt);
            done(op->result_as<std::int64_t>(), op->error());
        };
    // A clean replaces no other clean: each removes the marks of its own
    // search. The search it follows stops first.
    search_queue.cancel_all_operations();
    queue_tolerant(search_clean_queue, clean, std::move(completion));
}

void VKOActionManager::reset_pending_actions(int limit) {
    auto op = std::make_shared<VKOResetPendingActionDataOperation>();
    op->limit = limit;
    op->before = launch_date_;
    auto self = shared_from_this();
    op->resend_draft = [weak = weak_from_this()](VKOLocalMessageInfo info) {
        auto manager = weak.lock();
        if (!manager) return;
        arguments args;
        args.draft_info = std::move(info);
        manager->perform_action(vko_action_type::update_draft, std::move(args));
    };
    op->set_complete_block([self](const std::shared_ptr<VKOBaseOperation>& finished) {
        auto reset = std::static_pointer_cast<VKOResetPendingActionDataOperation>(finished);
        if (auto error = reset->error()) ::log_error("reset_pending_actions " + error_text(error));
        if (auto shadows = reset->typed_result(); shadows && !shadows->empty())
            self->run_actions(*shadows);
        self->start_retry_timer(30);
    });
    action_local_queue.add_operation(op);
}

void VKOActionManager::set_reachability(VKOReachability& monitor) {
    std::lock_guard lock(mutex_);
    reachability_ = &monitor;
}

void VKOActionManager::start_retry_timer(double interval) {
    std::weak_ptr<VKOActionManager> weak = weak_from_this();
    auto timer = std::make_shared<VKORepeater>(interval, 0, platform::dispatch_queue{},
                                               [weak](VKORepeater&) {
                                                   if (auto self = weak.lock()) self->retry_tick();
                                               });
    VKOReachability* monitor = nullptr;
    std::shared_ptr<VKORepeater> replaced;
    {
        std::lock_guard lock(mutex_);
        if (!reachability_) reachability_ = &VKOReachability::shared();
        monitor = reachability_;
        replaced = std::exchange(retry_action_timer_, timer);
    }
    // The old timer may be waiting for its handler, which takes the lock.
    replaced.reset();
    monitor->multi_delegate.add(shared_from_this());
    timer->start();
    if (monitor->reachable_now()) retry_tick();
}

bool VKOActionManager::has_retry_timer() const {
    std::lock_guard lock(mutex_);
    return retry_action_timer_ != nullptr;
}

void VKOActionManager::retry_tick() {
    VKOReachability* monitor = nullptr;
    {
        std::lock_guard lock(mutex_);
        monitor = reachability_;
    }
    if (!monitor || !monitor->reachable_now()) return;
    retry_round();
}

void VKOActionManager::retry_round() {
    auto op = std::make_shared<VKOGetActionToRetryDataOperation>();
    op->limit = 100;
    std::weak_ptr<VKOActionManager> weak = weak_from_this();
    op->set_complete_block([weak](const std::shared_ptr<VKOBaseOperation>& finished) {
        if (auto self = weak.lock())
            self->retry_actions_round(
                std::static_pointer_cast<VKOGetActionToRetryDataOperation>(finished));
    });
    action_local_queue.add_operation(op);
}

void VKOActionManager::retry_actions_round(
    const std::shared_ptr<VKOGetActionToRetryDataOperation>& op) {
    if (auto error = op->error()) {
        ::log_error("retry_actions_round error " + error_text(error));
        return;
    }
    auto shadows = op->typed_result();
    if (!shadows) {
        ::log_error("retry_actions_round action missing action_shadows");
        return;
    }
    if (!shadows->empty()) run_actions(*shadows);
}

void VKOActionManager::reachability_changed(bool reachable) {
    std::shared_ptr<VKORepeater> timer;
    {
        std::lock_guard lock(mutex_);
        timer = retry_action_timer_;
    }
    if (terminatingx || !timer) return;
    if (reachable) {
        retry_tick();
        timer->start();
    } else {
        timer->pause();
    }
}
