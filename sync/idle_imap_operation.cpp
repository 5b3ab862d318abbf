/*
 * Keeps an IMAP IDLE watch on one folder of an account and asks for an inbox refresh when the
 * server reports something. A fresh access token is fetched first; then connecting, login and
 * idling run one after another on the operation's own queue. Each idle round schedules the next,
 * so the operation stays unfinished until an error or a cancel ends it. stopped_ is set once and
 * checked by the later steps, so that work already queued comes to nothing after a stop.
 */
#include "sync/idle_imap_operation.h"

#include "Core/logging/log.h"
#include "Core/settings/service_settings.h"
#include "google/gmail_utility.h"
#include "google/sign_in_refusals.h"
#include "platform/google/authorization_archive.h"
#include "platform/google/oauth_session.h"
#include "platform/net/http_session.h"
#include "store/shadow/account_shadow.h"
#include "sync/app_cycle_manager.h"

namespace {

using imap_failed = platform::imap::imap_error;
using token_done = std::function<void(std::optional<std::string>, std::exception_ptr)>;

// The account's stored grant as a session of its own (the refreshed grant
// is not written back); a refusal of the grant is told for the account.
std::shared_ptr<platform::oauth_session> grant_session(const VKOAccountShadow& shadow) {
    // Both the stored grant and at least one API root are needed; probe takes the first root
    // without checking again.
    auto state = platform::google::unarchive_authorization(shadow.tokenData());
    auto client = VKOGmailUtility::client_registration();
    if (!state || client.configuration.api_roots.empty())
        throw VKOError(gmail_error::missing_service);
    auto session = std::make_shared<platform::oauth_session>(std::move(*state), client,
                                                             platform::http_session::shared());
    // The handler keeps its own copy of the address, so it does not depend on the snapshot staying
    // alive.
    session->on_grant_refused([mail = shadow.account_mail](const platform::oauth_error&) {
        VKOSignInRefusals::refuse(mail);
    });
    return session;
}

// A request to the API root carrying `token`, or none: what the session
// authorises.
platform::http_request probe(const platform::oauth_session& session, const std::string& token) {
    platform::http_request request;
    request.url = session.client().configuration.api_roots.front();
    // Without a token the request is there to be authorised; with one it tells the session which
    // token was refused.
    if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + token);
    return request;
}

// A fresh access token of the session, refreshed when it has expired or is
// about to.
void fresh_access_token(const std::shared_ptr<platform::oauth_session>& session, token_done done) {
    // The callback holds the session, which keeps it alive until the answer has come.
    session->authorize(probe(*session, {}), [session, done = std::move(done)](
                                                std::optional<platform::http_request> authorized,
                                                std::exception_ptr error) {
        if (error || !authorized) return done(std::nullopt, error);
        for (auto& [name, value] : authorized->headers) {
            // "Bearer " is seven characters long, so "Bearer abc" gives "abc".
            if (name == "Authorization" && value.starts_with("Bearer "))
                return done(value.substr(7), nullptr);
        }
        // An authorised request without a bearer header gives an empty token and no error; the
        // login is then tried with it.
        done(std::string{}, nullptr);
    });
}

}  // namespace

VKOError imap_failure(const imap_failed& e) {
    return VKOError("imap", static_cast<int>(e.code()), e.what());
}

