// The quit: the questions asked while drafts are open, sends are handed over
// or actions run, the deferred quit that waits for them, and the quit of a
// terminate signal.
#include <chrono>
#include <memory>

#include "Core/config/config.h"
#include "Core/lifecycle/app_life_cycle.h"
#include "Core/lifecycle/reachability.h"
#include "Core/logging/log.h"
#include "app/shell/app_delegate.h"
#include "composer/drafts/draft_operations.h"
#include "composer/editor/ui/composer_wk_web_view.h"
#include "composer/window/composer_manager.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/localization.h"
#include "platform/ui/alert.h"

namespace {

// How long a terminate signal waits for the open drafts to be written.
constexpr auto kSignalGrace = std::chrono::seconds(5);

using platform::localized;

}  // namespace

void AppDelegate::request_termination() {
    if (!launched_) {
        application_->quit();
        return;
    }
    if (VKOAppLifeCycle::shared().terminating) {
        terminate_now();
        return;
    }
    // One confirmation at a time: a second request while one is open waits
    // for its answer.
    if (asking_) return;
    asking_ = true;
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // A signature's edits not stored are asked about as closing the
    // preferences would.
    preference_opener->before_quit([weak](bool may_quit) {
        auto self = weak.lock();
        if (!self) return;
        if (!may_quit) {
            self->asking_ = false;
            return;
        }
        self->confirm_quit_work();
    });
}

void AppDelegate::confirm_quit_work() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    confirm_quit_composing([weak](bool cancel) {
        auto self = weak.lock();
        if (!self) return;
        if (cancel) {
            self->asking_ = false;
            return;
        }
        self->confirm_quit_sending([weak](bool cancel) {
            auto self = weak.lock();
            if (!self) return;
            if (cancel) {
                self->asking_ = false;
                return;
            }
            self->confirm_quit_pending([weak](bool cancel) {
                auto self = weak.lock();
                if (!self) return;
                self->asking_ = false;
                if (!cancel) self->terminate_now();
            });
        });
    });
}

// The session is ending or the user interrupted the program: a question
// would hold it until it is killed and what was typed is lost. Each open
// composer saves its draft as the quit's Quit answer does, what is still to
// send or do stays queued for the next start, and the process ends once the
// drafts are written, or after a grace period if a save hangs. A second
// signal ends it at once.
void AppDelegate::terminate_on_signal() {
    if (!launched_) {
        application_->quit();
        return;
    }
    if (signalled_) {
        log_warn("terminate signal again, ending now");
        terminate_now();
        return;
    }
    signalled_ = true;
    log_info("terminate signal");
    VKOAppLifeCycle::shared().terminating = true;
    VKOLaunchServices::shared().actions->stop_retrying();
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    auto ended = std::make_shared<bool>(false);
    auto end = [weak, ended](const char* failure) {
        if (*ended) return;
        *ended = true;
        if (failure) log_error(std::string("terminate signal: ") + failure);
        if (auto self = weak.lock()) self->terminate_now();
    };
    platform::main_queue().after(
        std::chrono::duration_cast<platform::clock::duration>(kSignalGrace),
        [end] { end("the drafts' saves did not end in time"); });
    VKOComposerMacManager::shared()->force_close_all(
        [end](bool all_saved) { end(all_saved ? nullptr : "a draft could not be saved"); });
}

void AppDelegate::confirm_quit_composing(answer next) {
    if (open_composers().empty()) {
        next(false);
        return;
    }
    // Keys a composer still holds for its page go there first: asked
    // before, the question would take them, a space answering it.
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    VKOComposerMacManager::shared()->when_input_passed([weak, next = std::move(next)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        platform::ui::show_alert(
            self->main_controller_.get(),
            {localized("Editing Draft"),
             localized("Are you sure you want to quit?\u00a0Email still being composed"),
             {localized("Cancel"), localized("Quit")}},
            [weak, next = std::move(next)](int choice) {
                auto self = weak.lock();
                if (!self) return;
                if (choice == 1) {
                    // Each composer saves and uploads its draft without
                    // asking, and the deferred quit ends the process once
                    // they are done. A composer whose save fails comes back
                    // with its error and holds the quit while it is open.
                    VKOComposerMacManager::shared()->force_close_all(nullptr);
                    self->hide_visible_windows();
                }
                next(true);
            });
    });
}

