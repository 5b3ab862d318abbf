#include "composer/drafts/draft_keeper.h"

#include <atomic>
#include <utility>

#include "Core/logging/log.h"
#include "composer/drafts/draft_operations.h"
#include "platform/dispatch/queue.h"
#include "platform/entity/main_context.h"
#include "store/model/model.h"

namespace {

// Ends once every save queued before it on the composer's queue has ended.
class composer_barrier final : public VKOBaseOperation {
  public:
    void execute() override { finish({}, nullptr); }
};

std::string error_description(const VKOError& error) {
    return error.domain() + " " + std::to_string(error.code()) + " " +
           error.localized_description();
}

void on_main(std::function<void()> body) {
    if (platform::is_main_thread())
        body();
    else
        platform::main_queue().async(std::move(body));
}

std::atomic<std::size_t> sends_held{0};
std::atomic<std::size_t> closes_held{0};

void delete_for_good(const VKODraftKeeperServices& services, VKOLocalMessageInfo info,
                     std::function<void(const std::optional<VKOError>&)> block) {
    info.delete_local = 1;
    VKOActionManager::arguments args;
    args.draft_info = std::move(info);
    args.block = std::move(block);
    services.perform_action(vko_action_type::delete_draft, std::move(args));
}

}  // namespace

class VKODraftKeeper::work_hold {
  public:
    explicit work_hold(std::atomic<std::size_t>& count) : count_(count) { ++count_; }
    ~work_hold() { release(); }
    work_hold(const work_hold&) = delete;
    work_hold& operator=(const work_hold&) = delete;
    void release() {
        if (!released_.exchange(true)) --count_;
    }

  private:
    std::atomic<std::size_t>& count_;
    std::atomic<bool> released_{false};
};

std::size_t VKODraftKeeper::sends_in_progress() {
    return sends_held.load();
}

std::size_t VKODraftKeeper::closes_in_progress() {
    return closes_held.load();
}

VKODraftKeeper::VKODraftKeeper(VKODraftKeeperServices services) : services_(std::move(services)) {}

VKODraftKeeper::~VKODraftKeeper() {
    monitor_.reset();
}

void VKODraftKeeper::watch(const std::shared_ptr<VKOLocalMessage>& draft) {
    monitor_.reset();
    if (!draft) return;
    if (auto context = platform::entity::main_context::shared())
        monitor_ = std::make_unique<platform::entity::object_monitor>(context, draft, this);
}

void VKODraftKeeper::stop_watching() {
    monitor_.reset();
}

std::shared_ptr<VKOLocalMessage> VKODraftKeeper::draft() const {
    if (!monitor_) return nullptr;
    auto draft = std::dynamic_pointer_cast<VKOLocalMessage>(monitor_->target());
    return draft && !draft->is_deleted() ? draft : nullptr;
}

std::optional<VKOLocalMessageInfo> VKODraftKeeper::create_draft_info() {
    auto row = draft();
    if (!row) {
        services_.present_error(VKOError(draft_error::missing_draft));
        return std::nullopt;
    }
    try {
        return VKOLocalMessageInfo(row);
    } catch (const VKOError& error) {
        log_verbose("create_draft_info " + error_description(error));
        services_.present_error(error);
        return std::nullopt;
    }
}

void VKODraftKeeper::save(VKOComposerSaveOptions options, const message_ptr& message,
                          save_completion done) {
    if (discarded_) return;
    auto info = create_draft_info();
    if (!info) return;
    // The options go onto the info before the write: the write reads
    // end_editing from it, and the action that follows reads the rest.
    info->include_attachments = options.include_attachments;
    info->delete_local = options.delete_local;
    info->send_archive = options.send_archive;
    info->end_editing = options.end_editing;
    auto op = std::make_shared<VKOComposerMessageDraftUpdateDataOperation>();
    op->draft_info = info;
    if (message) {
        op->composer_message = message->mutable_copy();
        op->live_message = message;
    }
    op->set_complete_block(
        [info, done = std::move(done)](const std::shared_ptr<VKOBaseOperation>& finished) {
            auto error = finished->error();
            on_main([info, error, done] {
                if (error)
                    done(std::nullopt, error);
                else
                    done(info, std::nullopt);
            });
        });
    queue.add_operation(op);
}

