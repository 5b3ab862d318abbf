/*
 * Checks what an enumeration case turns into when it becomes a VKOError: a domain named after the
 * enumeration, a code that is the case's position, and a description that is either its own text
 * or a generic one with domain and code. Further tests cover comparison, hashing and catching by
 * base class. Many codes are pinned as plain numbers, so inserting, removing or moving a case
 * fails here even when no text changes.
 */
#include "Core/error/errors.h"

#include <gtest/gtest.h>

#include <unordered_set>

TEST(Errors, DescriptionsOfTheThreeDescribedEnumerations) {
    struct Case {
        VKOError error;
        const char* text;
    };
    // Having a description does not mean having a separate one for each case: both action_error
    // rows expect the same fallback text, while data_error has three texts of its own here and two
    // fallbacks. The whole string is compared, so a single changed letter fails.
    const Case cases[] = {
        {action_error::cannot_execute_none, "A generic error has occured"},
        {action_error::missing_zguid, "A generic error has occured"},
        {js_error::invalid_action, "Invalid Action"},
        {data_error::invalid_email, "Invalid Email"},
        {data_error::account_mail_already_exist, "Account already present"},
        {data_error::cannot_tweet, "Cannot post on Twitter"},
        {data_error::missing_account, "A generic error has occured"},
        {data_error::invalid_calendar, "A generic error has occured"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.localized_description(), c.text) << c.error.domain() << c.error.code();
    }
}

TEST(Errors, AnAddressBookThatCannotBeReadIsNamedWithWhatToDo) {
    const std::string text = VKOError(icon_error::contacts_not_authorized).localized_description();
    // The generic text carries the word "error" and the code. Its absence shows that this case has
    // a text of its own and did not fall back.
    EXPECT_EQ(text.find("error 3"), std::string::npos) << text;
    for (const char* part : {"address book", "evolution-data-server", "running", "sync"})
        EXPECT_NE(text.find(part), std::string::npos) << part << ": " << text;
    // The other icon errors keep the generic text.
    EXPECT_NE(VKOError(icon_error::missing_mail).localized_description().find("icon_error error 0"),
              std::string::npos);
}

// A lost sign-in reaches the user from any command of the account (closing
// a new message saves it): told in words, with the way back.
TEST(Errors, AnAccountWithoutItsSignInSaysSoAndHowToSignInAgain) {
    const auto text = VKOError(gmail_error::missing_service).localized_description();
    for (const char* part : {"keyring", "Sign in again", "Preferences > Accounts"})
        EXPECT_NE(text.find(part), std::string::npos) << part << ": " << text;
    // Guards against the generic form, as the phrases above could also be present in a text that
    // still shows the code.
    EXPECT_EQ(text.find("error 9"), std::string::npos) << text;
}

// The search covers domain and code together, so the wording around "gmail_error error 1" is left
// open.
TEST(Errors, UndescribedEnumerationsUseTheGenericTextWithDomainAndCode) {
    VKOError e = gmail_error::user_canceled;
    EXPECT_EQ(e.code(), 1);
    EXPECT_EQ(e.domain(), "gmail_error");
    EXPECT_NE(e.localized_description().find("gmail_error error 1"), std::string::npos);
}

// Counting starts at 0, so missing_account with code 11 is the twelfth case of data_error. A
// position in the middle catches a case moved from before it to behind it, a change that leaves
// the last code as it was.
TEST(Errors, CodesArePositionsInDeclarationOrder) {
    EXPECT_EQ(VKOError(data_error::invalid_calendar).code(), 53);
    EXPECT_EQ(VKOError(data_error::missing_account).code(), 11);
    EXPECT_EQ(VKOError(gmail_error::history_404).code(), 15);
    EXPECT_EQ(VKOError(action_error::missing_zguid).code(), 20);
    EXPECT_EQ(VKOError(draft_error::cannot_delete_recipient).code(), 15);
    EXPECT_EQ(VKOError(generic_error::missing_device_type).code(), 6);
}

TEST(Errors, EqualityAndHashAreByEnumerationAndCase) {
    VKOError a = data_error::missing_account, b = data_error::missing_account;
    EXPECT_EQ(a, b);
    // Equal errors must hash alike, otherwise an unordered container could keep both as different
    // keys.
    EXPECT_EQ(std::hash<VKOError>{}(a), std::hash<VKOError>{}(b));
    EXPECT_TRUE(a == data_error::missing_account);
    // Two separate cases whose names differ by one letter; they must not compare equal.
    EXPECT_FALSE(a == data_error::missing_accounts);
    // Same position, other enumeration: never equal.
    EXPECT_FALSE(VKOError(login_error::cancel) == VKOError(html_manager_error::invalid_resource));
    EXPECT_FALSE(VKOError(action_error::missing_account) == data_error::bypass_op);
    // Three errors go in, but a and b are equal, so the set keeps two.
    std::unordered_set<VKOError> set{a, b, VKOError(imap_error::missing_session)};
    EXPECT_EQ(set.size(), 2u);
}

TEST(Errors, ThrownAndCaughtAsVKOError) {
    try {
        throw VKOError(operation_error::not_implemented);
    } catch (const std::exception& e) {
        // The catch is by reference to the base class, which keeps the thrown object's real type
        // for this cast. If VKOError did not derive from std::exception, the error would leave the
        // test body and fail it.
        const auto* k = dynamic_cast<const VKOError*>(&e);
        // Stops here on a failed cast, since the next line dereferences the pointer.
        ASSERT_NE(k, nullptr);
        EXPECT_TRUE(k->is(operation_error::not_implemented));
    }
}

// A case left out or moved shifts every code after it.
TEST(Errors, EveryEnumerationEndsAtItsLastPosition) {
    const VKOError last_cases[] = {
        html_manager_error::invalid_resource,
        login_error::missing_configuration,
        generic_error::missing_device_type,
        attachment_error::no_cal_events,
        imap_error::missing_finfo_op,
        gmail_error::history_404,
        path_error::already_exist,
        icon_error::wrong_avatar_url,
        draft_error::cannot_delete_recipient,
        operation_error::missing_operation,
        render_error::missing_messages,
        action_error::missing_zguid,
        js_error::invalid_action,
        data_error::invalid_calendar,
    };
    // Paired with last_cases by index: the fourth entry, 7, belongs to
    // attachment_error::no_cal_events. The loop runs to the size of last_cases, so both arrays
    // must keep the same length and order.
    const int positions[] = {0, 3, 6, 7, 2, 15, 5, 4, 15, 3, 4, 20, 0, 53};
    for (size_t i = 0; i < std::size(last_cases); ++i) {
        EXPECT_EQ(last_cases[i].code(), positions[i]) << last_cases[i].domain();
    }
    // Positions inside the three enumerations, which show a shift that the last cases alone would
    // miss when one case is added and another removed.
    EXPECT_EQ(VKOError(data_error::cannot_tweet).code(), 44);
    EXPECT_EQ(VKOError(gmail_error::missing_oauth_state).code(), 8);
    EXPECT_EQ(VKOError(attachment_error::invalid_mime_attachment_data).code(), 5);
}
