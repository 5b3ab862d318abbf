/*
 * Keeps the list of open composer windows and answers for them as a group: which show a draft,
 * which belong to an account, when their held keys have passed, whether they closed with
 * everything saved. A finished operation hands its draft to launch_composer, which hops to the
 * main queue, where a window controller is made, listed, filled and shown. The controller leaves
 * the list once its close is reported through the owner object. The list has no lock and grows
 * only on the main queue, so the other calls belong there too.
 */
#include "composer/window/composer_manager.h"

#include <algorithm>
#include <optional>

#include "Core/logging/log.h"
#include "composer/commands/compose_commands.h"
#include "composer/drafts/draft_operations.h"
#include "composer/editor/ui/composer_wk_web_view.h"
#include "composer/window/ui/composer_window.h"
#include "mainwindow/presenters/presenter_utility.h"
#include "platform/dispatch/queue.h"
#include "store/model/model.h"

// Hears of the composer windows' real closes for the manager.
class VKOComposerManagerOwner final : public VKOManageWindowControllerProtocol {
  public:
    explicit VKOComposerManagerOwner(VKOComposerMacManager& manager) : manager_(manager) {}
    void window_controller_closed(VKOGenericWindowController& controller) override {
        // A controller of another class casts to null, which equals no listed composer, so its
        // close removes nothing.
        manager_.removed(dynamic_cast<VKOComposerWindowController*>(&controller));
    }

  private:
    // A plain reference that keeps nothing alive: the manager must outlive every close reported
    // here.
    VKOComposerMacManager& manager_;
};

std::shared_ptr<VKOComposerMacManager> VKOComposerMacManager::shared() {
    static std::shared_ptr<VKOComposerMacManager> manager(new VKOComposerMacManager());
    return manager;
}

VKOComposerMacManager::VKOComposerMacManager()
    : owner_(std::make_shared<VKOComposerManagerOwner>(*this)) {
    present_error = [](const VKOError& error) { VKOErrorUtility::present_error(error); };
}

VKOComposerMacManager::~VKOComposerMacManager() = default;

// May be called off the main queue, since errors and the window itself are both queued there. A
// null operation, a result of another type and a null draft all end in the same missing-draft
// error.
void VKOComposerMacManager::launch_composer(const std::shared_ptr<VKOBaseOperation>& op) {
    auto self = shared_from_this();
    if (op && op->error()) {
        auto error = *op->error();
        log_error("launch_composer " + error.localized_description());
        platform::main_queue().async([self, error] { self->present_error(error); });
        return;
    }
    auto draft = op ? op->result_as<std::shared_ptr<VKOLocalMessage>>().value_or(nullptr) : nullptr;
    if (!draft) {
        log_error("launch_composer missing draft");
        platform::main_queue().async(
            [self] { self->present_error(VKOError(draft_error::missing_draft)); });
        return;
    }
    open_composer_window(std::move(draft));
}

void VKOComposerMacManager::open_composer_window(std::shared_ptr<VKOLocalMessage> draft) {
    auto self = shared_from_this();
    // The block holds the manager and the draft, so both last until the main queue gets to it.
    platform::main_queue().async(
        [self, draft = std::move(draft)] { self->show_composer_window(draft); });
}

void VKOComposerMacManager::show_composer_window(const std::shared_ptr<VKOLocalMessage>& draft) {
    auto controller =
        open_window_controller<VKOComposerWindowController>(composer_frame_key, owner_);
    // Listed before it is filled, so a composer counts in composer_count even while its draft is
    // still being loaded into it.
    composers_.push_back(controller);
    if (window_opened && controller->window()) window_opened(*controller->window());
    if (auto composer = controller->composer()) {
        composer->view();
        composer->create_composer_message(draft);
    }
    controller->show_window();
}

void VKOComposerMacManager::removed(const VKOComposerWindowController* controller) {
    std::erase_if(composers_, [controller](const auto& c) { return c.get() == controller; });
}

std::size_t VKOComposerMacManager::composer_count() const {
    return composers_.size();
}

namespace {

// Describes one composer for callers outside, or gives nothing while it lacks a window, a composer
// or a draft.
std::optional<VKOOpenComposer> open_composer(
    const std::shared_ptr<VKOComposerWindowController>& controller) {
    auto* window = controller->window();
    auto composer = controller->composer();
    if (!window || !composer) return std::nullopt;
    auto draft = composer->session()->draft();
    if (!draft) return std::nullopt;
    // Weak, so that a caller keeping the result does not keep a closed composer alive; bringing it
    // forward then does nothing.
    std::weak_ptr<VKOComposerWindowController> weak = controller;
    return VKOOpenComposer{draft,
                           [weak] {
                               if (auto c = weak.lock()) c->show_window();
                           },
                           window->get_title()};
}

}  // namespace

