// users.drafts: create, update, get, list, delete, send. The message travels
// as base64url `raw` inside the JSON body.
#include "tests/fake_google/fake/services/message_format.h"
#include "tests/fake_google/fake/services/routes.h"

namespace fake_google {

namespace {
// The draft's id and the id of the message inside it are separate values; the routes below look
// drafts up by the first.
nlohmann::json draft_json(const std::string& id, const fake_message& m, message_format format) {
    return {{"id", id}, {"message", message_json(m, format)}};
}

// Checks only that the message is there. What it must contain is left to message_upload, which
// receives it next.
nlohmann::json draft_message_of(const nlohmann::json& body) {
    if (!body.contains("message"))
        throw google_error{400, "Missing draft message", "invalidArgument"};
    return body["message"];
}
}  // namespace

void register_draft_routes(router& r) {
    const std::string base = "/gmail/v1/users/([^/]+)/drafts";
    r.add("POST", base, route_auth::bearer, [](route_context& ctx) {
        check_user(ctx, ctx.params[0]);
        // The upload is parsed before the account is touched, so a body without a message throws
        // and creates no draft.
        auto up = message_upload(draft_message_of(ctx.request.json_body()));
        auto id = ctx.account->create_draft(std::move(up.raw), up.thread_id);
        // The message is read back from the account by its new id, so the answer shows what was
        // stored and not what was sent.
        return fake_response::json(
            draft_json(id, ctx.account->draft_message(id), message_format::minimal));
    });
    r.add("GET", base, route_auth::bearer, [](route_context& ctx) {
        check_user(ctx, ctx.params[0]);
        auto page = ctx.account->list_drafts(list_params(ctx.request));
        nlohmann::json out = {{"resultSizeEstimate", page.result_size_estimate}};
        // With no drafts on the page the key is left out altogether, so a client must not expect
        // an empty array.
        if (!page.items.empty()) {
            auto list = nlohmann::json::array();
            // Entries carry only the ids of the message and its thread; the content has to be
            // fetched draft by draft.
            for (const auto& [id, m] : page.items)
                list.push_back(
                    {{"id", id}, {"message", {{"id", m->id}, {"threadId", m->thread_id}}}});
            out["drafts"] = list;
        }
        if (!page.next_page_token.empty()) out["nextPageToken"] = page.next_page_token;
        return fake_response::json(out);
    });
    // Cannot clash with the routes that take a draft id in the same place, because those are
    // registered for GET, PUT and DELETE and not for POST.
    r.add("POST", base + "/send", route_auth::bearer, [](route_context& ctx) {
        check_user(ctx, ctx.params[0]);
        auto body = ctx.request.json_body();
        if (!body.contains("id") || !body["id"].is_string())
            throw google_error{400, "Invalid draft id", "invalidArgument"};
        auto id = body["id"].get<std::string>();
        // A send may carry the final form of the message along with the id.
        if (body.contains("message") && body["message"].contains("raw")) {
            // The stored draft is replaced before send_draft runs, so the new form is what goes
            // out. Without raw in the body the draft is sent as it was last stored.
            auto up = message_upload(body["message"]);
            ctx.account->update_draft(id, std::move(up.raw), up.thread_id);
        }
        return fake_response::json(
            message_json(ctx.account->send_draft(id), message_format::minimal));
    });
    r.add("GET", base + "/([^/]+)", route_auth::bearer, [](route_context& ctx) {
        check_user(ctx, ctx.params[0]);
        const auto& m = ctx.account->draft_message(ctx.params[1]);
        // Only this route lets the request choose the format; create, update and send answer in
        // the minimal one.
        return fake_response::json(draft_json(ctx.params[1], m, format_param(ctx.request)));
    });
    r.add("PUT", base + "/([^/]+)", route_auth::bearer, [](route_context& ctx) {
        check_user(ctx, ctx.params[0]);
        // Here the message is required, unlike in send. The draft is named by the path alone, and
        // an id in the body is not read.
        auto up = message_upload(draft_message_of(ctx.request.json_body()));
        ctx.account->update_draft(ctx.params[1], std::move(up.raw), up.thread_id);
        return fake_response::json(draft_json(
            ctx.params[1], ctx.account->draft_message(ctx.params[1]), message_format::minimal));
    });
    r.add("DELETE", base + "/([^/]+)", route_auth::bearer, [](route_context& ctx) {
        check_user(ctx, ctx.params[0]);
        ctx.account->delete_draft(ctx.params[1]);
        return fake_response::empty();
    });
}

}  // namespace fake_google
