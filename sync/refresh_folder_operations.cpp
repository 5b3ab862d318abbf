/*
 * Refreshes one folder: claims its key in a shared table, runs a chain of steps that ends with the
 * listing, then frees the key or passes it to one waiting request. execute asks the table and then
 * runs, waits or ends at once; finish_op undoes whichever claim was made. The table and the list
 * of waiters are touched on the table's queue only, while each operation's own flags are guarded
 * by its key_mutex_. The steps share one folder snapshot and one result object, so their order
 * matters.
 */
#include "sync/refresh_folder_operations.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>
#include <vector>

#include "Core/error/errors.h"
#include "Core/logging/log.h"
#include "Core/operations/chain.h"
#include "platform/dispatch/queue.h"
#include "store/model/model.h"
#include "sync/folder_dates_operations.h"
#include "sync/folder_info_operations.h"
#include "sync/folder_unroll.h"
#include "sync/folder_utility.h"

namespace {

// Guards both slots below; a builder may be registered on one thread while a refresh looks it up
// on another.
std::mutex g_factory_mutex;
VKORefreshListingFactory::builder g_thread_list_sync;
VKORefreshListingFactory::builder g_search_listing;

// Copies the builder under the lock and calls it outside, so a builder may itself use the factory
// without deadlocking. An empty slot gives null, which the chain treats as "no listing step".
std::shared_ptr<VKOBaseOperation> build_with(const VKORefreshListingFactory::builder& slot,
                                             const VKORefreshInfo& request) {
    VKORefreshListingFactory::builder make;
    {
        std::lock_guard lock(g_factory_mutex);
        make = slot;
    }
    return make ? make(request) : nullptr;
}

}  // namespace

void VKORefreshListingFactory::set_thread_list_sync(builder make) {
    std::lock_guard lock(g_factory_mutex);
    g_thread_list_sync = std::move(make);
}

void VKORefreshListingFactory::set_search_listing(builder make) {
    std::lock_guard lock(g_factory_mutex);
    g_search_listing = std::move(make);
}

std::shared_ptr<VKOBaseOperation> VKORefreshListingFactory::thread_list_sync(
    const VKORefreshInfo& request) {
    return build_with(g_thread_list_sync, request);
}

std::shared_ptr<VKOBaseOperation> VKORefreshListingFactory::search_listing(
    const VKORefreshInfo& request) {
    return build_with(g_search_listing, request);
}

namespace {

// Per folder key, the one request waiting for the refresh that holds the
// key. Read and written on the table's queue only.
std::unordered_map<std::string, std::weak_ptr<VKORefreshSingleFolderShadowOperation>>&
waiting_refreshes() {
    static std::unordered_map<std::string, std::weak_ptr<VKORefreshSingleFolderShadowOperation>>
        waiting;
    return waiting;
}

}  // namespace

VKORefreshingFolders& VKORefreshSingleFolderShadowOperation::refreshing_folders() {
    static VKORefreshingFolders table("refreshing_folders");
    return table;
}

// The folder needs a non-null account_shadow. The address keeps the INBOX of one account apart
// from the INBOX of another.
std::string VKORefreshSingleFolderShadowOperation::folder_key(const VKOFolderShadow& folder) {
    return folder.path + " " + folder.account_shadow->mail;
}

