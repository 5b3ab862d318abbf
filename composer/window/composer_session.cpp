#include "composer/window/composer_session.h"

#include <glib.h>

#include "Core/logging/log.h"
#include "Core/preferences/preference_data.h"
#include "Core/utilities/repeater.h"
#include "composer/drafts/draft_operations.h"
#include "platform/dispatch/queue.h"
#include "platform/entity/main_context.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/localization.h"
#include "store/model/model.h"
#include "store/shadow/account_shadow.h"

using platform::localized;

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

void remove_folder(const std::optional<std::filesystem::path>& folder) {
    if (!folder) return;
    try {
        platform::remove_recursively(*folder);
    } catch (const std::exception& e) {
        log_error(std::string("remove composer folder ") + e.what());
    }
}

void on_main(std::function<void()> body) {
    if (platform::is_main_thread())
        body();
    else
        platform::main_queue().async(std::move(body));
}

}  // namespace

VKOComposerSession::VKOComposerSession(std::weak_ptr<VKOComposerSurface> surface,
                                       VKOComposerServices services)
    : surface_(std::move(surface)), services_(std::move(services)) {}

VKOComposerSession::~VKOComposerSession() {
    log_verbose("VKOComposerController deinit");
    if (listening_) reachability().multi_delegate.remove(this);
    auto_save_timer_.reset();
    draft_monitor_.reset();
}

VKOReachability& VKOComposerSession::reachability() const {
    return services_.reachability ? *services_.reachability : VKOReachability::shared();
}

bool VKOComposerSession::reachable() const {
    return reachability().reachable_now();
}

void VKOComposerSession::perform(vko_action_type type, VKOActionManager::arguments args) {
    if (services_.perform_action)
        services_.perform_action(type, std::move(args));
    else
        VKOActionManager::shared()->perform_action(type, std::move(args));
}

void VKOComposerSession::present_app_error(const VKOError& error) {
    if (services_.present_app_error) services_.present_app_error(error);
}

void VKOComposerSession::start(const std::shared_ptr<VKOLocalMessage>& draft,
                               std::shared_ptr<VKOComposerProxyMessage> message) {
    composer_message = std::move(message);
    if (composer_message) stored_sender_ = composer_message->sender;
    monitor(draft);
    if (!listening_) {
        reachability().multi_delegate.add(shared_from_this());
        listening_ = true;
    }
    start_auto_save();
}

std::shared_ptr<VKOLocalMessage> VKOComposerSession::draft() const {
    if (!draft_monitor_) return nullptr;
    auto draft = std::dynamic_pointer_cast<VKOLocalMessage>(draft_monitor_->target());
    return draft && !draft->is_deleted() ? draft : nullptr;
}

void VKOComposerSession::monitor(const std::shared_ptr<VKOLocalMessage>& draft) {
    draft_monitor_.reset();
    if (!draft) return;
    if (auto context = platform::entity::main_context::shared())
        draft_monitor_ = std::make_unique<platform::entity::object_monitor>(context, draft, this);
}

void VKOComposerSession::stop_draft_monitor() {
    draft_monitor_.reset();
}

// Offline too: what is typed is kept locally; reachability decides only
// whether a save is also uploaded.
void VKOComposerSession::start_auto_save() {
    std::weak_ptr<VKOComposerSession> weak = weak_from_this();
    auto_save_timer_ = std::make_shared<VKORepeater>(auto_save_interval, 0, platform::main_queue(),
                                                     [weak](VKORepeater&) {
                                                         if (auto self = weak.lock())
                                                             self->auto_save();
                                                     });
    auto_save_timer_->start();
    auto_saving = false;
}

void VKOComposerSession::reachability_changed(bool reachable) {
    if (!reachable) return;
    std::weak_ptr<VKOComposerSession> weak = weak_from_this();
    on_main([weak] {
        if (auto self = weak.lock()) self->upload_latest();
    });
}

