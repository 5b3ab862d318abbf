// The contacts feed in its JSON form (alt=json) and the contact photos it
// links to; both need the account's token, and a photo only opens to the
// account whose feed lists it.
#include "tests/fake_google/fake/services/routes.h"
#include "tests/fake_google/fake/util.h"

namespace fake_google {

namespace {
// The feed wraps its text values as {"$t": value}. Counts go through here too, which is why they
// travel as strings.
nlohmann::json text(const std::string& value) {
    return {{"$t", value}};
}

// Builds one feed entry. Optional pieces are left out instead of sent empty: gd$name needs a given
// or family name, gd$email at least one address. The title is present in any case, even when
// full_name is empty.
nlohmann::json entry_json(const route_context& ctx, const fake_contact& c) {
    const auto& email = ctx.account->email();
    const auto base = ctx.state.base_url + "/m8/feeds";
    nlohmann::json entry = {{"id", text("http://www.google.com/m8/feeds/contacts/" +
                                        url_encode(email) + "/base/" + c.id)},
                            {"title", text(c.full_name)}};
    if (!c.given_name.empty() || !c.family_name.empty()) {
        nlohmann::json name = {{"gd$fullName", text(c.full_name)}};
        if (!c.given_name.empty()) name["gd$givenName"] = text(c.given_name);
        if (!c.family_name.empty()) name["gd$familyName"] = text(c.family_name);
        entry["gd$name"] = name;
    }
    auto emails = nlohmann::json::array();
    for (std::size_t i = 0; i < c.emails.size(); ++i) {
        nlohmann::json e = {{"address", c.emails[i]},
                            {"rel", "http://schemas.google.com/g/2005#other"}};
        // Only the first address is marked primary, so the order of c.emails matters. The mark is
        // the string "true", not a JSON boolean.
        if (i == 0) e["primary"] = "true";
        emails.push_back(e);
    }
    if (!emails.empty()) entry["gd$email"] = emails;
    // The link is written for every contact, with or without a photo. Its href leads to the photo
    // route below, with the account's address and the contact id as the two path segments that
    // route captures.
    nlohmann::json photo = {{"rel", "http://schemas.google.com/contacts/2008/rel#photo"},
                            {"type", "image/*"},
                            {"href", base + "/photos/media/" + url_encode(email) + "/" + c.id}};
    // Within the entry, only this etag tells that a photo exists. It is the first 16 hex digits of
    // the MD5 of the bytes, with the quotes as part of the value, so a changed picture gets a new
    // etag.
    if (!c.photo.empty()) photo["gd$etag"] = "\"" + md5_hex(c.photo).substr(0, 16) + "\"";
    entry["link"] = {photo,
                     {{"rel", "self"},
                      {"type", "application/atom+xml"},
                      {"href", base + "/contacts/" + url_encode(email) + "/full/" + c.id}}};
    return entry;
}

// "default" stands for the account of the token. Any other address than the account's own is
// refused with 403, whether or not such an account exists.
void check_feed_user(const route_context& ctx, const std::string& user) {
    if (user != "default" && to_lower(user) != ctx.account->email())
        throw google_error{403, "You do not have permission to access this feed", "forbidden"};
}
}  // namespace

void register_contacts_routes(router& r) {
    r.add("GET", "/m8/feeds/contacts/([^/]+)/full", route_auth::bearer, [](route_context& ctx) {
        check_feed_user(ctx, ctx.params[0]);
        // A request without alt is refused as well, since the missing value becomes an empty
        // string.
        if (ctx.request.param("alt").value_or("") != "json")
            throw google_error{400, "This feed is served as alt=json only", "invalid"};
        // start counts from 1, as the feed's start-index does, and without parameters the first 25
        // contacts are sent.
        std::size_t max = 25, start = 1;
        if (auto m = ctx.request.param("max-results"))
            max = static_cast<std::size_t>(std::stoull(*m));
        // An index of 0 is raised to 1; otherwise start - 1 below would wrap around to a huge
        // unsigned number.
        if (auto s = ctx.request.param("start-index"))
            start = std::max<std::size_t>(1, std::stoull(*s));
        auto entries = nlohmann::json::array();
        const auto& contacts = ctx.account->contacts();
        // With 60 contacts, start 26 and max 25 this walks positions 25 to 49. A start past the
        // end gives an empty list, not an error.
        for (std::size_t i = start - 1; i < contacts.size() && entries.size() < max; ++i)
            entries.push_back(entry_json(ctx, contacts[i]));
        // totalResults is the number of all contacts, not of this page, so a client can work out
        // whether to ask for more. itemsPerPage repeats the limit asked for, even when fewer
        // entries follow.
        nlohmann::json feed = {{"id", text(ctx.account->email())},
                               {"title", text(ctx.account->name() + "'s Contacts")},
                               {"openSearch$totalResults", text(std::to_string(contacts.size()))},
                               {"openSearch$startIndex", text(std::to_string(start))},
                               {"openSearch$itemsPerPage", text(std::to_string(max))},
                               {"entry", entries}};
        return fake_response::json({{"version", "1.0"}, {"encoding", "UTF-8"}, {"feed", feed}});
    });
    r.add("GET", "/m8/feeds/photos/media/([^/]+)/([^/]+)", route_auth::bearer,
          [](route_context& ctx) {
              check_feed_user(ctx, ctx.params[0]);
              for (const auto& c : ctx.account->contacts()) {
                  // A contact without a photo is skipped like a wrong id, so both end in the 404
                  // below.
                  if (c.id != ctx.params[1] || c.photo.empty()) continue;
                  fake_response res;
                  res.content_type = c.photo_type;
                  res.body = c.photo;
                  return res;
              }
              throw google_error{404, "Photo not found", "notFound"};
          });
}

}  // namespace fake_google
