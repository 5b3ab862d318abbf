#include "composer/window/composer_session.h"

#include <glib.h>

#include <utility>

#include "Core/logging/log.h"
#include "Core/preferences/preference_data.h"
#include "Core/utilities/repeater.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/localization.h"
#include "platform/text/mail_address.h"
#include "store/model/model.h"
#include "store/shadow/account_shadow.h"

using platform::localized;

namespace {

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
    : surface_(std::move(surface)), services_(std::move(services)) {
    VKODraftKeeperServices drafts;
    drafts.perform_action = services_.perform_action;
    if (!drafts.perform_action)
        drafts.perform_action = [](vko_action_type type, VKOActionManager::arguments args) {
            VKOActionManager::shared()->perform_action(type, std::move(args));
        };
    drafts.reachable = [network = services_.reachability] {
        return (network ? *network : VKOReachability::shared()).reachable_now();
    };
    drafts.present_error = [weak = surface_](const VKOError& error) {
        if (auto surface = weak.lock()) surface->present_error(error);
    };
    drafts.present_app_error = [present = services_.present_app_error](const VKOError& error) {
        if (present) present(error);
    };
    // The keeper lives no longer than this session.
    drafts.may_upload_next = [this] { return !sending && !dismissing; };
    keeper_ = std::make_shared<VKODraftKeeper>(std::move(drafts));
}

VKOComposerSession::~VKOComposerSession() {
    log_verbose("VKOComposerController deinit");
    if (listening_) reachability().multi_delegate.remove(this);
    auto_save_timer_.reset();
}

VKOReachability& VKOComposerSession::reachability() const {
    return services_.reachability ? *services_.reachability : VKOReachability::shared();
}

void VKOComposerSession::start(const std::shared_ptr<VKOLocalMessage>& draft,
                               std::shared_ptr<VKOComposerProxyMessage> message) {
    composer_message = std::move(message);
    if (composer_message) stored_sender_ = composer_message->sender;
    keeper_->watch(draft);
    if (!listening_) {
        reachability().multi_delegate.add(shared_from_this());
        listening_ = true;
    }
    start_auto_save();
}

void VKOComposerSession::stop_draft_monitor() {
    keeper_->stop_watching();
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
        if (auto self = weak.lock()) self->keeper_->upload_latest();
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
    keeper_->auto_save(composer_message, [weak](std::optional<VKOLocalMessageInfo> info,
                                                std::optional<VKOError> error) {
        auto self = weak.lock();
        if (!self) return;
        const std::chrono::duration<double> elapsed =
            std::chrono::steady_clock::now() - self->auto_save_started_;
        log_verbose("auto_saved " + std::to_string(elapsed.count()) + " seconds elapsed");
        self->auto_saving = false;
        // The change is still only on screen: the next tick saves it.
        if ((error || !info) && self->composer_message) self->composer_message->mark_modified();
    });
}

void VKOComposerSession::save_draft(VKOComposerSaveOptions options, save_completion done) {
    keeper_->save(options, composer_message, std::move(done));
}

// It leaves nothing for the next tick: the Gmail draft keeps the
// attachments this save uploads.
void VKOComposerSession::menu_save_draft() {
    if (composer_message) composer_message->mark_saved();
    std::weak_ptr<VKOComposerSession> weak = weak_from_this();
    after_sender_change([weak] {
        if (auto self = weak.lock()) self->keeper_->menu_save(self->composer_message);
    });
}

void VKOComposerSession::find_online_draft() {
    keeper_->find_online();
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
        // The body the user sees is not the message's: nothing goes out
        // that the user could not read or write.
        if (auto surface = self->surface_.lock();
            surface && surface->editor_state() == VKOEditorPageState::failed) {
            surface->present_error(editor_page_failed_error());
            return;
        }
        self->sending = true;
        self->checking_ = true;
        self->check_recipients(send_and_archive);
    });
}

// Gmail refuses a message that has only a Reply-To address, so only To, Cc
// and Bcc count.
void VKOComposerSession::check_recipients(std::int16_t flag) {
    std::size_t count = 0;
    for (auto type : {recipient_type::to, recipient_type::cc, recipient_type::bcc})
        count += composer_message->get_recipients(type).size();
    if (count > 0) return check_addresses(flag);
    auto surface = surface_.lock();
    if (!surface || !surface->has_window()) return checks_done(false, flag);
    std::weak_ptr<VKOComposerSession> weak = weak_from_this();
    surface->ask({localized("No recipients"),
                  localized("Please specify at least one recipient."),
                  {localized("Dismiss")}},
                 [weak, flag](int) {
                     if (auto self = weak.lock()) self->checks_done(false, flag);
                 });
}

