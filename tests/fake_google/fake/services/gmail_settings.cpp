// users.getProfile and users.settings.sendAs list, get, patch.
#include "tests/fake_google/fake/services/routes.h"

namespace fake_google {

namespace {
// These are the keys a PATCH may change. Other keys in the body are ignored without an error, so a
// new writable field must be listed here.
constexpr const char* k_patchable[] = {"displayName", "replyToAddress", "signature", "isDefault",
                                       "treatAsAlias"};
}

void register_settings_routes(router& r) {
    r.add("GET", "/gmail/v1/users/([^/]+)/profile", route_auth::bearer, [](route_context& ctx) {
        check_user(ctx, ctx.params[0]);
        return fake_response::json(ctx.account->profile());
    });
    const std::string base = "/gmail/v1/users/([^/]+)/settings/sendAs";
    r.add("GET", base, route_auth::bearer, [](route_context& ctx) {
        check_user(ctx, ctx.params[0]);
        return fake_response::json({{"sendAs", ctx.account->send_as()}});
    });
    r.add("GET", base + "/([^/]+)", route_auth::bearer, [](route_context& ctx) {
        check_user(ctx, ctx.params[0]);
        return fake_response::json(ctx.account->send_as_entry(ctx.params[1]));
    });
    r.add("PATCH", base + "/([^/]+)", route_auth::bearer, [](route_context& ctx) {
        check_user(ctx, ctx.params[0]);
        auto body = ctx.request.json_body();
        // Bound by reference, since the assignments below must reach the account's stored entry
        // and not a copy.
        auto& entry = ctx.account->send_as_entry(ctx.params[1]);
        for (const char* key : k_patchable) {
            // A key absent from the body keeps its stored value, which is what makes this a patch
            // and not a replacement.
            if (body.contains(key)) entry[key] = body[key];
        }
        // Only one entry is the default sender.
        if (body.value("isDefault", false)) {
            for (auto& other : ctx.account->send_as()) {
                // Entries are told apart by address, so this relies on send_as_entry returning a
                // reference into the same list that send_as returns.
                if (&other != &entry) other["isDefault"] = false;
            }
        }
        return fake_response::json(entry);
    });
}

}  // namespace fake_google
