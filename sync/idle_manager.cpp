/*
 * Keeps a map of IMAP IDLE watches in step with the accounts that should have one. Each pass of
 * sync_idle_operations builds the wanted set, cancels and forgets watches outside it, then creates
 * a watch wherever may_start agrees. start_on_main runs the first pass at once and leaves later
 * ones to a repeating timer, which reachability changes pause and resume. The maps and the timer
 * have no lock, so passes belong on the main queue.
 */
#include "sync/idle_manager.h"

#include <random>

#include "Core/logging/log.h"
#include "google/account_manager.h"
#include "google/sign_in_refusals.h"
#include "store/model/account.h"
#include "store/shadow/account_shadow.h"

namespace {

std::vector<std::shared_ptr<VKOAccountShadow>> live_idle_accounts() {
    std::vector<std::shared_ptr<VKOAccountShadow>> out;
    for (auto& object : VKOAccountManager::shared()->monitor().objects()) {
        auto row = std::static_pointer_cast<VKOAccount>(object);
        if (VKOIdleManager::qualifies(*row)) out.push_back(std::make_shared<VKOAccountShadow>(row));
    }
    return out;
}

// Between 80 % and 120 % of `base`, so that many clients do not retry in step.
platform::clock::duration jittered(std::chrono::milliseconds base) {
    // A generator per thread, because std::mt19937 must not be shared between threads without a
    // lock.
    static thread_local std::mt19937 random{std::random_device{}()};
    // Whole milliseconds with both ends included: a base of 4000 gives 3200 to 4800.
    std::uniform_int_distribution<long long> spread(base.count() * 8 / 10, base.count() * 12 / 10);
    return std::chrono::milliseconds(spread(random));
}

}  // namespace

std::shared_ptr<VKOIdleManager> VKOIdleManager::shared() {
    // Kept for good: its watches and timer may still run during the exit.
    static auto& instance =
        *std::make_unique<std::shared_ptr<VKOIdleManager>>(std::make_shared<VKOIdleManager>())
             .release();
    return instance;
}

VKOIdleManager::VKOIdleManager(accounts_fn accounts)
    : accounts_(accounts ? std::move(accounts) : accounts_fn(live_idle_accounts)) {}

// The timer goes first so that no firing starts another watch. The wait then blocks until the
// queue is empty, which includes watches that an earlier pass cancelled and dropped from the map.
VKOIdleManager::~VKOIdleManager() {
    idle_timer_.reset();
    for (auto& [key, watch] : watches_) watch->cancel();
    idle_queue.wait_until_all_operations_finished();
}

bool VKOIdleManager::qualifies(const VKOAccount& row) {
    return row.accountType() != raw_value(account_type::all) && row.alias() != 1 &&
           row.accountState() == raw_value(account_state::enabled) &&
           row.pushState() == raw_value(push_condition::p_done);
}

// Has an effect only before start_on_main, which reads the pointer once. Only the address is kept,
// so the monitor must still exist by then.
void VKOIdleManager::set_reachability(VKOReachability& monitor) {
    reachability_ = &monitor;
}

void VKOIdleManager::start() {
    // Throws std::bad_weak_ptr unless a shared_ptr owns the manager. The captured copy keeps it
    // alive until the main queue runs the block.
    auto self = shared_from_this();
    if (platform::main_queue().is_current()) return start_on_main();
    platform::main_queue().async([self] { self->start_on_main(); });
}

void VKOIdleManager::start_on_main() {
    auto& monitor = reachability_ ? *reachability_ : VKOReachability::shared();
    monitor.multi_delegate.add(shared_from_this());
    sync_idle_operations();
    // Held weakly, so a pending start does not prolong the manager's life.
    std::weak_ptr<VKOIdleManager> weak = shared_from_this();
    platform::main_queue().after(timer_start_delay, [weak] {
        if (auto self = weak.lock()) self->idle_timer().start();
    });
}

VKORepeater& VKOIdleManager::idle_timer() {
    if (!idle_timer_) {
        std::weak_ptr<VKOIdleManager> weak = shared_from_this();
        idle_timer_ = std::make_unique<VKORepeater>(sync_interval, 0, platform::main_queue(),
                                                    [weak](VKORepeater&) {
                                                        if (auto self = weak.lock())
                                                            self->sync_idle_operations();
                                                    });
        idle_timer_->start();
    }
    return *idle_timer_;
}