// A composer's send counts from the Send itself: its window is gone before
// its last save is written and the send handed over.
std::size_t AppDelegate::sends_in_progress() {
    return VKOLaunchServices::shared().actions->sending_count() +
           VKODraftKeeper::sends_in_progress();
}

void AppDelegate::confirm_quit_sending(answer next) {
    if (sends_in_progress() == 0) {
        next(false);
        return;
    }
    platform::ui::show_alert(
        main_controller_.get(),
        {localized("Sending Messages"),
         localized("Kova Mail is currently sending a message"),
         {localized("Wait"), localized("Complete and Quit"), localized("Quit")}},
        [this, next = std::move(next)](int choice) {
            if (choice == 1) hide_visible_windows();
            next(choice != 2);
        });
}

void AppDelegate::confirm_quit_pending(answer next) {
    if (VKOLaunchServices::shared().actions->acting() <= 0) {
        next(false);
        return;
    }
    platform::ui::show_alert(
        main_controller_.get(),
        {localized("Pending Operations"),
         localized("Kova Mail has pending operations"),
         {localized("Wait"), localized("Complete and Quit"), localized("Quit")}},
        [this, next = std::move(next)](int choice) {
            if (choice == 1) hide_visible_windows();
            next(choice != 2);
        });
}

void AppDelegate::hide_visible_windows() {
    auto& life_cycle = VKOAppLifeCycle::shared();
    if (life_cycle.terminating) return;
    life_cycle.terminating = true;
    for (Gtk::Window* w : application_->get_windows()) {
        if (w->get_visible()) w->hide();
    }
    // A composer still handing its send over closes its window last: that
    // close must not end the application before the send is done. The quit
    // the close timer makes ends it whatever holds it.
    application_->hold();
    VKOLaunchServices::shared().actions->stop_retrying();
    app_close_timer().start();
}

// The quit's last saves and sends reach Gmail after the windows have gone:
// one Gmail refused would end with the process, its new text only on this
// computer and no word said. The quit waits for the user, who may stay
// (and take the draft up again from Drafts) or quit all the same.
void AppDelegate::hold_quit_for(const VKOActionManager::refusal& told) {
    if (signalled_) return;
    ++refusals_unanswered_;
    if (main_controller_) main_controller_->present();
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    platform::ui::show_alert(
        main_controller_.get(), {told.title, told.text, {localized("Cancel"), localized("Quit")}},
        [weak](int choice) {
            auto self = weak.lock();
            if (!self) return;
            --self->refusals_unanswered_;
            log_info(choice == 1 ? "quit after a refusal" : "quit called off after a refusal");
            if (choice != 1) self->stay_running();
        });
}

void AppDelegate::stay_running() {
    auto& life_cycle = VKOAppLifeCycle::shared();
    if (!life_cycle.terminating) return;
    life_cycle.terminating = false;
    if (app_close_timer_) app_close_timer_->pause();
    // The quit's hold on the application stays: a quit from now on ends the
    // process itself, and the composers closed by the quit are gone.
    VKOLaunchServices::shared().actions->resume_retrying();
    if (main_controller_) main_controller_->present();
}

bool AppDelegate::can_quit_now() const {
    const auto& actions = *VKOLaunchServices::shared().actions;
    return refusals_unanswered_ == 0 && open_composers().empty() && sends_in_progress() == 0 &&
           VKODraftKeeper::closes_in_progress() == 0 && actions.acting() < 1;
}

VKORepeater& AppDelegate::app_close_timer() {
    if (!app_close_timer_) {
        std::weak_ptr<AppDelegate> weak = weak_from_this();
        app_close_timer_ =
            std::make_unique<VKORepeater>(1.0, 0.0, platform::main_queue(), [weak](VKORepeater&) {
                auto self = weak.lock();
                if (self && self->can_quit_now()) self->request_termination();
            });
        app_close_timer_->start();
    }
    return *app_close_timer_;
}

void AppDelegate::terminate_now() {
    VKOReachability::shared().stop_listening();
    if (window_state) window_state->save_frame();
    VKOConfig::shared().empty_drops();
    VKOComposerWKWebView::release_started();
    application_->quit();
}
