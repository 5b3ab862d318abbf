// The accounts whose sign-in Gmail no longer takes: the token endpoint
// refused the account's grant for good (revoked, expired, the password
// changed). Such an account's work cannot reach Gmail until the user signs
// in to it again, so its retries wait for that sign-in instead of repeating,
// and the user is told once per account, not once per failed request.
//
// Remembered in the account's row until the user signs in again, so that a
// new start neither offers the refused grant again nor sends the account's
// waiting work before it knows: the start-up check of the accounts takes the
// refusal back from the store and tells it again. Any thread.
#pragma once

#include <string>
#include <string_view>

class VKOSignInRefusals {
  public:
    // Posted on the default notification centre with the address under
    // "mail": the first refusal of an account, and a new sign-in of an
    // account that was refused.
    static constexpr std::string_view refused_notification = "account_sign_in_refused";
    static constexpr std::string_view signed_in_notification = "account_signed_in_again";

    // The account's grant was refused. The first time since the account
    // last signed in: one log line, the user told through
    // VKOAccountServices::present_signed_out, refused_notification, and the
    // account's row marked (signInRefused); later calls change nothing.
    // Answers whether this was the first time.
    static bool refuse(const std::string& mail);
    static bool refused(std::string_view mail);
    // The account signed in again (the sign-in cleared the row's mark): its
    // waiting work may go (posts signed_in_notification when it was refused).
    static void signed_in(const std::string& mail);
    // Forgets every refusal this process met; the rows keep theirs (tests,
    // as a new start).
    static void clear();

    VKOSignInRefusals() = delete;
};
