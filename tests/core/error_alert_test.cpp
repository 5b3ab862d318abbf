/*
 * Checks the text error_alert_text gives for a VKOError from two sides. The first test feeds it
 * chosen failures, some converted from enumeration cases and some built from a bare domain, code
 * and text, and looks for phrases that must appear and raw fragments that must not. The second
 * builds errors from a table of domains and case counts and holds each text to one form. Both
 * search for substrings, so wording around the checked phrases can change without a test edit. The
 * table of counts is kept by hand and has to grow with the enumerations.
 */
#include "Core/error/error_alert.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What an alert shows for the failures that reach one: the enumerations'
// own short texts first where they have one, then what happened and what to
// do; the words of a failure a caller wrote for the user as they are; raw
// library, server and program texts never.
TEST(ErrorAlert, EachFailureThatReachesAnAlertIsToldInWords) {
    // Domain and code alone do not settle what is expected. Under "http", codes 0, 503, 404, 403
    // and 400 each lead to advice of their own, yet code 500 with a finished sentence keeps that
    // sentence. Likewise "credential_store" keeps its readable text in one row and has a D-Bus
    // error name replaced in another. A change to how such texts are told apart has to satisfy
    // both kinds of row.
    const struct {
        // Being a VKOError and not an enumeration type, this member lets cases of many
        // enumerations share one table: each converts as its row is built.
        VKOError error;
        // Each phrase may stand anywhere in the shown text, in any order. One that ends in "\n\n"
        // also pins the blank line after the short text, so "Invalid Email\n\n" fails if the
        // advice follows on the same line.
        std::vector<std::string> told;
        // An empty list checks nothing. Rows whose text must pass through unchanged leave it empty
        // and put the full sentence in told instead.
        std::vector<std::string> never;
    } cases[] = {
        // Closing a new message of an account whose sign-in the keyring lost.
        {gmail_error::missing_service, {"keyring", "Sign in again", "Preferences > Accounts"}, {}},
        {gmail_error::missing_response, {"Gmail's answer could not be used", "Try it again"}, {}},
        {gmail_error::missing_oauth_state, {"sign-in", "Sign in again"}, {}},
        {draft_error::missing_sender_account, {"no account to write this message from"}, {}},
        {draft_error::missing_enabled_accounts, {"Preferences > Accounts"}, {}},
        {draft_error::missing_draft, {"draft is no longer on this computer", "Drafts"}, {}},
        {draft_error::missing_recipient, {"no recipient", "To, Cc or Bcc"}, {}},
        {draft_error::missing_composer_message, {"could not be opened for writing"}, {}},
        {data_error::invalid_email, {"Invalid Email\n\n", "Check it"}, {}},
        {data_error::account_mail_already_exist,
         {"Account already present\n\n", "Preferences > Accounts"},
         {}},
        {data_error::missing_account,
         {"A generic error has occured\n\n", "account", "Preferences > Accounts"},
         {}},
        {data_error::missing_thread, {"A generic error has occured\n\n", "no longer on this"}, {}},
        {action_error::missing_threads,
         {"A generic error has occured\n\n", "Select the mail again"},
         {}},
        {js_error::invalid_action, {"Invalid Action\n\n", "Try it again"}, {}},
        {VKOError("js_error", 0, "TypeError: document.kova is undefined"),
         {"Invalid Action\n\n", "Try it again"},
         {"TypeError", "undefined"}},
        {icon_error::contacts_not_authorized, {"address book", "evolution-data-server"}, {}},
        {render_error::missing_render_path, {"could not lay out the mail", "Select it again"}, {}},
        {path_error::invalid_file_path, {"folders", "free space"}, {}},
        {generic_error::invalid_image, {"picture could not be read"}, {}},
        {login_error::state_mismatch, {"Sign in again"}, {}},
        {operation_error::invalid_input, {"did not expect", "Send Logs"}, {}},
        {attachment_error::parse_mime_message, {"attachment could not be read"}, {}},
        // HTTP failures as the operations and the requests log them.
        {VKOError("http", 0, "http_error connect Could not connect https://gmail.example/x?key=…"),
         {"could not reach Gmail", "connection to the internet"},
         {"http_error", "https://", "Could not connect"}},
        {VKOError("http", 503, "http_error status 503 Service Unavailable https://gmail.example/"),
         {"busy or unavailable", "Wait a few minutes"},
         {"http_error", "503"}},
        {VKOError("http", 404, "(404) NOT_FOUND Requested entity was not found."),
         {"no longer holds", "next sync"},
         {"NOT_FOUND", "404"}},
        {VKOError("http", 403, "(403) PERMISSION_DENIED Insufficient Permission"),
         {"refused the request", "sign in to the account again"},
         {"PERMISSION_DENIED"}},
        {VKOError("http", 400, "http_error status 400 Bad Request https://gmail.example/"),
         {"did not accept the request", "Send Logs"},
         {"Bad Request"}},
        // Words a caller wrote for the user stay as written.
        {VKOError("http", 500, "Gmail did not delete the label \u201cWork\u201d. Try again later."),
         {"Gmail did not delete the label \u201cWork\u201d. Try again later."},
         {}},
        {VKOError("gmail_error", 14, "The label \u201cInbox\u201d cannot be deleted."),
         {"The label \u201cInbox\u201d cannot be deleted."},
         {}},
        {VKOError("oauth", -2, "Google did not accept the sign-in. Sign in again."),
         {"Google did not accept the sign-in. Sign in again."},
         {}},
        {VKOError("credential_store", 1, "Kova Mail could not keep the sign-in of ann@example.com"),
         {"Kova Mail could not keep the sign-in of ann@example.com"},
         {}},
        // Foreign texts of the platform layers.
        {VKOError("credential_store", 0, "org.freedesktop.Secret.Error.IsLocked: Cannot unlock"),
         {"desktop keyring", "unlocked"},
         {"org.freedesktop", "IsLocked"}},
        {VKOError("exception", 0, "basic_string::_M_create"),
         {"did not expect", "Send Logs"},
         {"basic_string", "_M_create"}},
        {VKOError("imap", 3, "bad server response: * BYE"), {"live connection"}, {"BYE"}},
        {VKOError("address_book", 1, "GDBus.Error:org.gnome.evolution.dataserver.Failed"),
         {"address book"},
         {"GDBus"}},
        {VKOError("drop", 0, "filesystem error: cannot create directory: No space left"),
         {"could not be added to the message", "Attach Files"},
         {"filesystem error"}},
        {VKOError("paste", 0, "Cannot read from clipboard"), {"dropped or pasted"}, {"clipboard"}},
        {VKOError("print", 0, "Error printing: printer not found"),
         {"could not be printed", "print again"},
         {"Error printing"}},
        {VKOError("store", 5), {"did not expect", "Send Logs"}, {"store", "error 5"}},
        {VKOError("store", 5, ""), {"did not expect"}, {}},
    };
    for (const auto& c : cases) {
        const auto shown = error_alert_text(c.error);
        // Rows have no names, so a failure is identified by domain, code and the whole text, in
        // the form "http 503: ...". The trace ends with the loop iteration and does not leak into
        // the next row.
        SCOPED_TRACE(c.error.domain() + " " + std::to_string(c.error.code()) + ": " + shown);
        // EXPECT rather than ASSERT keeps going after a mismatch, so one run reports all the
        // phrases and rows that fail.
        for (const auto& words : c.told) EXPECT_NE(shown.find(words), std::string::npos) << words;
        // The search is case-sensitive and matches inside words: for the "store" row even
        // "restore" in the shown text would count as a hit.
        for (const auto& raw : c.never) EXPECT_EQ(shown.find(raw), std::string::npos) << raw;
    }
}