void VKODraftKeeper::auto_save(const message_ptr& message, save_completion done) {
    std::weak_ptr<VKODraftKeeper> weak = weak_from_this();
    save(VKOComposerSaveOptions::auto_save(), message,
         [weak, done = std::move(done)](std::optional<VKOLocalMessageInfo> info,
                                        std::optional<VKOError> error) {
             done(info, error);
             if (error || !info) {
                 log_error("cannot save draft " +
                           (error ? error_description(*error) : std::string("no draft")));
                 return;
             }
             auto self = weak.lock();
             if (!self) return;
             self->upload_waiting_ = *info;
             self->upload_latest();
         });
}

// One upload at a time, of the latest local save; offline it waits for the
// network to come back or for the next save.
void VKODraftKeeper::upload_latest() {
    if (discarded_ || uploading_ || !upload_waiting_ || !services_.reachable()) return;
    auto info = *upload_waiting_;
    upload_waiting_.reset();
    uploading_ = true;
    std::weak_ptr<VKODraftKeeper> weak = weak_from_this();
    perform(vko_action_type::update_draft, info, [weak](std::optional<VKOError> error, bool) {
        on_main([weak, error] {
            auto self = weak.lock();
            if (!self) return;
            self->uploading_ = false;
            if (error) log_error("cannot save draft " + error_description(*error));
            if (self->services_.may_upload_next()) self->upload_latest();
        });
    });
}

void VKODraftKeeper::perform(vko_action_type type, const VKOLocalMessageInfo& info,
                             action_completion done) {
    VKOActionManager::arguments args;
    args.draft_info = info;
    auto made = std::make_shared<std::atomic<bool>>(false);
    args.local_block = [made] { *made = true; };
    args.block = [made, done = std::move(done)](const std::optional<VKOError>& error) {
        if (done) done(error, *made);
    };
    services_.perform_action(type, std::move(args));
}

// A failure of the action's run is the engine's to tell: it tells the user
// of the ones it gives up on, and the others wait quietly for their retry.
// Telling it here too would show one failure twice.
VKODraftKeeper::action_completion VKODraftKeeper::report_action_error(
    std::function<void(const VKOError&)> present) {
    std::weak_ptr<VKODraftKeeper> weak = weak_from_this();
    return [weak, present = std::move(present)](std::optional<VKOError> error, bool made) {
        if (!error) return;
        if (made) {
            log_error("draft action failed " + error_description(*error));
            return;
        }
        on_main([weak, present, error] {
            if (weak.lock()) present(*error);
        });
    };
}

// One save with the attachments. It stands in for an auto-save still
// waiting for the network, which would replace the Gmail draft with one
// without them.
void VKODraftKeeper::menu_save(const message_ptr& message) {
    std::weak_ptr<VKODraftKeeper> weak = weak_from_this();
    save(VKOComposerSaveOptions::menu_save(), message,
         [weak](std::optional<VKOLocalMessageInfo> info, std::optional<VKOError> error) {
             auto self = weak.lock();
             if (!self) return;
             if (error || !info) {
                 self->services_.present_error(error.value_or(draft_error::missing_draft));
                 return;
             }
             if (!self->services_.reachable()) {
                 self->upload_waiting_ = *info;
                 return;
             }
             self->upload_waiting_.reset();
             self->perform(vko_action_type::update_draft, *info,
                           self->report_action_error(self->services_.present_error));
         });
}

void VKODraftKeeper::close_save(const message_ptr& message, handover_completion done) {
    if (!draft()) return done(VKOError(draft_error::missing_draft));
    std::weak_ptr<VKODraftKeeper> weak = weak_from_this();
    save(VKOComposerSaveOptions::closing(), message,
         [weak, done = std::move(done)](std::optional<VKOLocalMessageInfo> info,
                                        std::optional<VKOError> error) {
             auto self = weak.lock();
             if (!self) return;
             if (error || !info) return done(error.value_or(draft_error::missing_draft));
             // Offline the draft waits in the store, and the next start
             // uploads it: the close is over once it is written.
             auto hold = std::exchange(self->close_hold_, nullptr);
             if (self->services_.reachable()) {
                 auto report = self->report_action_error(self->services_.present_app_error);
                 self->perform(vko_action_type::update_draft, *info,
                               [hold, report](std::optional<VKOError> error, bool made) {
                                   if (hold) hold->release();
                                   report(error, made);
                               });
             }
             done(std::nullopt);
         });
}

void VKODraftKeeper::hold_send() {
    send_hold_ = std::make_shared<work_hold>(sends_held);
}

void VKODraftKeeper::hold_close() {
    close_hold_ = std::make_shared<work_hold>(closes_held);
}