void VKOComposerSession::auto_save() {
    if (composer_message && !composer_message->is_modified()) return;
    if (sending) {
        log_verbose("auto_save sending skip");
        return;
    }
    if (dismissing) {
        log_verbose("auto_save dismissing skip");
        return;
    }
    if (auto_saving) {
        log_verbose("auto_save auto_saving skip");
        return;
    }
    auto_saving = true;
    if (composer_message) composer_message->set_modified(false);
    log_verbose("auto_save");
    auto_save_started_ = std::chrono::steady_clock::now();
    std::weak_ptr<VKOComposerSession> weak = weak_from_this();
    save_draft(VKOComposerSaveOptions::auto_save(), [weak](std::optional<VKOLocalMessageInfo> info,
                                                           std::optional<VKOError> error) {
        auto self = weak.lock();
        if (!self) return;
        const std::chrono::duration<double> elapsed =
            std::chrono::steady_clock::now() - self->auto_save_started_;
        log_verbose("auto_saved " + std::to_string(elapsed.count()) + " seconds elapsed");
        self->auto_saving = false;
        if (error || !info) {
            log_error("cannot save draft " +
                      (error ? error_description(*error) : std::string("no draft")));
            // The change is still only on screen: the next tick saves it.
            if (self->composer_message) self->composer_message->mark_modified();
            return;
        }
        self->upload_waiting_ = *info;
        self->upload_latest();
    });
}

// One upload at a time, of the latest local save; offline it waits for the
// network to come back or for the next save.
void VKOComposerSession::upload_latest() {
    if (uploading_ || !upload_waiting_ || !reachable()) return;
    auto info = *upload_waiting_;
    upload_waiting_.reset();
    uploading_ = true;
    std::weak_ptr<VKOComposerSession> weak = weak_from_this();
    upload(info, [weak](std::optional<VKOError> error) {
        on_main([weak, error] {
            auto self = weak.lock();
            if (!self) return;
            self->uploading_ = false;
            if (error) log_error("cannot save draft " + error_description(*error));
            if (!self->sending && !self->dismissing) self->upload_latest();
        });
    });
}

void VKOComposerSession::upload(const VKOLocalMessageInfo& info,
                                std::function<void(std::optional<VKOError>)> done) {
    VKOActionManager::arguments args;
    args.draft_info = info;
    args.block = [done = std::move(done)](const std::optional<VKOError>& error) {
        if (done) done(error);
    };
    perform(vko_action_type::update_draft, std::move(args));
}

std::optional<VKOLocalMessageInfo> VKOComposerSession::create_draft_info() {
    auto surface = surface_.lock();
    auto row = draft();
    if (!row) {
        if (surface) surface->present_error(VKOError(draft_error::missing_draft));
        return std::nullopt;
    }
    try {
        return VKOLocalMessageInfo(row);
    } catch (const VKOError& error) {
        log_verbose("create_draft_info " + error_description(error));
        if (surface) surface->present_error(error);
        return std::nullopt;
    }
}