// Whatever case of whatever enumeration reaches an alert, the alert reads
// as words: never the generic text with the enumeration's name and code.
TEST(ErrorAlert, NoCaseOfAnyEnumerationIsToldByItsNameOrCode) {
    // Codes start at 0, so each count is one more than the last code: 54 for data_error covers 0
    // to 53, and 1 for js_error covers just 0. A case appended to an enumeration stays outside the
    // sweep until its count here is raised.
    const struct {
        // Has to be spelt as VKOError spells the enumeration's domain. The error is built from
        // this string and not from the enumeration itself, so the compiler cannot catch a wrong
        // name.
        const char* domain;
        int cases;
    } enumerations[] = {
        {"html_manager_error", 1}, {"login_error", 4},  {"generic_error", 7},
        {"attachment_error", 8},   {"imap_error", 3},   {"gmail_error", 16},
        {"path_error", 6},         {"icon_error", 5},   {"draft_error", 16},
        {"operation_error", 4},    {"render_error", 5}, {"action_error", 21},
        {"js_error", 1},           {"data_error", 54},
    };
    for (const auto& e : enumerations) {
        for (int code = 0; code < e.cases; ++code) {
            // No text is passed, which leaves the alert just the domain and the code to choose its
            // words from.
            const auto shown = error_alert_text(VKOError(e.domain, code));
            SCOPED_TRACE(std::string(e.domain) + " " + std::to_string(code) + ": " + shown);
            // ASSERT, because back() on an empty string is undefined behaviour. An empty text
            // therefore ends the whole test, not just this code.
            ASSERT_FALSE(shown.empty());
            // Compares the last byte, so a text that ends in a line break or a closing quotation
            // mark fails too.
            EXPECT_EQ(shown.back(), '.');
            // These are the recognisable pieces of the generic sentence, the first with the
            // typographic apostrophe U+2019. The code is searched for as " error 7" and not as
            // "7", so other digits in the advice do no harm. All the elements are std::string
            // because a braced list in a range-for needs one common type.
            for (const std::string& raw : {std::string("couldn\u2019t be completed"),
                                          std::string("Kova."), std::string(e.domain),
                                          " error " + std::to_string(code)})
                EXPECT_EQ(shown.find(raw), std::string::npos) << raw;
        }
    }
}

}  // namespace