void VKODraftKeeper::release_holds() {
    send_hold_.reset();
    close_hold_.reset();
}

void VKODraftKeeper::send(std::int16_t send_archive, const message_ptr& message,
                          handover_completion done) {
    if (!draft()) return done(VKOError(draft_error::missing_draft));
    std::weak_ptr<VKODraftKeeper> weak = weak_from_this();
    save(VKOComposerSaveOptions::sending(send_archive), message,
         [weak, done = std::move(done)](std::optional<VKOLocalMessageInfo> info,
                                        std::optional<VKOError> error) {
             auto self = weak.lock();
             if (!self) return;
             if (error) return done(error);
             if (!info) return done(VKOError(draft_error::missing_draft));
             // The engine holds the send from here: it is over when the
             // engine reports it or drops it.
             auto report = self->report_action_error(self->services_.present_app_error);
             self->perform(vko_action_type::send_draft, *info,
                           [report, hold = std::exchange(self->send_hold_, nullptr)](
                               std::optional<VKOError> error, bool made) {
                               if (hold) hold->release();
                               report(error, made);
                           });
             done(std::nullopt);
         });
}

void VKODraftKeeper::find_online() {
    auto info = create_draft_info();
    if (!info || !info->gmail_draft_id.empty()) return;
    VKOActionManager::arguments args;
    args.draft_info = *info;
    services_.perform_action(vko_action_type::find_draft, std::move(args));
}

void VKODraftKeeper::discard(std::function<void()> saves_ended) {
    std::optional<VKOLocalMessageInfo> info;
    if (!moving_) {
        info = create_draft_info();
        if (!info) return;
    }
    discarded_ = true;
    auto barrier = std::make_shared<composer_barrier>();
    // The keeper only weakly: the discard goes through even when the
    // composer has gone meanwhile.
    std::weak_ptr<VKODraftKeeper> weak = weak_from_this();
    barrier->set_complete_block([weak, services = services_, info,
                                 saves_ended = std::move(saves_ended)](
                                    const std::shared_ptr<VKOBaseOperation>&) {
        on_main([weak, services, info, saves_ended] {
            saves_ended();
            auto discarded = info;
            if (auto self = weak.lock(); self && self->draft()) {
                try {
                    discarded.emplace(self->draft());
                } catch (const VKOError& error) {
                    log_error("discard " + error_description(error));
                }
            }
            if (!discarded) return;
            delete_for_good(services, *discarded, [services](const std::optional<VKOError>& error) {
                if (error && services.present_app_error) services.present_app_error(*error);
            });
        });
    });
    queue.add_operation(barrier);
}

void VKODraftKeeper::change_sender(const std::shared_ptr<VKOAccount>& account,
                                   const message_ptr& message, handover_completion done) {
    if (discarded_) return;
    auto old_draft = draft();
    stop_watching();
    moving_ = true;
    auto op = std::make_shared<VKODraftChangeSenderDataOperation>();
    op->account = account;
    op->draft = old_draft;
    if (message) op->composer_message = message->mutable_copy();
    std::weak_ptr<VKODraftKeeper> weak = weak_from_this();
    op->set_complete_block([weak, old_draft, done = std::move(done)](
                               const std::shared_ptr<VKOBaseOperation>& finished) {
        auto error = finished->error();
        auto result = finished->result_as<VKOLocalMessagePtr>().value_or(nullptr);
        on_main([weak, old_draft, error, result, done] {
            auto self = weak.lock();
            if (!self) return;
            self->moving_ = false;
            if (error || !result) {
                if (!error) log_error("start_change_sender missing draft");
                self->watch(old_draft);
                if (!self->discarded_) done(error.value_or(draft_error::missing_draft));
                return;
            }
            self->watch(result);
            // Discarded meanwhile: the discard queued behind this change
            // takes the new draft; the composer is closed.
            if (!self->discarded_) done(std::nullopt);
            if (!old_draft) return;
            std::optional<VKOLocalMessageInfo> info;
            try {
                info.emplace(old_draft);
            } catch (const VKOError&) {
                log_error("end_change_sender");
                return;
            }
            // The old draft goes for good, locally too: left in the store it
            // would be uploaded again at the next start.
            delete_for_good(self->services_, *info, [](const std::optional<VKOError>& error) {
                if (error)
                    log_error("end_change_sender delete_draft " + error->localized_description());
            });
        });
    });
    queue.add_operation(op);
}
