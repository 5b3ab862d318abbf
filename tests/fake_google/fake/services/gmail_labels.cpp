// users.labels: list, get (with the live counters), create, update, patch, delete.
#include "tests/fake_google/fake/mailbox.h"
#include "tests/fake_google/fake/services/routes.h"

namespace fake_google {

// Each handler runs check_user first, so a wrong user in the path is refused before any label is
// read or changed.
void register_label_routes(router& r) {
    const std::string base = "/gmail/v1/users/([^/]+)/labels";
    r.add("GET", base, route_auth::bearer, [](route_context& ctx) {
        check_user(ctx, ctx.params[0]);
        auto labels = nlohmann::json::array();
        // The second argument of label_json is false here and after create and update. Only the
        // single-label GET passes true to get the counters, so a client that wants them has to
        // fetch each label.
        for (const auto* label : ctx.account->labels())
            labels.push_back(ctx.account->label_json(*label, false));
        return fake_response::json({{"labels", labels}});
    });
    r.add("POST", base, route_auth::bearer, [](route_context& ctx) {
        check_user(ctx, ctx.params[0]);
        const auto& label = ctx.account->create_label(ctx.request.json_body());
        return fake_response::json(ctx.account->label_json(label, false));
    });
    r.add("GET", base + "/([^/]+)", route_auth::bearer, [](route_context& ctx) {
        check_user(ctx, ctx.params[0]);
        return fake_response::json(
            ctx.account->label_json(ctx.account->label(ctx.params[1]), true));
    });
    // Both methods share one handler and differ only in the flag handed to update_label.
    for (const char* method : {"PUT", "PATCH"}) {
        // Captured by value, because the handler is called long after this loop variable is gone.
        bool patch = std::string(method) == "PATCH";
        r.add(method, base + "/([^/]+)", route_auth::bearer, [patch](route_context& ctx) {
            check_user(ctx, ctx.params[0]);
            const auto& label =
                ctx.account->update_label(ctx.params[1], ctx.request.json_body(), patch);
            return fake_response::json(ctx.account->label_json(label, false));
        });
    }
    r.add("DELETE", base + "/([^/]+)", route_auth::bearer, [](route_context& ctx) {
        check_user(ctx, ctx.params[0]);
        // Must come after check_user, and the answer has no body, as nothing is left to describe.
        ctx.account->delete_label(ctx.params[1]);
        return fake_response::empty();
    });
}

}  // namespace fake_google
