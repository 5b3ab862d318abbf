// users.messages: list, get, modify, batchModify, batchDelete, trash,
// untrash, delete, attachments.get.
#include "tests/fake_google/fake/services/message_format.h"
#include "tests/fake_google/fake/services/routes.h"
#include "tests/fake_google/fake/util.h"

namespace fake_google {

namespace {
// The limit is inclusive: bulk_ids lets 1000 ids through and answers 400 from 1001 on.
constexpr std::size_t k_max_bulk_ids = 1000;

// Reads the id list for both batch calls and checks its length before the caller touches the
// mailbox, so an oversized batch changes nothing. A body without "ids" gives an empty list, and
// the call then succeeds with no effect.
std::vector<std::string> bulk_ids(const nlohmann::json& body) {
    auto ids = string_list(body, "ids");
    if (ids.size() > k_max_bulk_ids)
        throw google_error{400, "Too many ids: at most 1000 are allowed", "invalidArgument"};
    return ids;
}
}  // namespace

void register_message_routes(router& r) {
    // The capture group is the user and arrives as params[0]; groups that the routes below append
    // follow as params[1] and params[2]. Adding a group to this prefix would shift those indexes
    // in each handler.
    const std::string base = "/gmail/v1/users/([^/]+)/messages";
    r.add("GET", base, route_auth::bearer, [](route_context& ctx) {
        check_user(ctx, ctx.params[0]);
        auto page = ctx.account->list_messages(list_params(ctx.request));
        nlohmann::json out = {{"resultSizeEstimate", page.result_size_estimate}};
        // With no hits the "messages" key is left out entirely, not sent as an empty array, so a
        // client has to cope with its absence.
        if (!page.items.empty()) {
            auto list = nlohmann::json::array();
            for (const auto* m : page.items)
                list.push_back({{"id", m->id}, {"threadId", m->thread_id}});
            out["messages"] = list;
        }
        // A missing nextPageToken tells the client that this was the last page.
        if (!page.next_page_token.empty()) out["nextPageToken"] = page.next_page_token;
        return fake_response::json(out);
    });
    r.add("POST", base + "/batchModify", route_auth::bearer, [](route_context& ctx) {
        check_user(ctx, ctx.params[0]);
        auto body = ctx.request.json_body();
        auto ids = bulk_ids(body);
        // Both label lists are read before the loops, so a malformed list is refused with 400
        // while the mailbox is still unchanged.
        auto add = string_list(body, "addLabelIds");
        auto remove = string_list(body, "removeLabelIds");
        // Validate every id before changing any, so the call is all or nothing.
        for (const auto& id : ids) ctx.account->message(id);
        for (const auto& id : ids) ctx.account->modify_message(id, add, remove);
        return fake_response::empty();
    });
    r.add("POST", base + "/batchDelete", route_auth::bearer, [](route_context& ctx) {
        check_user(ctx, ctx.params[0]);
        for (const auto& id : bulk_ids(ctx.request.json_body())) {
            // Ids that are already gone are skipped, as Gmail does.
            try {
                ctx.account->delete_message(id);
            } catch (const google_error& e) {
                // Only 404 is swallowed; another error ends the loop, and ids deleted before it
                // stay deleted. For the ids a, gone, b both a and b are removed and the call
                // succeeds.
                if (e.code != 404) throw;
            }
        }
        return fake_response::empty();
    });
    r.add("GET", base + "/([^/]+)", route_auth::bearer, [](route_context& ctx) {
        check_user(ctx, ctx.params[0]);
        const auto& m = ctx.account->message(ctx.params[1]);
        return fake_response::json(
            message_json(m, format_param(ctx.request), ctx.request.params("metadataHeaders")));
    });
    r.add("DELETE", base + "/([^/]+)", route_auth::bearer, [](route_context& ctx) {
        check_user(ctx, ctx.params[0]);
        ctx.account->delete_message(ctx.params[1]);
        return fake_response::empty();
    });
    r.add("POST", base + "/([^/]+)/modify", route_auth::bearer, [](route_context& ctx) {
        check_user(ctx, ctx.params[0]);
        auto body = ctx.request.json_body();
        // The answer is built from the message that modify_message returns, so its labelIds show
        // the state after the change.
        const auto& m = ctx.account->modify_message(ctx.params[1], string_list(body, "addLabelIds"),
                                                    string_list(body, "removeLabelIds"));
        return fake_response::json(message_json(m, message_format::minimal));
    });
    r.add("POST", base + "/([^/]+)/trash", route_auth::bearer, [](route_context& ctx) {
        check_user(ctx, ctx.params[0]);
        return fake_response::json(
            message_json(ctx.account->trash_message(ctx.params[1]), message_format::minimal));
    });
    r.add("POST", base + "/([^/]+)/untrash", route_auth::bearer, [](route_context& ctx) {
        check_user(ctx, ctx.params[0]);
        return fake_response::json(
            message_json(ctx.account->untrash_message(ctx.params[1]), message_format::minimal));
    });
    r.add("GET", base + "/([^/]+)/attachments/([^/]+)", route_auth::bearer, [](route_context& ctx) {
        check_user(ctx, ctx.params[0]);
        auto data = ctx.account->attachment(ctx.params[1], ctx.params[2]);
        // An attachment that can't be found comes back as an empty result, not as an exception, so
        // the 404 has to be raised here.
        if (!data) throw google_error{404, "Requested entity was not found.", "notFound"};
        // The size counts the decoded bytes, not the text in "data": a one-byte attachment has
        // size 1 and four characters of data, padding included.
        return fake_response::json({{"attachmentId", ctx.params[2]},
                                    {"size", data->size()},
                                    {"data", base64url_encode(*data)}});
    });
}

}  // namespace fake_google