std::vector<VKOOpenComposer> VKOComposerMacManager::visible_composers() const {
    std::vector<VKOOpenComposer> open;
    for (const auto& controller : composers_) {
        auto* window = controller->window();
        if (!window || !window->get_visible()) continue;
        if (auto composer = open_composer(controller)) open.push_back(std::move(*composer));
    }
    return open;
}

// Unlike visible_composers, this includes composers whose window is hidden. Accounts are compared
// by pointer, so the caller must pass the same object the draft holds; a null account matches
// nothing, even a draft without a sender.
std::vector<VKOOpenComposer> VKOComposerMacManager::composers_of(
    const std::shared_ptr<VKOAccount>& account) const {
    std::vector<VKOOpenComposer> open;
    if (!account) return open;
    for (const auto& controller : composers_) {
        auto composer = open_composer(controller);
        if (composer &&
            (composer->draft->account() == account || composer->draft->sender() == account))
            open.push_back(std::move(*composer));
    }
    return open;
}

bool VKOComposerMacManager::bring_composer_forward(const std::string& zguid) {
    for (auto& open : visible_composers())
        if (composer_shows_draft(open.draft, zguid)) {
            open.bring_forward();
            return true;
        }
    return false;
}

// True means a visible composer showing this draft took the notice; false leaves it to the caller
// to tell the user in some other way. Only the first match is told.
bool VKOComposerMacManager::tell_refusal(const std::string& zguid, const std::string& title,
                                         const std::string& text) {
    for (const auto& controller : composers_) {
        auto composer = controller->composer();
        if (!composer || !composer->has_window()) continue;
        auto draft = composer->session()->draft();
        if (!draft || draft->zguid() != zguid) continue;
        composer->tell_refusal(title, text);
        return true;
    }
    return false;
}

// Runs `then` at once when no page holds input, otherwise after the last holding page reports.
// With three composers of which two hold keys, the count goes 2, 1, 0 and `then` runs once.
void VKOComposerMacManager::when_input_passed(std::function<void()> then) {
    std::vector<VKOComposerWKWebView*> holding;
    for (const auto& controller : composers_)
        if (auto composer = controller->composer()) {
            auto& page =
                composer->editor_view_controller()->web_view_controller()->composer_wk_web_view();
            if (page.holds_input()) holding.push_back(&page);
        }
    if (holding.empty()) return then();
    // The full count is set before any page is asked, so a page that answers immediately cannot
    // bring it to zero early.
    auto waiting = std::make_shared<std::size_t>(holding.size());
    auto shared_then = std::make_shared<std::function<void()>>(std::move(then));
    for (auto* page : holding)
        page->when_held_passed([waiting, shared_then] {
            if (--*waiting == 0) (*shared_then)();
        });
}

// Closes the visible composers and reports once, with true only if each one saved. With two
// sessions answering true and false, waiting goes 2, 1, 0 and done gets false. Hidden composers
// are neither closed nor waited for.
void VKOComposerMacManager::force_close_all(std::function<void(bool all_saved)> done) {
    struct tally {
        std::size_t waiting = 0;
        bool all_saved = true;
        std::function<void(bool)> done;
    };
    auto count = std::make_shared<tally>();
    count->done = std::move(done);
    // Sessions are collected first because a close can take its controller out of composers_,
    // which would break a loop running over that list.
    std::vector<std::shared_ptr<VKOComposerSession>> sessions;
    for (const auto& controller : composers_)
        if (auto composer = controller->composer())
            if (composer->window && composer->window->get_visible())
                sessions.push_back(composer->session());
    count->waiting = sessions.size();
    if (sessions.empty()) {
        if (count->done) count->done(true);
        return;
    }
    for (auto& session : sessions) {
        // Both the callback and the flag are set before close_composer, which may finish within
        // the call.
        session->on_closed = [count](bool saved) {
            count->all_saved = count->all_saved && saved;
            if (--count->waiting == 0 && count->done) count->done(count->all_saved);
        };
        session->force_closing = true;
        session->close_composer();
    }
}
