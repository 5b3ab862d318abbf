// users.threads: list, get, modify, trash, untrash, delete.
#include "tests/fake_google/fake/services/message_format.h"
#include "tests/fake_google/fake/services/routes.h"

namespace fake_google {

namespace {
// Builds the full thread by looking up each message id in the mailbox and formatting it with
// message_json, in the order the thread stores them. The metadata_headers filter matters only for
// the metadata format.
nlohmann::json thread_json(const mailbox& box, const fake_thread& t, message_format format,
                           const std::vector<std::string>& metadata_headers) {
    auto messages = nlohmann::json::array();
    for (const auto& id : t.message_ids)
        messages.push_back(message_json(box.message(id), format, metadata_headers));
    // The history id is sent as a decimal string, as message_json also does, because large 64-bit
    // integers lose precision in JSON readers that use doubles.
    return {{"id", t.id},
            {"historyId", std::to_string(box.thread_history_id(t))},
            {"messages", messages}};
}

// Shared answer of modify, trash and untrash. It looks the thread up again by id, so it must be
// called after the change for the labels and history id to be current.
fake_response thread_answer(const route_context& ctx, const std::string& id) {
    const auto& t = ctx.account->thread(id);
    return fake_response::json(thread_json(*ctx.account, t, message_format::minimal, {}));
}
}  // namespace

void register_thread_routes(router& r) {
    const std::string base = "/gmail/v1/users/([^/]+)/threads";
    r.add("GET", base, route_auth::bearer, [](route_context& ctx) {
        check_user(ctx, ctx.params[0]);
        auto page = ctx.account->list_threads(list_params(ctx.request));
        nlohmann::json out = {{"resultSizeEstimate", page.result_size_estimate}};
        // As with messages, an empty page leaves out the "threads" key but still carries the size
        // estimate.
        if (!page.items.empty()) {
            auto list = nlohmann::json::array();
            // The list holds summaries only: the snippet and history id are worked out per thread,
            // and the messages themselves come from the get call.
            for (const auto* t : page.items)
                list.push_back({{"id", t->id},
                                {"snippet", ctx.account->thread_snippet(*t)},
                                {"historyId", std::to_string(ctx.account->thread_history_id(*t))}});
            out["threads"] = list;
        }
        if (!page.next_page_token.empty()) out["nextPageToken"] = page.next_page_token;
        return fake_response::json(out);
    });
    r.add("GET", base + "/([^/]+)", route_auth::bearer, [](route_context& ctx) {
        check_user(ctx, ctx.params[0]);
        auto format = format_param(ctx.request);
        // Checked before the lookup, so a raw request for an unknown thread gets this 400 and not
        // the lookup's error. The other three formats go through to thread_json.
        if (format == message_format::raw)
            throw google_error{400, "Invalid value at 'format' (raw is not allowed for threads)",
                               "invalidArgument"};
        const auto& t = ctx.account->thread(ctx.params[1]);
        return fake_response::json(
            thread_json(*ctx.account, t, format, ctx.request.params("metadataHeaders")));
    });
    r.add("DELETE", base + "/([^/]+)", route_auth::bearer, [](route_context& ctx) {
        check_user(ctx, ctx.params[0]);
        // Answers with an empty body, since after the deletion there is no thread left for
        // thread_answer to read.
        ctx.account->delete_thread(ctx.params[1]);
        return fake_response::empty();
    });
    r.add("POST", base + "/([^/]+)/modify", route_auth::bearer, [](route_context& ctx) {
        check_user(ctx, ctx.params[0]);
        auto body = ctx.request.json_body();
        // A label list missing from the body reads as empty, so a client may send just the one it
        // needs.
        ctx.account->modify_thread(ctx.params[1], string_list(body, "addLabelIds"),
                                   string_list(body, "removeLabelIds"));
        return thread_answer(ctx, ctx.params[1]);
    });
    r.add("POST", base + "/([^/]+)/trash", route_auth::bearer, [](route_context& ctx) {
        check_user(ctx, ctx.params[0]);
        ctx.account->trash_thread(ctx.params[1]);
        return thread_answer(ctx, ctx.params[1]);
    });
    r.add("POST", base + "/([^/]+)/untrash", route_auth::bearer, [](route_context& ctx) {
        check_user(ctx, ctx.params[0]);
        ctx.account->untrash_thread(ctx.params[1]);
        return thread_answer(ctx, ctx.params[1]);
    });
}

}  // namespace fake_google
