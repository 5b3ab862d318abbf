// users.history.list: records after startHistoryId, 404 when that id is
// older than the history kept.
#include "tests/fake_google/fake/services/routes.h"

namespace fake_google {

void register_history_routes(router& r) {
    r.add("GET", "/gmail/v1/users/([^/]+)/history", route_auth::bearer, [](route_context& ctx) {
        check_user(ctx, ctx.params[0]);
        const auto& req = ctx.request;
        auto start = req.param("startHistoryId");
        std::uint64_t start_id = 0;
        // A missing value, text that is no number and a number too large for stoull all throw, and
        // all end in the same 400.
        try {
            if (!start) throw std::invalid_argument("missing");
            start_id = std::stoull(*start);
        } catch (const std::exception&) {
            throw google_error{400, "Invalid startHistoryId", "invalidArgument"};
        }
        std::size_t max = 100;
        if (auto m = req.param("maxResults")) max = static_cast<std::size_t>(std::stoul(*m));
        // A missing labelId or pageToken is passed as an empty string. historyTypes is read with
        // params because it may occur more than once.
        auto page = ctx.account->list_history(start_id, req.param("labelId").value_or(""),
                                              req.params("historyTypes"),
                                              req.param("pageToken").value_or(""), max);
        // The account's current history id is sent even when no record matched. It is written as a
        // string, which keeps large 64-bit values exact in clients that read JSON numbers as
        // doubles.
        nlohmann::json out = {{"historyId", std::to_string(ctx.account->history_id())}};
        if (!page.records.empty()) out["history"] = page.records;
        if (!page.next_page_token.empty()) out["nextPageToken"] = page.next_page_token;
        return fake_response::json(out);
    });
}

}  // namespace fake_google