void VKOComposerSession::save_draft(VKOComposerSaveOptions options, save_completion done) {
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
    if (composer_message) {
        op->composer_message = composer_message->mutable_copy();
        op->live_message = composer_message;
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
    composer_queue.add_operation(op);
}

// One save with the attachments. It leaves nothing for the next tick and
// stands in for an auto-save still waiting for the network: either would
// replace the Gmail draft with one without them.
void VKOComposerSession::menu_save_draft() {
    if (composer_message) composer_message->mark_saved();
    std::weak_ptr<VKOComposerSession> weak = weak_from_this();
    save_draft(VKOComposerSaveOptions::menu_save(),
               [weak](std::optional<VKOLocalMessageInfo> info, std::optional<VKOError> error) {
                   auto self = weak.lock();
                   if (!self) return;
                   auto surface = self->surface_.lock();
                   if (error || !info) {
                       if (surface)
                           surface->present_error(error.value_or(draft_error::missing_draft));
                       return;
                   }
                   if (!self->reachable()) {
                       self->upload_waiting_ = *info;
                       return;
                   }
                   self->upload_waiting_.reset();
                   self->upload(*info, [weak](std::optional<VKOError> error) {
                       if (!error) return;
                       on_main([weak, error] {
                           if (auto self = weak.lock())
                               if (auto surface = self->surface_.lock())
                                   surface->present_error(*error);
                       });
                   });
               });
}

void VKOComposerSession::find_online_draft() {
    auto info = create_draft_info();
    if (!info || !info->gmail_draft_id.empty()) return;
    VKOActionManager::arguments args;
    args.draft_info = *info;
    perform(vko_action_type::find_draft, std::move(args));
}

// ---- send ----

void VKOComposerSession::send(std::int16_t send_and_archive) {
    std::weak_ptr<VKOComposerSession> weak = weak_from_this();
    on_main([weak, send_and_archive] {
        auto self = weak.lock();
        if (!self) return;
        if (self->sending) {
            log_warn("already sending");
            return;
        }
        if (!self->composer_message) {
            if (auto surface = self->surface_.lock())
                surface->present_error(VKOError(draft_error::missing_composer_message));
            return;
        }
        self->sending = true;
        self->check_recipients(send_and_archive);
    });
}

// Gmail refuses a message that has only a Reply-To address, so only To, Cc
// and Bcc count.
void VKOComposerSession::check_recipients(std::int16_t flag) {
    std::size_t count = 0;
    for (auto type : {recipient_type::to, recipient_type::cc, recipient_type::bcc})
        count += composer_message->get_recipients(type).size();
    if (count > 0) return check_sender(flag);
    auto surface = surface_.lock();
    if (!surface || !surface->has_window()) {
        sending = false;
        return;
    }
    std::weak_ptr<VKOComposerSession> weak = weak_from_this();
    surface->ask({localized("No recipients"),
                  localized("Please specify at least one recipient."),
                  {localized("Dismiss")}},
                 [weak, flag](int) {
                     if (auto self = weak.lock()) self->checks_done(false, flag);
                 });
}

void VKOComposerSession::check_sender(std::int16_t flag) {
    auto preference = services_.default_sender
                          ? services_.default_sender()
                          : VKOPreferenceData::shared().get_string("pref_default_sender");
    if (preference != std::optional<std::string>("pref_ask")) return check_subject(flag);
    auto surface = surface_.lock();
    if (!surface || !surface->has_window()) {
        sending = false;
        return;
    }
    const auto& shadow = composer_message->sender.account_shadow;
    ask_to_go_on({localized("Confirm Sender"),
                  localized("This message will be sent with " + (shadow ? shadow->mail : "")),
                  {localized("Confirm"), localized("Cancel")}},
                 flag, [](VKOComposerSession& self, std::int16_t f) { self.check_subject(f); });
}

void VKOComposerSession::check_subject(std::int16_t flag) {
    if (!composer_message->subject.empty()) return check_attachments(flag);
    auto surface = surface_.lock();
    if (!surface || !surface->has_window()) return checks_done(false, flag);
    ask_to_go_on({localized("Empty Subject"),
                  localized("Your message has an empty subject."),
                  {localized("Send Anyway"), localized("Dismiss")}},
                 flag, [](VKOComposerSession& self, std::int16_t f) { self.check_attachments(f); });
}

void VKOComposerSession::check_attachments(std::int16_t flag) {
    if (composer_message->attachments.empty()) return checks_done(true, flag);
    std::int64_t total = 0;
    for (const auto& attachment : composer_message->attachments) total += attachment.size;
    log_verbose("check_attachments size " + std::to_string(total));
    if (total <= attachment_limit) return checks_done(true, flag);
    auto surface = surface_.lock();
    if (!surface || !surface->has_window()) return checks_done(false, flag);
    char* size = g_format_size(static_cast<guint64>(total));
    const std::string formatted = size;
    g_free(size);
    ask_to_go_on({localized("Attachments size"),
                  localized("Attachments size is " + formatted +
                            ". Are you sure you want to send this message?"),
                  {localized("Send Anyway"), localized("Dismiss")}},
                 flag, [](VKOComposerSession& self, std::int16_t f) { self.checks_done(true, f); });
}

// The question's first button goes on with `next`; any other answer ends the
// checks unsent.
void VKOComposerSession::ask_to_go_on(const VKOComposerQuestion& question, std::int16_t flag,
                                      void (*next)(VKOComposerSession&, std::int16_t)) {
    auto surface = surface_.lock();
    if (!surface) return checks_done(false, flag);
    std::weak_ptr<VKOComposerSession> weak = weak_from_this();
    surface->ask(question, [weak, flag, next](int answer) {
        auto self = weak.lock();
        if (!self) return;
        if (answer == 0)
            next(*self, flag);
        else
            self->checks_done(false, flag);
    });
}

void VKOComposerSession::checks_done(bool passed, std::int16_t flag) {
    if (!passed) {
        sending = false;
        return;
    }
    composer_send(flag);
}

// The window goes away at once, but closes for good only once the last save
// has been written and handed over: a failed save brings it back with the
// error, so nothing typed is lost.
void VKOComposerSession::composer_send(std::int16_t flag) {
    log_verbose("composer_send send_and_archive " + std::to_string(flag));
    clean_composer();
    auto surface = surface_.lock();
    if (surface) surface->hide_window();
    std::weak_ptr<VKOComposerSession> weak = weak_from_this();
    auto save = [weak, flag] {
        auto self = weak.lock();
        if (!self) return;
        if (!self->draft()) {
            self->reopen_after_failure(VKOError(draft_error::missing_draft));
            return;
        }
        self->save_draft(
            VKOComposerSaveOptions::sending(flag),
            [weak](std::optional<VKOLocalMessageInfo> info, std::optional<VKOError> error) {
                auto self = weak.lock();
                if (!self) return;
                if (error) {
                    self->reopen_after_failure(*error);
                    return;
                }
                if (!info) {
                    self->reopen_after_failure(VKOError(draft_error::missing_draft));
                    return;
                }
                VKOActionManager::arguments args;
                args.draft_info = *info;
                args.block = [weak](const std::optional<VKOError>& error) {
                    if (!error) return;
                    on_main([weak, error] {
                        if (auto self = weak.lock()) self->present_app_error(*error);
                    });
                };
                self->perform(vko_action_type::send_draft, std::move(args));
                if (auto surface = self->surface_.lock()) surface->close_window();
                self->remove_composer_folder();
                if (self->on_closed) self->on_closed(true);
            });
    };
    if (surface)
        surface->flush(save);
    else
        save();
}

void VKOComposerSession::reopen_after_failure(const VKOError& error) {
    sending = false;
    dismissing = false;
    force_closing = false;
    if (!listening_) {
        reachability().multi_delegate.add(shared_from_this());
        listening_ = true;
    }
    start_auto_save();
    if (composer_message) composer_message->mark_modified();
    if (auto surface = surface_.lock()) {
        surface->show_window();
        surface->present_error(error);
    }
    if (on_closed) on_closed(false);
}

// ---- closing ----

void VKOComposerSession::close_composer() {
    std::weak_ptr<VKOComposerSession> weak = weak_from_this();
    on_main([weak] {
        auto self = weak.lock();
        if (!self) return;
        if (self->force_closing) {
            self->dismissing = true;
            self->save_and_close();
            return;
        }
        self->dismiss_composer();
    });
}

void VKOComposerSession::dismiss_composer() {
    auto surface = surface_.lock();
    if (sending) {
        if (surface) surface->close_window();
        return;
    }
    if (dismissing) return;
    dismissing = true;
    // What was typed last reaches the message before "never modified" is
    // judged.
    std::weak_ptr<VKOComposerSession> weak = weak_from_this();
    auto decide = [weak] {
        // The flush marks the message in a later turn of the main queue.
        platform::main_queue().async([weak] {
            auto self = weak.lock();
            if (!self) return;
            if (self->composer_message && self->composer_message->type != composer_type::editor &&
                !self->composer_message->is_ever_modified()) {
                self->clean_composer();
                self->discard_draft();
                if (auto surface = self->surface_.lock()) surface->close_window();
                if (self->on_closed) self->on_closed(true);
                return;
            }
            self->ask_save_draft();
        });
    };
    if (surface)
        surface->flush(decide);
    else
        decide();
}

void VKOComposerSession::ask_save_draft() {
    auto surface = surface_.lock();
    if (!surface || !surface->has_window()) {
        dismissing = false;
        return;
    }
    std::weak_ptr<VKOComposerSession> weak = weak_from_this();
    surface->ask({localized("Do you want to save your draft?"),
                  localized("Your draft will be discarded if you don't save it"),
                  {localized("Save"), localized("Cancel"), localized("Discard")},
                  false},
                 [weak](int answer) {
                     auto self = weak.lock();
                     if (!self) return;
                     if (answer == 0) {
                         self->save_and_close();
                     } else if (answer == 2) {
                         self->clean_composer();
                         if (auto surface = self->surface_.lock()) surface->hide_window();
                         self->discard_draft();
                         if (auto surface = self->surface_.lock()) surface->close_window();
                         if (self->on_closed) self->on_closed(true);
                     } else {
                         self->dismissing = false;
                     }
                 });
}

// Save and forced close: hidden at once, flushed, saved with attachments and
// editing ended, handed over for upload, then closed; a failed save shows
// the window again with the error.
void VKOComposerSession::save_and_close() {
    clean_composer();
    auto surface = surface_.lock();
    if (surface) surface->hide_window();
    std::weak_ptr<VKOComposerSession> weak = weak_from_this();
    auto save = [weak] {
        auto self = weak.lock();
        if (!self) return;
        if (!self->draft()) {
            self->reopen_after_failure(VKOError(draft_error::missing_draft));
            return;
        }
        self->save_draft(
            VKOComposerSaveOptions::closing(),
            [weak](std::optional<VKOLocalMessageInfo> info, std::optional<VKOError> error) {
                auto self = weak.lock();
                if (!self) return;
                if (error || !info) {
                    self->reopen_after_failure(error.value_or(draft_error::missing_draft));
                    return;
                }
                if (self->reachable())
                    self->upload(*info, [weak](std::optional<VKOError> error) {
                        if (!error) return;
                        on_main([weak, error] {
                            if (auto self = weak.lock()) self->present_app_error(*error);
                        });
                    });
                if (auto surface = self->surface_.lock()) surface->close_window();
                self->remove_composer_folder();
                if (self->on_closed) self->on_closed(true);
            });
    };
    if (surface)
        surface->flush(save);
    else
        save();
}

// The delete waits for the saves already queued: one that ended after it
// would upload the draft again.
void VKOComposerSession::discard_draft() {
    auto info = create_draft_info();
    if (!info) return;
    info->delete_local = 1;
    auto barrier = std::make_shared<composer_barrier>();
    auto services = services_;
    // The saves the barrier waits for read the attachments from the folder;
    // once they have ended nothing needs it any more.
    auto folder = composer_message ? composer_message->composer_folder : std::nullopt;
    barrier->set_complete_block([info, services, folder](const std::shared_ptr<VKOBaseOperation>&) {
        on_main([info, services, folder] {
            remove_folder(folder);
            VKOActionManager::arguments args;
            args.draft_info = *info;
            args.block = [services](const std::optional<VKOError>& error) {
                if (error && services.present_app_error) services.present_app_error(*error);
            };
            if (services.perform_action)
                services.perform_action(vko_action_type::delete_draft, std::move(args));
            else
                VKOActionManager::shared()->perform_action(vko_action_type::delete_draft,
                                                           std::move(args));
        });
    });
    composer_queue.add_operation(barrier);
}

// The last save has copied every attachment into the store; the folder's
// copies and the editor's page are of no further use.
void VKOComposerSession::remove_composer_folder() {
    if (composer_message) remove_folder(composer_message->composer_folder);
}

void VKOComposerSession::clean_composer() {
    log_verbose("clean_composer");
    if (listening_) {
        reachability().multi_delegate.remove(this);
        listening_ = false;
    }
    if (auto_save_timer_) {
        auto_save_timer_->pause();
        auto_save_timer_.reset();
    }
    if (auto surface = surface_.lock()) surface->close_suggestions();
}

// ---- change of sender ----

void VKOComposerSession::change_sender(const std::shared_ptr<VKOAccount>& account) {
    auto surface = surface_.lock();
    if (!surface || !account) return;
    const auto old_sender = stored_sender_;
    std::weak_ptr<VKOComposerSession> weak = weak_from_this();
    surface->change_signature(account, [weak, account, old_sender](std::optional<VKOError> error) {
        auto self = weak.lock();
        if (!self) return;
        if (error) {
            log_error("editor_did_change_sender " + error->localized_description());
            return;
        }
        self->save_draft(VKOComposerSaveOptions::change_of_sender(),
                         [weak, account, old_sender](std::optional<VKOLocalMessageInfo>,
                                                     std::optional<VKOError> error) {
                             auto self = weak.lock();
                             if (!self) return;
                             if (error) {
                                 log_error("editor_did_change_sender composer_save " +
                                           error->localized_description());
                                 return;
                             }
                             self->start_change_sender(account, old_sender);
                         });
    });
}

void VKOComposerSession::start_change_sender(const std::shared_ptr<VKOAccount>& account,
                                             const VKOComposerRenderSender& old_sender) {
    auto old_draft = draft();
    auto_saving = true;
    if (auto_save_timer_) {
        auto_save_timer_->pause();
        auto_save_timer_.reset();
    }
    stop_draft_monitor();
    auto op = std::make_shared<VKODraftChangeSenderDataOperation>();
    op->account = account;
    op->draft = old_draft;
    if (composer_message) op->composer_message = composer_message->mutable_copy();
    std::weak_ptr<VKOComposerSession> weak = weak_from_this();
    op->set_complete_block([weak, account, old_draft,
                            old_sender](const std::shared_ptr<VKOBaseOperation>& finished) {
        auto error = finished->error();
        auto result = finished->result_as<VKOLocalMessagePtr>().value_or(nullptr);
        on_main([weak, account, old_draft, old_sender, error, result] {
            auto self = weak.lock();
            if (!self) return;
            if (error || !result) {
                if (!error) log_error("start_change_sender missing draft");
                self->change_sender_failed(old_draft, old_sender,
                                           error.value_or(draft_error::missing_draft));
                return;
            }
            if (self->composer_message)
                self->composer_message->sender =
                    VKOComposerRenderSender(std::make_shared<VKOAccountShadow>(account));
            self->stored_sender_ =
                self->composer_message ? self->composer_message->sender : VKOComposerRenderSender();
            self->monitor(result);
            self->start_auto_save();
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
            info->delete_local = 1;
            VKOActionManager::arguments args;
            args.draft_info = *info;
            args.block = [](const std::optional<VKOError>& error) {
                if (error)
                    log_error("end_change_sender delete_draft " + error->localized_description());
            };
            self->perform(vko_action_type::delete_draft, std::move(args));
        });
    });
    composer_queue.add_operation(op);
}

// The composer goes on with the old draft: watched and auto-saved again,
// with the old sender and its signature back on screen.
void VKOComposerSession::change_sender_failed(const std::shared_ptr<VKOLocalMessage>& old_draft,
                                              const VKOComposerRenderSender& old_sender,
                                              const VKOError& error) {
    monitor(old_draft);
    if (composer_message) {
        composer_message->sender = old_sender;
        composer_message->mark_modified();
    }
    start_auto_save();
    auto surface = surface_.lock();
    if (!surface) return;
    if (old_sender.account_shadow && old_sender.account_shadow->account)
        surface->show_sender(old_sender.account_shadow->account);
    surface->present_error(error);
}
