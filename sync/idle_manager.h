// The IMAP IDLE supervisor: exactly one watch for every account that
// qualifies for push (a real, enabled, non-alias account whose push is
// registered), none for any other. It compares the running watches with the
// accounts at start and every 2 seconds on the main thread, except while
// the network is known to be unreachable. Accounts are keyed by address, so
// two accounts with one address share one watch (the later one's).
//
// A watch that failed is replaced at once the first time; one that keeps
// failing without ever idling waits longer each time (doubling, capped at 5
// minutes, with jitter), so a refused login does not hammer the server.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Core/lifecycle/reachability.h"
#include "Core/utilities/repeater.h"
#include "platform/dispatch/clock.h"
#include "platform/operation/operation_queue.h"
#include "sync/idle_imap_operation.h"

class VKOAccount;
class VKOAccountShadow;

class VKOIdleManager : public VKOReachabilityProtocol,
                       public VKOIdleImapEventProtocol,
                       public std::enable_shared_from_this<VKOIdleManager> {
  public:
    // Snapshots of the accounts that qualify, in account order; main thread.
    using accounts_fn = std::function<std::vector<std::shared_ptr<VKOAccountShadow>>()>;

    static constexpr double sync_interval = 2.0;
    static constexpr std::chrono::seconds timer_start_delay{5};
    static constexpr std::chrono::seconds max_backoff{300};

    // The supervisor of the process, over the account manager's live list.
    static std::shared_ptr<VKOIdleManager> shared();

    // `accounts` empty: the shared account manager's live list.
    explicit VKOIdleManager(accounts_fn accounts = {});
    ~VKOIdleManager() override;

    platform::operation_queue idle_queue{"idle_queue"};
    // Handed to every watch; the app cycle's inbox refresh unless set.
    std::function<void(const std::string&)> refresh_inbox;

    void set_reachability(VKOReachability& monitor);

    // Any thread: starts on the main thread.
    void start();
    void start_on_main();
    void reachability_changed(bool reachable) override;
    void sync_idle_operations();

    // Not the all-accounts entry, not an alias, enabled, push registered.
    static bool qualifies(const VKOAccount& row);

    // The watches executing now, by address.
    std::map<std::string, std::shared_ptr<VKOIdleImapOperation>> running() const;
    bool timer_running() const;

  private:
    // What the account's past watches leave to its next one; forgotten when
    // the account stops qualifying.
    struct retry_state {
        int failures = 0;
        platform::clock::time_point not_before{};
        // A watch ended with an error and none has idled since.
        bool missed_mail = false;
    };

    VKORepeater& idle_timer();
    // Whether a new watch for the key may start now, after its last one.
    bool may_start(const std::string& key);

    accounts_fn accounts_;
    VKOReachability* reachability_ = nullptr;
    std::unique_ptr<VKORepeater> idle_timer_;
    std::map<std::string, std::shared_ptr<VKOIdleImapOperation>> watches_;
    std::map<std::string, retry_state> retries_;
};