void VKORefreshSingleFolderShadowOperation::execute() {
    if (!refresh_info || !refresh_info->refresh_info_folder)
        throw VKOError(data_error::missing_refresh_info);
    auto result = std::make_shared<VKORefreshFolderInfoResult>(refresh_info->refresh_info_folder,
                                                               refresh_info);
    cache_key = folder_key(*refresh_info->refresh_info_folder);
    // No key is claimed on this path, so inserted_ stays false and finish_op has nothing to free.
    if (refresh_info->search_info) {
        run_refresh(result);
        return;
    }
    auto self = std::static_pointer_cast<VKORefreshSingleFolderShadowOperation>(shared_from_this());
    // Three requests A, B and C for one folder: A finds no key, inserts it and runs; B finds the
    // key and an empty waiting slot, and waits; C finds both taken and goes to avoid_refresh. A
    // waiter is held weakly, so one that has been destroyed counts as an empty slot. Without a
    // table, free stays true and the refresh runs with no key.
    refreshing_folders().perform([self, result, key = cache_key](auto* table) {
        bool free = true, waits = false;
        {
            std::lock_guard lock(self->key_mutex_);
            // Ended (cancelled) before the table answered: take no key that
            // nobody would free.
            if (self->ended_) return;
            if (table) {
                free = table->find(key) == table->end();
                if (free) {
                    // The key and the flag change under the same lock that finish_op takes: an end
                    // that comes later sees inserted_ and frees the key, and one that came earlier
                    // was caught by the ended_ check.
                    table->emplace(key, std::chrono::system_clock::now());
                    self->inserted_ = true;
                } else if (waiting_refreshes()[key].expired()) {
                    // The running refresh may have listed the folder before
                    // the change that asks for this one: one more refresh
                    // follows it. Further requests meanwhile add nothing.
                    waiting_refreshes()[key] = self;
                    self->waiting_ = waits = true;
                    self->waiting_result_ = result;
                }
            }
        }
        // The operation stays unfinished here; hand_over starts it later, or a cancel ends it.
        if (waits) {
            log_verbose("refresh_after " + key);
            return;
        }
        // The refresh starts on another queue, so that its work does not occupy the table's queue.
        platform::global_queue().async([self, result, free] {
            // Cancelled meanwhile: its key is already freed, and nothing may
            // start under a finished operation.
            {
                std::lock_guard lock(self->key_mutex_);
                if (self->ended_) return;
            }
            if (free)
                self->run_refresh(result);
            else
                self->avoid_refresh(result);
        });
    });
}

// Called right after the key was erased, in the same block on the table's queue, so no new request
// can take the key in between. If the waiter is gone or has ended, the key stays free and the next
// request runs normally.
void VKORefreshSingleFolderShadowOperation::hand_over(VKORefreshingFolders::dictionary& table,
                                                      const std::string& key) {
    auto& waiting = waiting_refreshes();
    auto found = waiting.find(key);
    if (found == waiting.end()) return;
    auto next = found->second.lock();
    // Emptied before the waiter starts, so that a further request can wait behind this one in
    // turn.
    waiting.erase(found);
    if (!next) return;
    std::shared_ptr<VKORefreshFolderInfoResult> result;
    {
        std::lock_guard lock(next->key_mutex_);
        if (next->ended_) return;
        // From here on, an end of the waiter frees the key instead of withdrawing from the waiting
        // slot.
        next->waiting_ = false;
        next->inserted_ = true;
        result = std::move(next->waiting_result_);
    }
    table.emplace(key, std::chrono::system_clock::now());
    platform::global_queue().async([next, result] {
        {
            // A cancel since the hand-over has already seen inserted_ and frees the key itself, so
            // only the start must be skipped.
            std::lock_guard lock(next->key_mutex_);
            if (next->ended_) return;
        }
        next->run_refresh(result);
    });
}

// The flags are swapped out under the lock, so a second call finds both false and cannot free a
// key that by then belongs to another refresh. The lock is released before the table is asked,
// because the table's blocks take it themselves.
void VKORefreshSingleFolderShadowOperation::finish_op(std::any result, std::exception_ptr error,
                                                      bool set_finished) {
    bool release = false, waiting = false;
    {
        std::lock_guard lock(key_mutex_);
        ended_ = true;
        std::swap(release, inserted_);
        std::swap(waiting, waiting_);
        waiting_result_.reset();
    }
    // Only a refresh that inserted (or was handed) its key, or that waits,
    // reads the key here: execute wrote it before the table's block, which
    // took the lock above.
    if (release) {
        refreshing_folders().perform([key = cache_key](auto* table) {
            if (!table) return;
            table->erase(key);
            hand_over(*table, key);
        });
    } else if (waiting) {
        // hand_over may have emptied the slot already, or another request may have taken it, so
        // only an entry that still points to this operation is erased.
        refreshing_folders().perform([key = cache_key, self = this](auto*) {
            auto& waiters = waiting_refreshes();
            auto found = waiters.find(key);
            // Compared, never used: the operation may be gone by now.
            if (found != waiters.end() && found->second.lock().get() == self) waiters.erase(found);
        });
    }
    VKOOperation::finish_op(std::move(result), std::move(error), set_finished);
}

