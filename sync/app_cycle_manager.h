// The background synchronisation loop of the process: the queues refreshes,
// folder-list syncs, counter refreshes, push registrations and clean-ups run
// on, the inbox timer, and the listeners told when a refresh starts and ends.
// Every refresh asked for anywhere in the application comes through here.
//
// Nothing runs until start_cycle(): then the folder list of every enabled
// account is synced once, and the inboxes are refreshed at once and every 60
// seconds while the network is reachable. The cycle is never stopped.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Core/error/errors.h"
#include "Core/lifecycle/reachability.h"
#include "Core/utilities/repeater.h"
#include "google/gmail_auth_flow.h"
#include "platform/foundation/multicast.h"
#include "platform/operation/operation_queue.h"
#include "sync/refresh_info.h"

class VKOAccount;
class VKOFolder;

// Told on the main thread before a refresh is queued (`started` true) and,
// on the thread that finished it, once it has ended (`started` false).
class XCycleProtocolEventProtocol {
  public:
    virtual ~XCycleProtocolEventProtocol() = default;
    virtual void cycle_event(const std::shared_ptr<VKOMultipleRefreshInfo>& info, bool started) = 0;
};

class VKOAppCycleManager : public GmailAuthFlowProtocol {
  public:
    using completion = std::function<void(std::optional<VKOError>)>;
    // The inbox folder of the non-alias account with that address, or none;
    // on the main thread.
    using inbox_finder = std::function<std::shared_ptr<VKOFolder>(const std::string&)>;

    static constexpr double inbox_interval = 60.0;

    // The cycle of the process, made on first use and never destroyed; it
    // answers the account layer's app-cycle hooks and refreshes the folder
    // the "Empty" button emptied.
    static VKOAppCycleManager& shared();

    // A cycle of its own (tests): the shared reachability monitor and the
    // shared account manager unless set below.
    VKOAppCycleManager();
    ~VKOAppCycleManager() override;
    VKOAppCycleManager(const VKOAppCycleManager&) = delete;
    VKOAppCycleManager& operator=(const VKOAppCycleManager&) = delete;

    void set_reachability(VKOReachability& monitor);
    void set_inbox_finder(inbox_finder finder);

    platform::operation_queue clean_messages_queue{"clean_messages_queue", 1};
    // The counter refreshes of single folders asked for after actions.
    platform::operation_queue& info_folder_queue;
    platform::operation_queue refresh_folder_queue{"refresh_folder_queue", 4};
    // Home of the push registrations; the cycle queues nothing there itself.
    platform::operation_queue refresh_push_queue{"refresh_push_queue", 1};
    platform::multicast<XCycleProtocolEventProtocol> cycle_multi_delegate;

    bool cycle_active() const { return cycle_active_.load(); }

    // Hops to the main queue and starts there.
    void start_cycle();
    void start_cycle_on_main();
    void inbox_tick();
    void sync_folder_list();
    // Any thread; hops to the main queue. Works whether or not the cycle runs.
    void refresh(std::shared_ptr<VKOMultipleRefreshInfo> info, completion done = {});
    // Main thread.
    void refresh_now(std::shared_ptr<VKOMultipleRefreshInfo> info, completion done = {});
    // Any thread. An unknown address or an account without an inbox
    // refreshes nothing and calls `done` with no error, like an inactive cycle.
    // refresh() of one folder, while the cycle runs (the "Empty" button's).
    void refresh_folder_if_active(const std::shared_ptr<VKOFolder>& folder);
    void refresh_account_inbox(std::string mail, completion done = {});
    void clean_folderless_messages(completion done = {});
    void refresh_folder_info(const std::shared_ptr<VKOFolder>& folder);

    // The timer, once the cycle has started it.
    bool has_inbox_timer() const;

    std::shared_ptr<platform::oauth_flow_session> my_gmail_oauth_flow() const override;
    void set_my_gmail_oauth_flow(std::shared_ptr<platform::oauth_flow_session> flow) override;

  private:
    VKORepeater& inbox_timer();

    std::atomic<bool> cycle_active_{false};
    mutable std::mutex mutex_;
    std::unique_ptr<VKORepeater> inbox_timer_;
    std::shared_ptr<platform::oauth_flow_session> my_gmail_oauth_flow_;
    VKOReachability* reachability_ = nullptr;
    inbox_finder find_inbox_;
};
