// Pictures by address: the avatar service by MD5 path, the icon service's
// POST by domain, and the signed-in user's own picture.
#include "tests/fake_google/fake/services/routes.h"
#include "tests/fake_google/fake/util.h"

namespace fake_google {

namespace {
// Leaves the status at fake_response's own default, so callers use it only once they have picture
// bytes to send.
fake_response image(const std::string& bytes) {
    fake_response r;
    r.content_type = "image/png";
    r.body = bytes;
    return r;
}

// An empty body also clears the content type, so the bare 401, 400 and 404 answers of the icon
// route name no type.
fake_response plain(int status, std::string body) {
    fake_response r;
    r.status = status;
    r.content_type = body.empty() ? "" : "text/plain; charset=utf-8";
    r.body = std::move(body);
    return r;
}
}  // namespace

void register_avatar_routes(router& r) {
    // The extension sits in a non-capturing group, so params[0] is the 32 hex digits alone, with
    // or without .png or .jpg.
    r.add("GET", "/avatar/([0-9a-fA-F]{32})(?:\\.png|\\.jpg)?", route_auth::none,
          [](route_context& ctx) {
              auto it = ctx.state.avatars.find(to_lower(ctx.params[0]));
              if (it != ctx.state.avatars.end()) return image(it->second);
              // d=404 asks for a plain 404 instead of a stand-in picture.
              return plain(404, "404 Not Found");
          });
    r.add("POST", "/api/big", route_auth::none, [](route_context& ctx) {
        const auto& icons = ctx.state.icons;
        // An empty header_name turns the credential check off. Otherwise the named header must
        // equal the base64 of "user:password" exactly, with no scheme word in front.
        if (!icons.header_name.empty()) {
            auto expected = base64_encode(icons.user + ":" + icons.password);
            if (ctx.request.header(icons.header_name).value_or("") != expected)
                return plain(401, {});
        }
        // With exceptions turned off, bad JSON comes back as a discarded value, which the next
        // test turns into a 400.
        auto body = nlohmann::json::parse(ctx.request.body, nullptr, false);
        if (body.is_discarded() || !body.is_object() || !body.contains("domain") ||
            !body["domain"].is_string())
            return plain(400, {});
        auto it = icons.images.find(to_lower(body["domain"].get<std::string>()));
        if (it == icons.images.end()) return plain(404, {});
        return image(it->second);
    });
    r.add("GET", "/userphoto/([0-9]+)\\.png", route_auth::none, [](route_context& ctx) {
        // An account whose user_id matches but which has no picture is passed over, so it ends in
        // the same 404 as an unknown id.
        for (const auto& email : ctx.state.account_order()) {
            const auto& info = ctx.state.info(email);
            if (info.user_id == ctx.params[0] && !info.picture.empty()) return image(info.picture);
        }
        return plain(404, "Not Found");
    });
}

}  // namespace fake_google