// Gives nothing for an account type other than Gmail, an empty host or an unusable port; execute
// reports each of these as missing_session.
std::optional<platform::imap::settings> VKOImapUtility::make_session_settings(account_type type) {
    if (type != account_type::gmail) return std::nullopt;
    platform::imap::settings s;
    s.host = service_setting("imap_host", "imap.gmail.com");
    if (s.host.empty()) return std::nullopt;
    try {
        // stoi throws on text without leading digits and on numbers too large for an int, hence
        // the catch. The range check has to come before the cast, which would turn 70000 into
        // 4464.
        auto port = std::stoi(service_setting("imap_port", "993"));
        if (port <= 0 || port > 65535) return std::nullopt;
        s.port = static_cast<std::uint16_t>(port);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Only a loopback host is spoken to without TLS.
    s.tls = !platform::imap::is_loopback_host(s.host);
    return s;
}

VKOIdleImapOperation::~VKOIdleImapOperation() {
    stop_idle();
}

void VKOIdleImapOperation::execute() {
    if (!account_shadow) throw VKOError(data_error::missing_account);
    auto settings = VKOImapUtility::make_session_settings(account_shadow->account_typex);
    if (!settings) throw VKOError(imap_error::missing_session);
    // This only creates the session; the connection is opened later, in open_session.
    session_ = std::make_shared<platform::imap::session>(*settings);
    grant_ = grant_session(*account_shadow);
    auto self = std::static_pointer_cast<VKOIdleImapOperation>(shared_from_this());
    fresh_access_token(grant_, [self](std::optional<std::string> token, std::exception_ptr error) {
        if (error) return self->finish({}, error);
        // The token callback just hands over to the queue, where the IMAP steps run in order.
        self->io_.async([self, token = token.value_or("")] { self->open_session(token); });
    });
}

void VKOIdleImapOperation::open_session(const std::string& access_token) {
    // A stop may have come while the token was being fetched; nothing is connected then.
    if (stopped_) return;
    try {
        session_->connect();
        session_->capability();
        session_->authenticate_xoauth2(account_shadow->mail, access_token);
        session_->open_mailbox(folder_id, true);
    } catch (const imap_failed& e) {
        // An interrupt can itself make a step fail, so after a stop the error is dropped.
        if (stopped_) return;
        auto failure = std::make_exception_ptr(imap_failure(e));
        // Other failures, such as a lost connection, say nothing about the grant and end the watch
        // at once.
        if (e.code() != imap_failed::kind::login_refused) return finish({}, failure);
        // A refused login may be a grant Gmail no longer takes: the token
        // endpoint is asked once, so that such a refusal is told for the
        // account. The watch ends with the login's failure either way.
        grant_->credentials_refused(probe(*grant_, access_token));
        auto self = std::static_pointer_cast<VKOIdleImapOperation>(shared_from_this());
        // The outcome is ignored here, because a refused grant is reported by the handler set in
        // grant_session.
        fresh_access_token(grant_, [self, failure](std::optional<std::string>, std::exception_ptr) {
            if (!self->stopped_) self->finish({}, failure);
        });
        return;
    }
    start_idle();
}

// Each round is a task of its own on the queue and not a loop, so tasks queued meanwhile, such as
// the logout, get their turn between rounds.
void VKOIdleImapOperation::start_idle() {
    auto self = std::static_pointer_cast<VKOIdleImapOperation>(shared_from_this());
    io_.async([self] {
        if (self->stopped_) return;
        platform::imap::session::idle_end end;
        try {
            end = self->session_->idle(idle_renewal, [&self] { self->idle_reached(); });
        } catch (const imap_failed& e) {
            // After a stop the error is expected and not reported.
            if (!self->stopped_) self->fail_later(e);
            return;
        }
        // An interrupted idle comes from stop_idle and ends without a finish, which is left to
        // cancel.
        if (self->stopped_ || end == platform::imap::session::idle_end::interrupted) return;
        // A timeout is only the regular renewal: the next round starts at once and no refresh is
        // asked for.
        if (end == platform::imap::session::idle_end::timed_out) return self->start_idle();
        self->request_refresh();
        // After a reported change the next round waits for restart_delay, and a stop during the
        // wait prevents it.
        platform::main_queue().after(restart_delay, [self] {
            if (!self->stopped_) self->start_idle();
        });
    });
}

void VKOIdleImapOperation::request_refresh() {
    // With the delegate gone no refresh is asked for, but the watch itself goes on.
    if (idle_event_delegate.expired()) return;
    const auto& mail = account_shadow->mail;
    if (refresh_inbox) {
        refresh_inbox(mail);
    } else {
        VKOAppCycleManager::shared().refresh_account_inbox(mail);
    }
}

void VKOIdleImapOperation::idle_reached() {
    // The exchange comes first, so the flag is set even when refresh_when_idle is off. Later
    // rounds reach idle again and return here, which leaves one refresh for the first idle; it
    // covers changes from before the watch began.
    if (reached_idle_.exchange(true) || !refresh_when_idle) return;
    log_info("idle_resumed " + account_shadow->mail);
    request_refresh();
}

void VKOIdleImapOperation::fail_later(const imap_failed& e) {
    auto self = std::static_pointer_cast<VKOIdleImapOperation>(shared_from_this());
    // Converted now, because the caught exception is gone by the time the delayed task runs.
    auto error = imap_failure(e);
    platform::main_queue().after(failure_delay, [self, error] {
        if (!self->stopped_) self->finish({}, std::make_exception_ptr(error));
    });
}

void VKOIdleImapOperation::stop_idle() {
    // The exchange lets only the first call through, so the destructor after a cancel does nothing
    // more. session_ is null when execute failed before creating it or never ran.
    if (stopped_.exchange(true) || !session_) return;
    // The idle call occupies the queue, so it has to be interrupted before the logout can run. The
    // logout task holds only the session, since shared_from_this cannot be used when the
    // destructor calls this.
    session_->interrupt();
    // The session is used on its own queue only: the logout follows the IDLE's
    // DONE there.
    io_.async([session = session_] { session->logout(); });
}

void VKOIdleImapOperation::cancel() {
    // Stopped before the base class cancels, so that waiting tasks already see stopped_ and do not
    // finish the operation themselves.
    stop_idle();
    VKOBaseOperation::cancel();
}
