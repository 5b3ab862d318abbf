// The IMAP IDLE watch of one account: one TLS connection to the account's
// IMAP server, logged in with the account's OAuth access token, idling on
// INBOX. IDLE is only a signal: a change asks for a refresh of the account's
// inbox through the REST path, and one second later the watch idles again on
// the same connection. Nothing is read over IMAP.
//
// A failure before the first IDLE (credentials, connection, login) finishes
// the watch at once; a failing IDLE finishes it two seconds later. The
// supervisor then decides when a new watch is tried.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Core/operations/base_operation.h"
#include "platform/dispatch/queue.h"
#include "platform/google/oauth_session.h"
#include "platform/imap/session.h"
#include "store/model/enums.h"

class VKOAccountShadow;

// What a watch holds weakly: while it is gone, changes refresh nothing.
class VKOIdleImapEventProtocol {
  public:
    virtual ~VKOIdleImapEventProtocol() = default;
};

class VKOImapUtility {
  public:
    // The IMAP server of an account type: for Gmail the "imap_host" and
    // "imap_port" settings (imap.gmail.com, 993). TLS always, except to the
    // loopback interface. None for other types, which have no server here.
    static std::optional<platform::imap::settings> make_session_settings(account_type type);

    VKOImapUtility() = delete;
};

class VKOIdleImapOperation : public VKOBaseOperation {
  public:
    static constexpr std::chrono::seconds restart_delay{1};
    static constexpr std::chrono::seconds failure_delay{2};
    // IDLE is renewed before servers drop a silent one (about 30 minutes).
    static constexpr std::chrono::minutes idle_renewal{25};

    std::shared_ptr<VKOAccountShadow> account_shadow;
    std::string folder_id = "INBOX";
    std::weak_ptr<VKOIdleImapEventProtocol> idle_event_delegate;
    // Asks for the inbox refresh of the address; the app cycle's unless set.
    std::function<void(const std::string&)> refresh_inbox;
    // Set by the supervisor when the account's last watch ended with an
    // error: mail that arrived until this watch idles is counted by its
    // SELECT, not reported by its IDLE, so its first IDLE asks for one
    // refresh.
    bool refresh_when_idle = false;

    ~VKOIdleImapOperation() override;

    void execute() override;
    // Interrupts the IDLE (DONE), logs out and finishes; no refresh follows.
    void cancel() override;

    // Whether an IDLE was ever accepted on this watch's connection.
    bool reached_idle() const { return reached_idle_; }

  private:
    void open_session(const std::string& access_token);
    void start_idle();
    // The server accepted an IDLE of this watch.
    void idle_reached();
    void request_refresh();
    void stop_idle();
    void fail_later(const platform::imap::imap_error& e);

    platform::dispatch_queue io_ = platform::serial_queue("imap_idle");
    std::shared_ptr<platform::imap::session> session_;
    // The account's grant, from which the login's access token came.
    std::shared_ptr<platform::oauth_session> grant_;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> reached_idle_{false};
};

// The error a watch finishes with for an IMAP failure.
VKOError imap_failure(const platform::imap::imap_error& e);
