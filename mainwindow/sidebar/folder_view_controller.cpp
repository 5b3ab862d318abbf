/*
 * Turns the store's account list into accordion groups and rebuilds them when that list changes.
 * Setup has two stages: loading the view attaches the accordion and the preference observer, and
 * the later stage, which needs the store, starts the monitor, installs the delegate and fills the
 * pane for the first time. Preference notices, refetches and list changes all lead to the same
 * reload, and the accordion gets its groups and the choice of the current one through the delegate
 * methods at the end.
 */
#include "mainwindow/sidebar/folder_view_controller.h"

#include "Core/logging/log.h"
#include "Core/utilities/color_utilities.h"
#include "platform/dispatch/queue.h"
#include "platform/layer/transaction.h"
#include "store/model/model.h"
#include "store/query/fetch_clauses.h"

namespace {

using platform::quiet_transaction;

}  // namespace

VKOFolderViewController::VKOFolderViewController(VKOSidebarServices services)
    : services_(std::move(services)) {
    // The account manager is filled in here, but a missing context waits for post_load_interface.
    if (!services_.manager) services_.manager = VKOAccountManager::shared();
}

VKOFolderViewController::~VKOFolderViewController() = default;

const std::shared_ptr<LMNAccordionView>& VKOFolderViewController::accordion_view() {
    if (!accordion_view_) accordion_view_ = LMNView::make<LMNAccordionView>();
    return accordion_view_;
}

// The context is taken at the first call and kept in the monitor, so services_.context has to be
// set before anything asks for it.
platform::entity::list_monitor& VKOFolderViewController::monitor() {
    if (!monitor_) {
        // Every enabled account that is not an alias, the all-accounts entry included.
        auto clauses = VKOAccountQueryUtility::account_clauses(true, account_type::none,
                                                               account_state::enabled, false);
        monitor_ = std::make_unique<platform::entity::list_monitor>(services_.context,
                                                                    std::move(clauses.request));
    }
    return *monitor_;
}

// Reads the member, so asking for the groups before the accordion exists gives an empty list and
// creates nothing. The static cast relies on accordion_elements making no other kind of element.
std::vector<std::shared_ptr<LMNAccountFoldersWrapperController>> VKOFolderViewController::groups()
    const {
    std::vector<std::shared_ptr<LMNAccountFoldersWrapperController>> out;
    if (!accordion_view_) return out;
    for (const auto& w : accordion_view_->element_wrappers)
        out.push_back(std::static_pointer_cast<LMNAccountFoldersWrapperController>(w->element));
    return out;
}

void VKOFolderViewController::view_did_load() {
    LMNNSViewController::view_did_load();
    setup_interface();
}

void VKOFolderViewController::setup_interface() {
    auto& accordion = accordion_view();
    my_host_layer->attach_subview(accordion);
    accordion->set_frame(my_host_layer->bounds());
    accordion->set_autoresizing_mask(platform::autoresize_width | platform::autoresize_height);
    // The observer holds a weak pointer and so does not keep the controller alive.
    // shared_from_this needs an owning shared_ptr, which rules out doing this in the constructor.
    std::weak_ptr<VKOFolderViewController> weak =
        std::static_pointer_cast<VKOFolderViewController>(shared_from_this());
    ordigno_observer_ = platform::notification_center::default_center().add_observer(
        "pref_ordigno", nullptr, [weak](const platform::notification&) {
            if (auto self = weak.lock()) self->ordigno();
        });
    update_background();
}

void VKOFolderViewController::post_load_interface() {
    // The store is open from this step on, not before.
    if (!services_.context) services_.context = platform::entity::main_context::shared();
    if (!services_.context) {
        log_error("folder pane without a store");
        return;
    }
    observing_ = monitor().add_observer(this);
    // The delegate must be in place before the first reload, because accordion_elements is reached
    // through it.
    accordion_view()->accordion_delegatex = std::static_pointer_cast<LMNAccordionViewProtocol>(
        std::static_pointer_cast<VKOFolderViewController>(shared_from_this()));
    reload_accounts();
}

void VKOFolderViewController::ordigno() {
    if (platform::is_main_thread()) {
        reload_accounts();
        return;
    }
    std::weak_ptr<VKOFolderViewController> weak =
        std::static_pointer_cast<VKOFolderViewController>(shared_from_this());
    // By the time the queued block runs the controller may be gone; the weak pointer then makes it
    // do nothing.
    platform::main_queue().async([weak] {
        if (auto self = weak.lock()) self->reload_accounts();
    });
}

void VKOFolderViewController::reload_accounts() {
    quiet_transaction t;
    auto& accordion = accordion_view();
    accordion->set_elements();
    auto& scroll = *accordion->scroll_view;
    // A rebuilt list starts at the top, or at the nearest origin the scroll view allows; without a
    // result the position is left alone.
    if (auto origin = scroll.clamp_origin(0, 0)) {
        quiet_transaction nested;
        scroll.scroll_to_origin(LMNScrollView::source_program, false, origin->x, origin->y);
        scroll.layout_knobs();
    }
    accordion->layout_elements();
}

void VKOFolderViewController::list_did_change(platform::entity::list_monitor&) {
    // Insertions and deletions raise the flag during a batch, so five new accounts cost one reload
    // at its end.
    if (needs_refresh) reload_accounts();
}

void VKOFolderViewController::update_background() {
    // The appearance can change before there is a host layer to colour.
    if (!my_host_layer) return;
    my_host_layer->set_background(dark_mode ? std::nullopt
                                            : std::optional(color_from_hsb(0, 0, 0.98, 1.0)));
}

std::vector<std::shared_ptr<LMNAccordionElementProtocol>>
VKOFolderViewController::accordion_elements() {
    std::vector<std::shared_ptr<LMNAccordionElementProtocol>> out;
    for (const auto& o : monitor().objects()) {
        if (auto account = std::dynamic_pointer_cast<VKOAccount>(o))
            out.push_back(LMNAccountFoldersWrapperController::make(account, services_));
    }
    return out;
}

bool VKOFolderViewController::accordion_is_current_element(
    const LMNAccordionElementProtocol& element) {
    const auto* group = dynamic_cast<const LMNAccountFoldersWrapperController*>(&element);
    if (!group) return false;
    auto selected = services_.manager->my_selected_account();
    // Both sides are optional: with no account selected, a group matches just when its own account
    // has no mail.
    return group->account->mail() == (selected ? selected->mail() : std::nullopt);
}