// Ends without error; the caller recognises the skipped refresh by the result's absent messages.
void VKORefreshSingleFolderShadowOperation::avoid_refresh(
    const std::shared_ptr<VKORefreshFolderInfoResult>& result) {
    log_verbose("avoid_refresh " + cache_key);
    finish(result, nullptr);
}

// Wraps all steps in a single child that fills the same result object; the type index names that
// child's class as the result step.
void VKORefreshSingleFolderShadowOperation::run_refresh(
    const std::shared_ptr<VKORefreshFolderInfoResult>& result) {
    auto sync = std::make_shared<VKOListSyncSingleFolderShadowOperation>();
    sync->refresh_info_result = result;
    sync->cancel_interrupt_chain = false;
    sync->error_interrupt_chain = false;
    sync->propagate_error_to_parent = false;
    run_children({sync}, chain_mode::op_class,
                 std::type_index(typeid(VKOListSyncSingleFolderShadowOperation)));
}

// With a listing builder registered, a plain refresh chains four steps: counters, dates, listing,
// listed mark. A resync adds a fifth, load-more drops the counters, and a search drops the mark.
void VKOListSyncSingleFolderShadowOperation::execute() {
    if (!refresh_info_result) throw VKOError(data_error::missing_refresh_info);
    // A failed dependency is only logged and the full refresh still runs. Ids 7, 12 and 9 give a
    // max_history of 12; the empty list has to return first, since max_element would then yield an
    // end iterator that must not be dereferenced.
    if (checked_history) {
        if (auto previous = first_dependency(); previous && previous->error()) {
            ::log_error("list sync hist error " + previous->error()->localized_description());
        } else if (auto ids = previous_result_as<std::vector<std::uint64_t>>()) {
            if (ids->empty()) {
                finish(std::vector<std::any>{}, nullptr);
                return;
            }
            refresh_info_result->max_history = *std::max_element(ids->begin(), ids->end());
        }
    }
    const auto& request = *refresh_info_result->refresh_info;
    const auto& folder = request.refresh_info_folder;

    VKOOperationList steps;
    if (!request.load_more) {
        auto counters = std::make_shared<VKOSingleFolderInfoConnOperation>();
        counters->folder_shadow = folder;
        steps.push_back(counters);
    }
    // Placed ahead of the date bounds, so that these are worked out after the membership was
    // reset.
    if (request.resync) {
        auto resync = std::make_shared<VKOResyncFolderDataOperation>();
        resync->folder_shadow = folder;
        steps.push_back(resync);
    }
    auto dates = std::make_shared<VKOListMaxMinMessageDateFolderDataOperation>();
    dates->folder_shadow = folder;
    steps.push_back(dates);
    auto listing = request.search_info ? VKORefreshListingFactory::search_listing(request)
                                       : VKORefreshListingFactory::thread_list_sync(request);
    if (listing) steps.push_back(listing);
    // A search, or a missing builder, leaves the folder without the listed mark.
    if (listing && !request.search_info) {
        auto listed = std::make_shared<VKOFolderListedDataOperation>();
        listed->folder_shadow = folder;
        steps.push_back(listed);
    }

    // A steady clock, so that a change of the system time cannot distort the logged duration,
    // which includes the time the steps spend queued.
    auto start = std::chrono::steady_clock::now();
    auto self =
        std::static_pointer_cast<VKOListSyncSingleFolderShadowOperation>(shared_from_this());
    add_children(steps);
    add_chain(sub_queue(), steps,
              chain_continue_completion(self, [self, listing, start](const VKOOperationList&) {
                  auto& result = self->refresh_info_result;
                  result->messages = listing ? listing->result_as<VKOMessageList>() : std::nullopt;
                  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
                  char seconds[32];
                  std::snprintf(seconds, sizeof seconds, "%.3f", elapsed.count());
                  log_verbose("VKOListSyncSingleFolderShadowOperation " +
                              result->refresh_info->refresh_info_folder->path + " " + seconds);
                  self->finish(result, nullptr);
              }));
}

std::monostate VKOResyncFolderDataOperation::data(platform::entity::transaction& tx) {
    if (!folder_shadow) return {};
    // The folder is looked up again within this transaction, and the reset works on the row found
    // there, not on the snapshot.
    if (auto folder = existing_in(tx, folder_shadow->folder))
        VKOFolderUtility::resync_folder(*folder, tx);
    return {};
}
