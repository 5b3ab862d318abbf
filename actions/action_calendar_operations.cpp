/*
 * Answers a calendar invitation in four chained steps: collect the account's own addresses, look
 * the event up by its UID, patch the own attendee's response status, and store the answer on the
 * attachment. The patch step reads the listed event from its first dependency but gets the
 * addresses through a direct pointer. The store step stands last, so the local record changes
 * after the request to Google and not before it.
 */
#include "actions/action_calendar_operations.h"

#include <algorithm>
#include <set>

#include "Core/operations/chain.h"
#include "google/account_utility.h"
#include "platform/google/gmail_queries.h"
#include "store/model/model.h"
#include "store/query/fetch_clauses.h"
#include "store/shadow/account_shadow.h"
#include "store/shadow/action_shadow.h"
#include "store/shadow/attachment_shadow.h"
#include "store/sort_thread_utility.h"

using platform::entity::transaction;

namespace {

// A missing id and an empty one both mean the primary calendar. The lookup and the patch both go
// through here, so they address the same calendar.
std::string calendar_of(const std::optional<std::string>& calendar_id) {
    return calendar_id && !calendar_id->empty() ? *calendar_id : std::string("primary");
}

}  // namespace

std::string calendar_response_status(calendar_action answer) {
    switch (answer) {
        case calendar_action::accept:
            return "accepted";
        case calendar_action::deny:
            return "declined";
        case calendar_action::maybe:
            return "tentative";
        case calendar_action::none:
            break;
    }
    // Google knows no "none": an answer taken back is one not given yet.
    return "needsAction";
}

std::vector<std::string> VKOCalendarOwnAddressesDataOperation::data(transaction& tx) {
    auto account =
        account_shadow ? VKOActionUtility::in_transaction(tx, account_shadow->account) : nullptr;
    if (!account) throw VKOError(data_error::missing_account);
    // An alias answers for its owner, whose calendar holds the event.
    if (auto alias = std::dynamic_pointer_cast<VKOAlias>(account); alias && alias->account())
        account = alias->account();
    // The set merges an alias that differs from the main address only in case or outer blanks, and
    // gives the list in sorted order.
    std::set<std::string> own;
    for (const auto& mail : VKOAccountUtility::account_addresses(*account))
        own.insert(VKOAccountQueryUtility::normalized_mail(mail));
    return {own.begin(), own.end()};
}

query_service_mode VKOCalendarGetEventsGmailOperation::required_service_mode() const {
    return query_service_mode::service_calendar;
}

platform::rest_query_ptr VKOCalendarGetEventsGmailOperation::build_query() {
    if (!event_uid || event_uid->empty()) throw VKOError(gmail_error::invalid_calendar_event_uid);
    auto query = std::make_shared<platform::calendar_events_list_query>(calendar_of(calendar_id));
    query->i_cal_uid = *event_uid;
    query->max_results = 10;
    return query;
}

query_service_mode VKOCalendarModifyEventsGmailOperation::required_service_mode() const {
    return query_service_mode::service_calendar;
}

platform::rest_query_ptr VKOCalendarModifyEventsGmailOperation::build_query() {
    // Events set beforehand win over the dependency's response. What is taken from the dependency
    // stays in the member, so a second call builds from the same data.
    if (!events) {
        auto list =
            std::dynamic_pointer_cast<VKOCalendarGetEventsGmailOperation>(first_dependency());
        if (auto response = list ? list->response() : nullptr) events = response->json();
    }
    if (!events || !events->is_object()) throw VKOError(gmail_error::missing_calendar_event);
    auto items = events->find("items");
    if (items == events->end() || !items->is_array() || items->empty())
        throw VKOError(gmail_error::missing_calendar_event);
    // A copy of the first listed event, so the status edits below leave events as it was received.
    auto event = items->front();
    // Looking up a key in a JSON value that is not an object gives end(), so the type test can
    // follow the lookup.
    auto id = event.find("id");
    if (!event.is_object() || id == event.end() || !id->is_string() ||
        id->get<std::string>().empty())
        throw VKOError(gmail_error::missing_calendar_event);

    if (!own_addresses && addresses) own_addresses = addresses->typed_result();
    // Without known addresses the list is empty, no attendee matches, and the missing_email error
    // below keeps the patch from being sent.
    const auto own = own_addresses.value_or(std::vector<std::string>{});
    const auto status = calendar_response_status(cal_action);
    bool answered = false;
    // The loop does not stop at the first match: an account invited under both its main address
    // and an alias gets the answer on both entries.
    if (auto attendees = event.find("attendees"); attendees != event.end() && attendees->is_array())
        for (auto& attendee : *attendees) {
            auto email = attendee.is_object() ? attendee.find("email") : attendee.end();
            if (!attendee.is_object() || email == attendee.end() || !email->is_string()) continue;
            const auto mail = VKOAccountQueryUtility::normalized_mail(email->get<std::string>());
            // An empty address is skipped before the comparison, so it cannot match an empty entry
            // among the own addresses.
            if (mail.empty() || std::ranges::find(own, mail) == own.end()) continue;
            attendee["responseStatus"] = status;
            answered = true;
        }
    if (!answered) throw VKOError(data_error::missing_email);

    // The whole edited event is sent, not just the own entry, because events.patch replaces an
    // array as a whole: a shorter attendees list would drop the other guests.
    auto query = std::make_shared<platform::calendar_events_patch_query>(
        calendar_of(calendar_id), id->get<std::string>(), event);
    query->send_notifications = true;
    return query;
}

void VKOCalendarModifyEventsDataOperation::complete_action_shadow(
    const std::shared_ptr<VKOActionShadow>&, transaction& tx) {
    auto attachment = attachment_shadow
                          ? VKOActionUtility::in_transaction(tx, attachment_shadow->attachment)
                          : nullptr;
    if (!attachment) throw VKOError(data_error::missing_attachment);
    attachment->set_event_invite(::raw_value(cal_action));
    auto message = attachment->message();
    auto thread = message ? message->thread() : nullptr;
    // An attachment outside a thread still keeps its answer; there is just no thread to touch.
    if (!thread) return;
    thread->set_last_change_date(std::chrono::system_clock::now());
    VKOSortThreadUtility::touch_sort_rows(*thread);
}

void VKOActionModifyCalendarOperation::run_action_shadow(
    const std::shared_ptr<VKOActionShadow>& shadow) {
    // Checked before a child is built, so a row without an answer sends no request, and the
    // dereferences below hold.
    if (!shadow->act_cal_action) throw VKOError(gmail_error::missing_calendar_event_action);
    auto addresses = std::make_shared<VKOCalendarOwnAddressesDataOperation>();
    addresses->account_shadow = shadow->account_shadow;
    auto list = std::make_shared<VKOCalendarGetEventsGmailOperation>();
    list->account_shadow = shadow->account_shadow;
    list->event_uid = shadow->act_event_uid;
    list->calendar_id = shadow->act_calendar_id;
    auto answer = std::make_shared<VKOCalendarModifyEventsGmailOperation>();
    answer->account_shadow = shadow->account_shadow;
    answer->calendar_id = shadow->act_calendar_id;
    answer->addresses = addresses;
    answer->cal_action = *shadow->act_cal_action;
    auto store = std::make_shared<VKOCalendarModifyEventsDataOperation>();
    store->action_shadow = shadow;
    store->attachment_shadow = shadow->attachment_shadow;
    store->cal_action = *shadow->act_cal_action;
    run_children({addresses, list, answer, store}, chain_mode::op_last);
}
