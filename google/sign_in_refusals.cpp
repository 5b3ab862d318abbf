/*
 * Keeps a process-wide set of normalised addresses and acts only when it changes. refuse adds an
 * address and then logs, marks the row, presents the sign-out and posts; signed_in removes it and
 * posts. Both release the lock before these effects, so an observer may call back into the class
 * without deadlock.
 */
#include "google/sign_in_refusals.h"

#include <mutex>
#include <set>

#include "Core/logging/log.h"
#include "google/account_services.h"
#include "platform/entity/predicate.h"
#include "platform/entity/stack.h"
#include "platform/foundation/notification_center.h"
#include "store/model/model.h"
#include "store/query/fetch_clauses.h"

namespace {

// Held for each access to the set that refused_mails returns.
std::mutex g_mutex;

std::set<std::string>& refused_mails() {
    static std::set<std::string> mails;
    return mails;
}

void post(std::string_view name, const std::string& mail) {
    platform::notification_center::default_center().post(name, nullptr, {{"mail", mail}});
}

void remember_in_store(const std::string& mail) {
    auto stack = platform::entity::stack::default_stack();
    // Without a store the refusal lives in memory only.
    if (!stack || !stack->has_store()) return;
    stack->perform_write(
        [mail](platform::entity::transaction& tx) {
            using platform::entity::key;
            // Expects the address as refuse normalised it. Alias rows are passed over, and a row
            // already marked is not written again.
            for (auto& row : tx.fetch<VKOAccount>(key("mail") == mail && key("alias") != 1))
                if (row->signInRefused() != 1) row->set_signInRefused(1);
        },
        [mail](std::exception_ptr error) {
            if (error) log_error("cannot keep the sign-in refusal of " + mail);
        });
}

}  // namespace

bool VKOSignInRefusals::refuse(const std::string& mail) {
    const auto key = VKOAccountQueryUtility::normalized_mail(mail);
    {
        std::lock_guard lock(g_mutex);
        // Test and insertion share one lock, so of two simultaneous refusals just one goes on to
        // tell the user.
        if (!refused_mails().insert(key).second) return false;
    }
    log_error("sign-in refused " + key + ": Gmail no longer takes its grant");
    remember_in_store(key);
    VKOAccountServices::present_signed_out(key, signed_out_reason::grant_refused);
    post(refused_notification, key);
    return true;
}

bool VKOSignInRefusals::refused(std::string_view mail) {
    const auto key = VKOAccountQueryUtility::normalized_mail(mail);
    std::lock_guard lock(g_mutex);
    return refused_mails().contains(key);
}

void VKOSignInRefusals::signed_in(const std::string& mail) {
    const auto key = VKOAccountQueryUtility::normalized_mail(mail);
    {
        std::lock_guard lock(g_mutex);
        // An ordinary sign-in, with no refusal before it, ends here silently.
        if (refused_mails().erase(key) == 0) return;
    }
    log_info("signed in again " + key);
    post(signed_in_notification, key);
}

void VKOSignInRefusals::clear() {
    std::lock_guard lock(g_mutex);
    refused_mails().clear();
}
