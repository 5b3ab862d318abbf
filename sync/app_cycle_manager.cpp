#include "sync/app_cycle_manager.h"

#include "Core/logging/log.h"
#include "google/account_manager.h"
#include "google/account_services.h"
#include "platform/dispatch/queue.h"
#include "store/account_folder_utility.h"
#include "store/cleanup.h"
#include "store/model/account.h"
#include "sync/folder_info_operations.h"
#include "sync/folder_list_operations.h"
#include "sync/multi_refresh_operation.h"

namespace {

std::shared_ptr<VKOMultipleRefreshInfo> inbox_of_every_account() {
    return std::make_shared<VKOMultipleRefreshInfo>(nullptr, folder_type::inbox, nullptr,
                                                    std::nullopt, false, false);
}

std::shared_ptr<VKOMultipleRefreshInfo> one_folder(std::shared_ptr<VKOFolder> folder) {
    return std::make_shared<VKOMultipleRefreshInfo>(std::move(folder), std::nullopt, nullptr,
                                                    std::nullopt, false, false);
}

std::shared_ptr<VKOFolder> account_inbox(const std::string& mail) {
    auto account = VKOAccountManager::shared()->account_with_mail(mail);
    if (!account || account->alias() == 1) return nullptr;
    return VKOAccountFolderUtility::folder_of_type(*account, folder_type::inbox);
}

}  // namespace

VKOAppCycleManager& VKOAppCycleManager::shared() {
    static VKOAppCycleManager* cycle = [] {
        // Kept for good: its timer and queued refreshes may run past main().
        auto* made = std::make_unique<VKOAppCycleManager>().release();
        VKOAccountServices::set_app_cycle([made] { return made->cycle_active(); },
                                          [made](const std::shared_ptr<VKOFolder>& folder) {
                                              made->refresh(one_folder(folder));
                                          });
        return made;
    }();
    return *cycle;
}

VKOAppCycleManager::VKOAppCycleManager() : info_folder_queue(folder_info_queue()) {}

VKOAppCycleManager::~VKOAppCycleManager() {
    std::unique_ptr<VKORepeater> timer;
    {
        std::lock_guard lock(mutex_);
        timer = std::move(inbox_timer_);
    }
    // Waits for a tick in progress, which must not find the cycle half gone.
    timer.reset();
    refresh_folder_queue.wait_until_all_operations_finished();
    clean_messages_queue.wait_until_all_operations_finished();
    refresh_push_queue.wait_until_all_operations_finished();
}

void VKOAppCycleManager::set_reachability(VKOReachability& monitor) {
    std::lock_guard lock(mutex_);
    reachability_ = &monitor;
}

void VKOAppCycleManager::set_inbox_finder(inbox_finder finder) {
    std::lock_guard lock(mutex_);
    find_inbox_ = std::move(finder);
}

void VKOAppCycleManager::start_cycle() {
    platform::main_queue().async([this] { start_cycle_on_main(); });
}

void VKOAppCycleManager::start_cycle_on_main() {
    cycle_active_ = true;
    sync_folder_list();
    inbox_timer().start();
}

VKORepeater& VKOAppCycleManager::inbox_timer() {
    std::lock_guard lock(mutex_);
    if (!inbox_timer_) {
        inbox_timer_ = std::make_unique<VKORepeater>(inbox_interval, 0, platform::dispatch_queue{},
                                                     [this](VKORepeater&) { inbox_tick(); });
    }
    return *inbox_timer_;
}

bool VKOAppCycleManager::has_inbox_timer() const {
    std::lock_guard lock(mutex_);
    return inbox_timer_ != nullptr;
}

void VKOAppCycleManager::inbox_tick() {
    if (!cycle_active_) return;
    VKOReachability* monitor = nullptr;
    {
        std::lock_guard lock(mutex_);
        monitor = reachability_ ? reachability_ : &VKOReachability::shared();
    }
    if (!monitor->reachable_now()) return;
    log_info("inbox_sync");
    if (!cycle_active_) return;
    refresh(inbox_of_every_account());
}

void VKOAppCycleManager::sync_folder_list() {
    auto op = std::make_shared<VKOListMultipleFoldersOperation>();
    op->set_complete_block([](const std::shared_ptr<VKOBaseOperation>& finished) {
        if (auto error = finished->error())
            log_error("multi sync folder list " + error->localized_description());
    });
    refresh_folder_queue.add_operation(op);
    if (cycle_active_) refresh(inbox_of_every_account());
}

void VKOAppCycleManager::refresh(std::shared_ptr<VKOMultipleRefreshInfo> info, completion done) {
    platform::main_queue().async([this, info = std::move(info), done = std::move(done)]() mutable {
        refresh_now(std::move(info), std::move(done));
    });
}

void VKOAppCycleManager::refresh_now(std::shared_ptr<VKOMultipleRefreshInfo> info,
                                     completion done) {
    cycle_multi_delegate.invoke(
        [&](XCycleProtocolEventProtocol& listener) { listener.cycle_event(info, true); });
    auto op = std::make_shared<VKOMultiRefreshFolderOperation>();
    op->multiple_refresh_info = info;
    op->set_complete_block(
        [this, info, done = std::move(done)](const std::shared_ptr<VKOBaseOperation>& finished) {
            auto error = finished->error();
            if (error) log_error("refresh_folder_op " + error->localized_description());
            cycle_multi_delegate.invoke(
                [&](XCycleProtocolEventProtocol& listener) { listener.cycle_event(info, false); });
            if (done) done(error);
        });
    refresh_folder_queue.add_operation(op);
}

void VKOAppCycleManager::refresh_folder_if_active(const std::shared_ptr<VKOFolder>& folder) {
    if (cycle_active_ && folder) refresh(one_folder(folder));
}

void VKOAppCycleManager::refresh_account_inbox(std::string mail, completion done) {
    platform::main_queue().async([this, mail = std::move(mail), done = std::move(done)]() mutable {
        inbox_finder find;
        {
            std::lock_guard lock(mutex_);
            find = find_inbox_;
        }
        auto inbox = find ? find(mail) : account_inbox(mail);
        if (!inbox || !cycle_active_) {
            if (done) done(std::nullopt);
            return;
        }
        refresh(one_folder(inbox), std::move(done));
    });
}

void VKOAppCycleManager::clean_folderless_messages(completion done) {
    if (!cycle_active_) {
        if (done) done(std::nullopt);
        return;
    }
    auto op = std::make_shared<VKOCleanFolderlessMessagesActionDataOperation>();
    op->limit = 100;
    op->set_complete_block(
        [done = std::move(done)](const std::shared_ptr<VKOBaseOperation>& finished) {
            if (done) done(finished->error());
        });
    clean_messages_queue.add_operation(op);
}

void VKOAppCycleManager::refresh_folder_info(const std::shared_ptr<VKOFolder>& folder) {
    auto op = std::make_shared<VKOFolderInfoConnOperation>();
    op->folder = folder;
    op->set_complete_block([](const std::shared_ptr<VKOBaseOperation>& finished) {
        if (auto error = finished->error())
            log_error("folder_info " + error->localized_description());
    });
    info_folder_queue.add_operation(op);
}

std::shared_ptr<platform::oauth_flow_session> VKOAppCycleManager::my_gmail_oauth_flow() const {
    std::lock_guard lock(mutex_);
    return my_gmail_oauth_flow_;
}

void VKOAppCycleManager::set_my_gmail_oauth_flow(
    std::shared_ptr<platform::oauth_flow_session> flow) {
    std::lock_guard lock(mutex_);
    my_gmail_oauth_flow_ = std::move(flow);
}
