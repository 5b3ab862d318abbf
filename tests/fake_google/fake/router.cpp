#include "tests/fake_google/fake/router.h"

#include <mutex>

#include "tests/fake_google/fake/mailbox.h"
#include "tests/fake_google/fake/util.h"

namespace fake_google {

void router::add(std::string method, const std::string& pattern, route_auth auth,
                 route_handler handler, bool locked) {
    routes_.push_back({std::move(method), std::regex(pattern), auth, std::move(handler), locked});
}

namespace {
const google_error k_unauthenticated{401,
                                     "Request had invalid authentication credentials. Expected "
                                     "OAuth 2 access token, login cookie or "
                                     "other valid authentication credential.",
                                     "authError"};

fake_response run(const route_handler& handler, route_context& ctx) {
    try {
        return handler(ctx);
    } catch (const google_error& e) {
        return e.response();
    } catch (const nlohmann::json::exception& e) {
        return google_error{400, std::string("Invalid value in request: ") + e.what(),
                            "invalidArgument"}
            .response();
    }
}
}  // namespace

fake_response router::dispatch(fake_state& state, const fake_request& request,
                               const decltype(route_context::dispatch_part)& dispatch_part) const {
    for (const auto& r : routes_) {
        std::smatch match;
        if (!std::regex_match(request.path, match, r.pattern)) continue;
        if (r.method != request.method) continue;
        route_context ctx{state, request, {}, nullptr, dispatch_part};
        for (std::size_t i = 1; i < match.size(); ++i)
            ctx.params.push_back(url_decode(match[i].str()));
        std::unique_lock lock(state.mutex, std::defer_lock);
        if (r.locked) lock.lock();
        if (r.auth == route_auth::bearer) {
            auto header = request.header("Authorization").value_or("");
            std::string token;
            if (to_lower(header.substr(0, 7)) == "bearer ") token = trim(header.substr(7));
            if (!r.locked) lock.lock();
            auto account = state.oauth.account_for(token, state.clock.now_ms());
            if (account) ctx.account = state.find_account(*account);
            if (!r.locked) lock.unlock();
            if (!ctx.account) return k_unauthenticated.response();
        }
        return run(r.handler, ctx);
    }
    return google_error{404, "Not Found", "notFound"}.response();
}

void check_user(const route_context& ctx, const std::string& user_id) {
    if (user_id == "me") return;
    if (ctx.account && to_lower(user_id) == ctx.account->email()) return;
    throw google_error{403, "Delegation denied for " + ctx.account->email(), "forbidden"};
}

}  // namespace fake_google