bool VKOIdleManager::timer_running() const {
    return idle_timer_ && idle_timer_->is_running();
}

// Pausing only stops the passes; watches already running are not cancelled here.
void VKOIdleManager::reachability_changed(bool reachable) {
    if (reachable) {
        idle_timer().start();
    } else {
        idle_timer().pause();
    }
}

std::map<std::string, std::shared_ptr<VKOIdleImapOperation>> VKOIdleManager::running() const {
    std::map<std::string, std::shared_ptr<VKOIdleImapOperation>> out;
    // Leaves out queued watches, and finished ones that stay in the map until may_start removes
    // them.
    for (auto& [key, watch] : watches_)
        if (watch->is_executing()) out[key] = watch;
    return out;
}

bool VKOIdleManager::may_start(const std::string& key) {
    auto& retry = retries_[key];
    if (auto last = watches_.find(key); last != watches_.end()) {
        auto watch = last->second;
        // Queued or running: it is the account's watch.
        if (!watch->is_finished()) return false;
        // The local `watch` keeps the finished operation alive past the erase, since its outcome
        // is read below.
        watches_.erase(last);
        // Once set, the flag survives further failed watches and clears only after one that idled
        // and ended without an error.
        retry.missed_mail = watch->error() || (retry.missed_mail && !watch->reached_idle());
        if (watch->error()) {
            // A watch that idled had a working login: its loss is no trend.
            retry.failures = watch->reached_idle() ? 1 : retry.failures + 1;
            retry.not_before = platform::current_clock()->now();
            if (retry.failures > 1) {
                // The second failure in a row gives 2000 << 1 = 4000 ms, the third 8000. The ninth
                // gives 512000, cut to 300000. Jitter comes after the cap, so the real wait can
                // reach 360 seconds.
                auto doubled =
                    std::chrono::milliseconds(static_cast<long long>(sync_interval * 1000)
                                              << std::min(retry.failures - 1, 10));
                retry.not_before +=
                    jittered(std::min<std::chrono::milliseconds>(doubled, max_backoff));
            }
        }
    }
    return platform::current_clock()->now() >= retry.not_before;
}

void VKOIdleManager::sync_idle_operations() {
    std::map<std::string, std::shared_ptr<VKOAccountShadow>> desired;
    try {
        // An account whose sign-in Gmail refused gets no watch until it signs
        // in again: every login would be refused the same way.
        for (auto& shadow : accounts_())
            if (!VKOSignInRefusals::refused(shadow->account_mail)) desired[shadow->mail] = shadow;
    } catch (const std::exception& e) {
        // The store is busy or failing: the next firing tries again.
        log_error(std::string("sync_idle_operations ") + e.what());
        // Going on with an empty or half-filled `desired` would cancel the watches of accounts
        // that still qualify.
        return;
    }

    // An account that stops qualifying (removed, disabled, refused) starts
    // afresh when it qualifies again: no backoff, no refresh it missed.
    std::erase_if(watches_, [&](const auto& entry) {
        if (desired.contains(entry.first)) return false;
        if (!entry.second->is_finished()) entry.second->cancel();
        return true;
    });
    std::erase_if(retries_, [&](const auto& entry) { return !desired.contains(entry.first); });
    auto executing = running();
    for (auto& [key, shadow] : desired) {
        // A watch still waiting in the queue is not in `executing`; may_start finds it unfinished
        // in watches_ and refuses a second one.
        if (executing.contains(key) || !may_start(key)) continue;
        auto watch = std::make_shared<VKOIdleImapOperation>();
        watch->account_shadow = shadow;
        watch->idle_event_delegate =
            std::static_pointer_cast<VKOIdleImapEventProtocol>(shared_from_this());
        watch->refresh_inbox = refresh_inbox;
        watch->refresh_when_idle = retries_[key].missed_mail;
        watches_[key] = watch;
        // Comes last because the queue may run the watch at once, and by then its fields must be
        // set.
        idle_queue.add_operation(watch);
    }
}
