// Calendar v3: events of the primary calendar, listed by iCalUID, read and
// patched (attendee response statuses).
#include "tests/fake_google/fake/services/routes.h"
#include "tests/fake_google/fake/util.h"

namespace fake_google {

namespace {
// Accepts "primary" or the account's own address. Only the id from the path is lower-cased, so
// email() has to be lower-case already for the two to match.
void check_calendar(const route_context& ctx) {
    const auto& id = ctx.params[0];
    if (id != "primary" && to_lower(id) != ctx.account->email())
        throw google_error{404, "Not Found", "notFound"};
}

// Returns a reference into the account's own event list, so an assignment through it changes the
// stored event. It throws the 404 itself, and callers need no check for a missing event.
nlohmann::json& find_event(route_context& ctx) {
    for (auto& event : ctx.account->events()) {
        if (event.value("id", "") == ctx.params[1]) return event;
    }
    throw google_error{404, "Not Found", "notFound"};
}

// An event without attendees passes, and an attendee without a responseStatus counts as
// needsAction.
void check_attendees(const nlohmann::json& event) {
    if (!event.contains("attendees")) return;
    if (!event["attendees"].is_array()) throw google_error{400, "Invalid attendees", "invalid"};
    for (const auto& a : event["attendees"]) {
        auto status = a.value("responseStatus", "needsAction");
        if (status != "needsAction" && status != "declined" && status != "tentative" &&
            status != "accepted")
            throw google_error{400, "Invalid attendee response status", "invalid"};
    }
}
}  // namespace

void register_calendar_routes(router& r) {
    const std::string base = "/calendar/v3/calendars/([^/]+)/events";
    r.add("GET", base, route_auth::bearer, [](route_context& ctx) {
        check_calendar(ctx);
        auto uid = ctx.request.param("iCalUID");
        // Used when the request names no maxResults. A value of 0 yields an empty list, as the
        // size test comes before the first event is added.
        std::size_t max = 250;
        if (auto m = ctx.request.param("maxResults"))
            max = static_cast<std::size_t>(std::stoul(*m));
        auto items = nlohmann::json::array();
        for (const auto& event : ctx.account->events()) {
            if (items.size() == max) break;
            // Skipped events are never added to items, so the limit counts matches and not events
            // looked at.
            if (uid && event.value("iCalUID", "") != *uid) continue;
            items.push_back(event);
        }
        return fake_response::json({{"kind", "calendar#events"},
                                    {"summary", ctx.account->email()},
                                    {"timeZone", "UTC"},
                                    {"items", items}});
    });
    r.add("GET", base + "/([^/]+)", route_auth::bearer, [](route_context& ctx) {
        check_calendar(ctx);
        return fake_response::json(find_event(ctx));
    });
    r.add("PATCH", base + "/([^/]+)", route_auth::bearer, [](route_context& ctx) {
        check_calendar(ctx);
        auto& event = find_event(ctx);
        // The patch is applied to a copy, so a body that fails to parse or a bad attendee status
        // throws with the stored event unchanged.
        auto patched = event;
        // Under JSON merge patch rules a null removes a key and an array replaces the old one
        // whole. A patch that names one of three attendees therefore leaves only that one.
        patched.merge_patch(ctx.request.json_body());
        check_attendees(patched);
        // The id and UID name the event; a patch cannot move them.
        patched["id"] = event["id"];
        patched["iCalUID"] = event["iCalUID"];
        // Set after the merge, so a value sent by the client cannot stand. It is the fake clock's
        // milliseconds written as a decimal string.
        patched["updated"] = std::to_string(ctx.state.clock.now_ms());
        event = std::move(patched);
        return fake_response::json(event);
    });
}

}  // namespace fake_google
