#include "tests/fake_google/fake/server.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>

#include "tests/fake_google/fake/seed.h"
#include "tests/fake_google/fake/services/routes.h"
#include "tests/fake_google/fake/util.h"

namespace fake_google {

fake_server::fake_server() : http_(std::make_unique<httplib::Server>()) {
    register_oauth_routes(router_);
    register_label_routes(router_);
    register_message_routes(router_);
    register_thread_routes(router_);
    register_draft_routes(router_);
    register_history_routes(router_);
    register_settings_routes(router_);
    register_batch_routes(router_);
    register_calendar_routes(router_);
    register_contacts_routes(router_);
    register_avatar_routes(router_);

    auto serve = [this](const httplib::Request& req, httplib::Response& res) {
        fake_request request;
        request.method = req.method;
        request.path = req.path;
        auto q = req.target.find('?');
        if (q != std::string::npos) request.query = req.target.substr(q + 1);
        for (const auto& [name, value] : req.headers) {
            // The server library adds these itself; they were not sent.
            if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
                name == "LOCAL_PORT")
                continue;
            request.headers.emplace_back(name, value);
        }
        request.body = req.body;
        auto answer = handle(request);
        if (answer.drop) {
            // Headers go out, then the connection closes before the body.
            res.set_content_provider(
                1, "application/octet-stream",
                [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
            return;
        }
        res.status = answer.status;
        for (const auto& [name, value] : answer.headers) res.set_header(name, value);
        if (!answer.body.empty() || !answer.content_type.empty())
            res.set_content(answer.body, answer.content_type.empty() ? "application/octet-stream"
                                                                     : answer.content_type.c_str());
    };
    // Headers and body leave in separate writes; without this each answer
    // would wait for the peer's delayed acknowledgement.
    http_->set_tcp_nodelay(true);
    // An idle keep-alive connection holds up stop() for this long.
    http_->set_keep_alive_timeout(1);
    http_->Get(".*", serve);
    http_->Post(".*", serve);
    http_->Put(".*", serve);
    http_->Patch(".*", serve);
    http_->Delete(".*", serve);
}

fake_server::~fake_server() {
    stop();
}

void fake_server::seed(const std::filesystem::path& dir) {
    std::lock_guard lock(state_.mutex);
    seed_from_directory(state_, dir);
}

void fake_server::start(int port) {
    if (thread_.joinable()) throw std::runtime_error("fake-google is already running");
    if (port == 0) {
        port_ = http_->bind_to_any_port("127.0.0.1");
    } else {
        port_ = http_->bind_to_port("127.0.0.1", port) ? port : -1;
    }
    if (port_ <= 0)
        throw std::runtime_error("fake-google cannot bind 127.0.0.1:" + std::to_string(port));
    {
        std::lock_guard lock(state_.mutex);
        state_.base_url = base_url();
    }
    thread_ = std::thread([this] { http_->listen_after_bind(); });
    // Next to a fixed HTTP port the IMAP side takes the port after it, or
    // any free one when that is taken (the settings name it either way).
    try {
        imap_.start(port == 0 ? 0 : port + 1);
    } catch (const std::runtime_error&) {
        imap_.start(0);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!http_->is_running()) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("fake-google did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void fake_server::stop() {
    imap_.stop();
    if (!thread_.joinable()) return;
    http_->stop();
    thread_.join();
}

std::string fake_server::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string fake_server::issue_token(const std::string& email) {
    return issue_grant(email).first;
}

std::pair<std::string, std::string> fake_server::issue_grant(const std::string& email) {
    std::lock_guard lock(state_.mutex);
    auto key = state_.account(email).email();
    auto refresh = state_.oauth.issue_refresh({key, "fake-google-tests", "", false});
    return {state_.oauth.issue_access(key, refresh, "", state_.clock.now_ms()), refresh};
}

std::size_t fake_server::forget_grants(const std::string& email) {
    std::lock_guard lock(state_.mutex);
    return state_.oauth.forget_account(state_.account(email).email());
}

void fake_server::expire_tokens(const std::string& token) {
    std::lock_guard lock(state_.mutex);
    state_.oauth.expire(token, state_.clock.now_ms());
}

std::vector<std::pair<std::string, std::string>> fake_server::settings() const {
    auto base = base_url();
    std::vector<std::pair<std::string, std::string>> out = {
        {"KOVA_GOOGLE_AUTHORIZE_URL", base + "/o/oauth2/v2/auth"},
        {"KOVA_GOOGLE_TOKEN_URL", base + "/token"},
        {"KOVA_GOOGLE_REVOKE_URL", base + "/revoke"},
        {"KOVA_GOOGLE_APIS_URL", base},
        {"KOVA_GOOGLE_CONTACTS_URL", base},
        {"KOVA_GRAVATAR_URL", base + "/avatar/"},
        {"KOVA_ICON_SERVICE_URL", base + "/api/big"},
        {"KOVA_IMAP_HOST", "127.0.0.1"},
        {"KOVA_IMAP_PORT", std::to_string(imap_.port())},
        // Any client id is accepted; this one has the shape Kova derives its
        // redirect scheme from.
        {"KOVA_OAUTH_CLIENT_ID",
         "123456789012-fakegooglefakegooglefakegoogle01.apps.googleusercontent.com"},
    };
    const auto& icons = state_.icons;
    if (!icons.header_name.empty()) {
        out.emplace_back("KOVA_ICON_SERVICE_HEADER", icons.header_name);
        out.emplace_back("KOVA_ICON_SERVICE_USER", icons.user);
        out.emplace_back("KOVA_ICON_SERVICE_PASSWORD", icons.password);
    }
    return out;
}

fake_response fake_server::handle(const fake_request& request) {
    return handle_one(request, false, {}, -1);
}

fake_response fake_server::handle_one(const fake_request& request, bool batch_part,
                                      const std::string& content_id, int index) {
    auto entry = journal_.add({request.method, request.path, request.query, request.headers,
                               request.body, batch_part, content_id, index, 0});
    fake_response answer;
    auto failure = failures_.take(request.method, request.path, batch_part, content_id);
    if (failure && failure->delay.count() > 0) std::this_thread::sleep_for(failure->delay);
    auto dispatch = [&] {
        return router_.dispatch(state_, request,
                                [this](const fake_request& part, const std::string& id, int i) {
                                    return handle_one(part, true, id, i);
                                });
    };
    if (failure && failure->carry_out) dispatch();
    if (failure && failure->drop) {
        answer.drop = true;
    } else if (failure && failure->status != 0) {
        answer = google_error{failure->status,
                              failure->status == 429 ? "Rate Limit Exceeded" : "Injected failure",
                              failure->status == 429 ? "rateLimitExceeded" : "backendError"}
                     .response();
        for (const auto& h : failure->headers) answer.headers.push_back(h);
    } else if (auto refused = over_quota(request)) {
        answer = std::move(*refused);
    } else {
        answer = dispatch();
    }
    journal_.set_status(entry, answer.drop ? 0 : answer.status);
    return answer;
}

std::optional<fake_response> fake_server::over_quota(const fake_request& request) {
    if (!quota_.enabled()) return std::nullopt;
    auto units = quota_meter::units(request.method, request.path);
    if (!units) return std::nullopt;
    auto header = request.header("Authorization").value_or("");
    if (to_lower(header.substr(0, 7)) != "bearer ") return std::nullopt;
    std::optional<std::string> user;
    std::int64_t now = 0;
    {
        std::lock_guard lock(state_.mutex);
        now = state_.clock.now_ms();
        user = state_.oauth.account_for(trim(header.substr(7)), now);
    }
    // An unauthenticated call is refused by its route, not counted.
    if (!user) return std::nullopt;
    auto wait = quota_.charge(*user, *units, now);
    if (!wait) return std::nullopt;
    auto answer = google_error{429, "User-rate limit exceeded.", "rateLimitExceeded"}.response();
    answer.headers.emplace_back("Retry-After", std::to_string(*wait));
    return answer;
}

}  // namespace fake_google