// A recipient that is no mail address (a name cut from its address, a
// typo) would make Gmail refuse the whole message, or send it nowhere: the
// user corrects it first.
void VKOComposerSession::check_addresses(std::int16_t flag) {
    std::string invalid;
    for (auto type :
         {recipient_type::to, recipient_type::cc, recipient_type::bcc, recipient_type::replyto})
        for (const auto& address : composer_message->get_recipients(type))
            if (!platform::is_mail_address(address.mail))
                invalid += (invalid.empty() ? "" : ", ") + address.mail;
    if (invalid.empty()) return check_sender(flag);
    auto surface = surface_.lock();
    if (!surface || !surface->has_window()) return checks_done(false, flag);
    std::weak_ptr<VKOComposerSession> weak = weak_from_this();
    surface->ask(
        {localized("Invalid Recipient"),
         localized("Not a mail address: " + invalid + ". Correct or remove it before sending."),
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
    if (!surface || !surface->has_window()) return checks_done(false, flag);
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
    checking_ = false;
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
    keeper_->hold_send();
    clean_composer();
    std::weak_ptr<VKOComposerSession> weak = weak_from_this();
    auto save = [weak, flag] {
        auto self = weak.lock();
        if (!self) return;
        self->keeper_->send(flag, self->composer_message, self->close_when_handed_over());
    };
    hide_then_save(save);
}

VKODraftKeeper::handover_completion VKOComposerSession::close_when_handed_over() {
    std::weak_ptr<VKOComposerSession> weak = weak_from_this();
    return [weak](std::optional<VKOError> error) {
        auto self = weak.lock();
        if (!self) return;
        if (error) return self->reopen_after_failure(*error);
        if (auto surface = self->surface_.lock()) surface->close_window();
        self->remove_composer_folder();
        if (self->on_closed) self->on_closed(true);
    };
}

// The window goes once the input it holds for the page (the words typed
// before a question's Save, say) has reached the page, which a hidden
// window would drop.
void VKOComposerSession::hide_then_save(std::function<void()> save) {
    auto surface = surface_.lock();
    if (!surface) return last_save_when_ready(std::move(save));
    std::weak_ptr<VKOComposerSession> weak = weak_from_this();
    surface->when_input_passed([weak, save = std::move(save)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        if (auto surface = self->surface_.lock()) surface->hide_window();
        self->last_save_when_ready(std::move(save));
    });
}

void VKOComposerSession::last_save_when_ready(std::function<void()> save) {
    std::weak_ptr<VKOComposerSession> weak = weak_from_this();
    after_sender_change([weak, save = std::move(save)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        self->when_attachments_added([weak, save = std::move(save)] {
            auto self = weak.lock();
            if (!self) return;
            if (auto surface = self->surface_.lock())
                surface->flush(save);
            else
                save();
        });
    });
}

void VKOComposerSession::when_attachments_added(std::function<void()> then) {
    auto surface = surface_.lock();
    if (!surface) return then();
    std::weak_ptr<VKOComposerSession> weak = weak_from_this();
    surface->attachments_added([weak, then = std::move(then)](std::vector<std::string> failed) {
        auto self = weak.lock();
        if (!self) return;
        if (failed.empty()) return then();
        std::string names;
        for (const auto& name : failed)
            names += (names.empty() ? "\u201c" : ", \u201c") + name + "\u201d";
        log_warn("attachments not added " + std::to_string(failed.size()));
        // A send or close has hidden the window already.
        if (self->sending || self->dismissing) self->reopen();
        if (auto surface = self->surface_.lock())
            surface->ask({localized("Attachment not added"),
                          localized("These files could not be added to the message: ") + names,
                          {localized("OK")}},
                         [](int) {});
    });
}

void VKOComposerSession::reopen_after_failure(const VKOError& error) {
    reopen();
    if (auto surface = surface_.lock()) surface->present_error(error);
}

void VKOComposerSession::reopen() {
    keeper_->release_holds();
    sending = false;
    dismissing = false;
    force_closing = false;
    if (!listening_) {
        reachability().multi_delegate.add(shared_from_this());
        listening_ = true;
    }
    start_auto_save();
    if (composer_message) composer_message->mark_modified();
    if (auto surface = surface_.lock()) surface->show_window();
    if (on_closed) on_closed(false);
}

// ---- closing ----

void VKOComposerSession::close_composer() {
    std::weak_ptr<VKOComposerSession> weak = weak_from_this();
    on_main([weak] {
        auto self = weak.lock();
        if (!self) return;
        if (self->force_closing) {
            // Nothing the window asks can be answered once it is gone: a
            // send waiting for its answer is called off, the draft saved.
            if (auto surface = self->surface_.lock()) surface->withdraw_questions();
            self->dismissing = true;
            self->save_and_close();
            return;
        }
        self->dismiss_composer();
    });
}

void VKOComposerSession::dismiss_composer() {
    auto surface = surface_.lock();
    // A send that waits for the answer to its question has sent nothing:
    // the close calls it off and asks as it would without it.
    if (checking_ && surface) surface->withdraw_questions();
    if (sending) {
        if (surface) surface->close_window();
        return;
    }
    if (dismissing) return;
    dismissing = true;
    // A composer known to be changed asks at once: the question waits for
    // no read of the page, however busy the page is with a long body (or
    // still loading, with the keys typed into it held).
    if ((composer_message && (composer_message->type == composer_type::editor ||
                              composer_message->is_ever_modified())) ||
        (surface && surface->body_typed_in())) {
        ask_save_draft();
        return;
    }
    // Otherwise what the page shows reaches the message before "never
    // modified" is judged.
    std::weak_ptr<VKOComposerSession> weak = weak_from_this();
    auto decide = [weak] {
        // The flush marks the message in a later turn of the main queue.
        platform::main_queue().async([weak] {
            auto self = weak.lock();
            if (!self) return;
            // A page that has not started holds nothing the message could
            // be compared with, so "never modified" says nothing: the draft
            // is kept, never discarded unasked.
            auto surface = self->surface_.lock();
            if (surface && surface->editor_state() != VKOEditorPageState::ready) {
                self->save_and_close();
                return;
            }
            if (self->composer_message && self->composer_message->type != composer_type::editor &&
                !self->composer_message->is_ever_modified()) {
                self->clean_composer();
                self->discard_draft();
                if (surface) surface->close_window();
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
    keeper_->hold_close();
    clean_composer();
    std::weak_ptr<VKOComposerSession> weak = weak_from_this();
    auto save = [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->keeper_->close_save(self->composer_message, self->close_when_handed_over());
    };
    hide_then_save(save);
}

void VKOComposerSession::discard_draft() {
    // The saves the discard waits for read the attachments from the folder;
    // once they have ended, and no copy is still writing into it, nothing
    // needs it any more.
    auto folder = composer_message ? composer_message->composer_folder : std::nullopt;
    std::weak_ptr<VKOComposerSurface> weak_surface = surface_;
    keeper_->discard([folder, weak_surface] {
        if (auto surface = weak_surface.lock())
            surface->attachments_added(
                [folder](std::vector<std::string>) { remove_folder(folder); });
        else
            remove_folder(folder);
    });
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

namespace {

// A change of sender under way: it ends when its last step says so, or when
// the last step that holds it is dropped without running (a page that
// could not take the signature, a failed save).
class sender_change_turn {
  public:
    explicit sender_change_turn(std::function<void()> ended) : ended_(std::move(ended)) {}
    sender_change_turn(const sender_change_turn&) = delete;
    sender_change_turn& operator=(const sender_change_turn&) = delete;
    ~sender_change_turn() { end(); }
    void end() {
        if (auto ended = std::exchange(ended_, nullptr)) ended();
    }

  private:
    std::function<void()> ended_;
};

}  // namespace

void VKOComposerSession::change_sender(const std::shared_ptr<VKOAccount>& account) {
    auto surface = surface_.lock();
    if (!surface || !account) return;
    const auto old_sender = stored_sender_;
    std::weak_ptr<VKOComposerSession> weak = weak_from_this();
    ++sender_changes_;
    auto turn = std::make_shared<sender_change_turn>([weak] {
        if (auto self = weak.lock()) self->sender_change_ended();
    });
    surface->change_signature(account, [weak, account, old_sender,
                                        turn](std::optional<VKOError> error) {
        auto self = weak.lock();
        if (!self) return;
        if (error) {
            log_error("editor_did_change_sender " + error->localized_description());
            return turn->end();
        }
        self->save_draft(VKOComposerSaveOptions::change_of_sender(),
                         [weak, account, old_sender, turn](std::optional<VKOLocalMessageInfo>,
                                                           std::optional<VKOError> error) {
                             auto self = weak.lock();
                             if (!self) return;
                             if (error) {
                                 log_error("editor_did_change_sender composer_save " +
                                           error->localized_description());
                                 return turn->end();
                             }
                             self->start_change_sender(account, old_sender,
                                                       [turn] { turn->end(); });
                         });
    });
}

void VKOComposerSession::after_sender_change(std::function<void()> then) {
    if (sender_changes_ == 0) return then();
    after_sender_change_.push_back(std::move(then));
}

void VKOComposerSession::sender_change_ended() {
    if (sender_changes_ == 0 || --sender_changes_ > 0) return;
    for (auto& then : std::exchange(after_sender_change_, {})) then();
}

void VKOComposerSession::start_change_sender(const std::shared_ptr<VKOAccount>& account,
                                             const VKOComposerRenderSender& old_sender,
                                             std::function<void()> ended) {
    auto_saving = true;
    if (auto_save_timer_) {
        auto_save_timer_->pause();
        auto_save_timer_.reset();
    }
    std::weak_ptr<VKOComposerSession> weak = weak_from_this();
    keeper_->change_sender(account, composer_message,
                           [weak, account, old_sender, ended](std::optional<VKOError> error) {
                               auto self = weak.lock();
                               if (!self) return;
                               if (error) {
                                   self->change_sender_failed(old_sender, *error);
                                   return ended();
                               }
                               if (self->composer_message)
                                   self->composer_message->sender = VKOComposerRenderSender(
                                       std::make_shared<VKOAccountShadow>(account));
                               self->stored_sender_ = self->composer_message
                                                          ? self->composer_message->sender
                                                          : VKOComposerRenderSender();
                               self->start_auto_save();
                               ended();
                           });
}

// The composer goes on with the old draft (watched again by the keeper):
// auto-saved again, with the old sender and its signature back on screen.
void VKOComposerSession::change_sender_failed(const VKOComposerRenderSender& old_sender,
                                              const VKOError& error) {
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
