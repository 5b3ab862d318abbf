/*
 * Chooses the words an alert shows for an error, in two halves. For the domains of the error
 * enumerations, error_alert_text takes a text supplied by the thrower, else the words of the case,
 * else those of the domain, and puts the short description in front where it differs. Other
 * domains are matched by literal name, with the error's own text or the unexpected-problem words
 * as the end of the line. The helpers hand around untranslated views of string literals, and
 * translation comes last, so texts can be compared before it. No state is kept between calls.
 */
#include "Core/error/error_alert.h"

#include <string_view>

#include "platform/foundation/localization.h"

namespace {

// The last resort: operation_error, the "exception" domain and platform errors without a text of
// their own end here.
constexpr std::string_view kAlertUnexpected =
    "Kova Mail met a problem it did not expect, and what was under way stopped. Try it again; "
    "if it happens again, choose Window > Send Logs to tell us.";

// The default for action_error and data_error, so a new case in either shows this until it gets
// its own entry.
constexpr std::string_view kAlertStoreMissing =
    "What this was about is no longer on this computer: it was moved, deleted or its account "
    "removed meanwhile. Select the mail again and repeat the command.";

constexpr std::string_view kAlertAccountMissing =
    "The account this belongs to is no longer in Kova Mail, or is turned off. Check it in "
    "Preferences > Accounts, then try again.";

// Serves the two directory cases of generic_error and is also the domain-wide fallback for
// generic_error and path_error, so a change of wording reaches all of these.
constexpr std::string_view kAlertFolders =
    "Kova Mail could not make or use one of its folders on this computer. Check that the disk "
    "has free space and that the home folder can be written, then try again.";

constexpr std::string_view kAlertGmailAnswer =
    "Gmail's answer could not be used, so the change was not made. Try it again in a few "
    "minutes.";

// Shared by login_error and by the two gmail_error cases about sign-in configuration and state; it
// is also the fallback for login_error.
constexpr std::string_view kAlertSignInSetup =
    "Kova Mail could not start the sign-in with Google. Sign in again; if it keeps failing, "
    "choose Window > Send Logs to tell us.";

// The default for draft_error: a case not listed in alert_case_words tells the user that the draft
// is gone.
constexpr std::string_view kAlertDraftGone =
    "This message's draft is no longer on this computer (it was sent, discarded or deleted "
    "meanwhile), so the change was not kept. Close the window; what was saved last is in Drafts.";

constexpr std::string_view kAlertNoSender =
    "There is no account to write this message from: every account is removed or turned off. "
    "Add or turn on an account in Preferences > Accounts, then write the message again.";

constexpr std::string_view kAlertAttachmentUnreadable =
    "The attachment could not be read: it is damaged or in a form Kova Mail does not know. Save "
    "it and open it with another program.";

constexpr std::string_view kAlertRender =
    "Kova Mail could not lay out the mail to show or print it. Select it again; if it keeps "
    "failing, quit Kova Mail and open it again.";

constexpr std::string_view kAlertPage =
    "The page did not carry out the command. Try it again; if it keeps failing, close the window "
    "and open it again.";

constexpr std::string_view kAlertKeyring =
    "The desktop keyring could not be read or written, so the account's sign-in could not be "
    "used. Check that the keyring is running and unlocked, then try again.";

// Takes the complete English text, not a short identifier. Translate just once, at the end: the
// comparison of key and words in error_alert_text works on the English texts.
std::string alert_words(std::string_view text) {
    return platform::localized(text);
}

// The words for a case of one of the enumerations; empty for a case that
// reaches no alert of its own, told by its enumeration's words.
std::string_view alert_case_words(std::string_view domain, int code) {
    // The domain has to be matched before the code is cast, since the same number stands for
    // different cases in different enumerations. Returned views point at string literals, so they
    // stay valid after the call; a text built at run time could not be returned this way.
    if (domain == error_domain<login_error>::name) {
        switch (static_cast<login_error>(code)) {
            case login_error::state_mismatch:
                return "The answer to the sign-in did not belong to the sign-in Kova Mail "
                       "started, so it was not used. Sign in again.";
            case login_error::missing_code:
                return "Google's answer to the sign-in carried no permission for Kova Mail, so "
                       "the account was not added. Sign in again.";
            case login_error::missing_configuration:
                return kAlertSignInSetup;
            // Empty sends error_alert_text on to alert_domain_words, which gives kAlertSignInSetup
            // for this domain.
            default:
                return {};
        }
    }
    if (domain == error_domain<generic_error>::name) {
        switch (static_cast<generic_error>(code)) {
            case generic_error::invalid_directory:
            case generic_error::missing_directory:
                return kAlertFolders;
            case generic_error::invalid_image:
                return "The picture could not be read. Choose a picture in a common form (PNG or "
                       "JPEG) and try again.";
            // The domain words then apply, which for generic_error are kAlertFolders.
            default:
                return {};
        }
    }
    if (domain == error_domain<attachment_error>::name) {
        switch (static_cast<attachment_error>(code)) {
            case attachment_error::not_downloaded:
                return "The attachment has not arrived from Gmail yet. Check the connection to "
                       "the internet, then try again.";
            case attachment_error::missing_path:
                return "The attachment's file is no longer on this computer. Select the mail "
                       "again so that Kova Mail fetches it anew, then try again.";
            case attachment_error::invalid_cal_event:
            case attachment_error::no_cal_events:
                return "The invitation holds no event Kova Mail can read. Open it in your "
                       "calendar program instead.";
            // Ends the search here: with a default that has words, attachment_error does not reach
            // alert_domain_words.
            default:
                return kAlertAttachmentUnreadable;
        }
    }
    if (domain == error_domain<gmail_error>::name) {
        switch (static_cast<gmail_error>(code)) {
            case gmail_error::missing_service:
                // This is the same text that error_alert_text fetches as the description key.
                // Because the two are equal, it is shown once and not as a first line followed by
                // its own repetition.
                return error_description_key(domain, code);
            case gmail_error::create_ouath_config:
            case gmail_error::missing_oauth_state:
                return kAlertSignInSetup;
            case gmail_error::invalid_calendar_id:
            case gmail_error::invalid_calendar_event_uid:
            case gmail_error::missing_calendar_event:
            case gmail_error::missing_calendar_event_action:
                return "The calendar event of this invitation could not be found in Google "
                       "Calendar. It may have been changed or removed by its organiser; open it "
                       "in Google Calendar to answer it.";
            case gmail_error::history_404:
                return "Gmail no longer holds the changes since the last sync, so Kova Mail "
                       "fetches the mailbox anew. Wait until it has synced, then try again.";
            // Told by kAlertGmailAnswer, the domain's fallback.
            default:
                return {};
        }
    }
    if (domain == error_domain<path_error>::name) {
        if (code == static_cast<int>(path_error::already_exist))
            return "A file of that name is already there, so nothing was written over it. "
                   "Choose another name or folder, then try again.";
        // Every path error but already_exist is told as a folder problem, through
        // alert_domain_words.
        return {};
    }
    if (domain == error_domain<draft_error>::name) {
        switch (static_cast<draft_error>(code)) {
            case draft_error::missing_selected_folder:
            case draft_error::missing_selected_folder_account:
            case draft_error::missing_draft_folder:
                return "The account's Drafts folder is not known yet, so the message could not "
                       "be written. Wait until the account has synced, then try again.";
            case draft_error::missing_sender_account:
            case draft_error::missing_sender_mail:
            case draft_error::missing_sender:
            case draft_error::missing_enabled_accounts:
                return kAlertNoSender;
            case draft_error::missing_composer_info:
            case draft_error::missing_composer_message:
                return "The message could not be opened for writing: what it answers or "
                       "continues is no longer on this computer. Select the mail again and "
                       "repeat the command.";
            case draft_error::missing_gmail_draft:
                return "The draft is no longer at Gmail (it was sent or deleted elsewhere). The "
                       "words stay in this window: save the draft again to keep them.";
            case draft_error::missing_recipient:
                return "The message has no recipient. Add an address in To, Cc or Bcc, then send "
                       "it again.";
            case draft_error::missing_mime:
            case draft_error::cannot_create_draft:
                return "The message could not be put together to be saved or sent. Save it "
                       "again; if it keeps failing, copy the words into a new message.";
            case draft_error::cannot_delete_recipient:
                return "The address could not be taken out of the message. Try it again.";
            default:
                return kAlertDraftGone;
        }
    }
    // Both layout domains share one text whatever the code, so a new case in either needs nothing
    // here.
    if (domain == error_domain<render_error>::name) return kAlertRender;
    if (domain == error_domain<html_manager_error>::name) return kAlertRender;
    if (domain == error_domain<icon_error>::name) {
        // As with gmail_error::missing_service, words and description key are the same text, so it
        // appears once.
        if (code == static_cast<int>(icon_error::contacts_not_authorized))
            return error_description_key(domain, code);
        return {};
    }
    // The code is not looked at. error_alert_text relies on this when it passes 0 for a failure of
    // the "imap" platform domain.
    if (domain == error_domain<imap_error>::name)
        return "Kova Mail lost its live connection to Gmail that brings new mail at once. New "
               "mail still arrives at each sync; if this keeps happening, check the connection "
               "to the internet.";
    // error_description_key gives the generic sentence for every action_error, so these words
    // appear as the second paragraph below it.
    if (domain == error_domain<action_error>::name) {
        switch (static_cast<action_error>(code)) {
            case action_error::missing_undo_action:
            case action_error::action_is_not_undoable:
                return "There is nothing to undo, or the last command cannot be undone.";
            case action_error::action_is_not_redoable:
                return "There is nothing to redo.";
            case action_error::missing_account:
                return kAlertAccountMissing;
            default:
                return kAlertStoreMissing;
        }
    }
    // One text for every code; invalid_action also has a description key and so gets "Invalid
    // Action" as its first line.
    if (domain == error_domain<js_error>::name) return kAlertPage;
    // Each code of this domain has a description key, so the alert has two paragraphs. For
    // invalid_email that is "Invalid Email", a blank line, then the sentence about the address;
    // cases without a short text of their own start with the generic sentence.
    if (domain == error_domain<data_error>::name) {
        switch (static_cast<data_error>(code)) {
            case data_error::invalid_email:
                return "The address is not a valid e-mail address. Check it and try again.";
            case data_error::account_mail_already_exist:
                return "This Gmail address is already in Kova Mail: it is listed in Preferences "
                       "> Accounts.";
            case data_error::cannot_tweet:
                return "Kova Mail has no way to post on Twitter.";
            case data_error::missing_account:
            case data_error::missing_accounts:
            case data_error::missing_account_info:
            case data_error::missing_account_state:
            case data_error::missing_token_data:
                return kAlertAccountMissing;
            case data_error::missing_signature:
                return "The signature is no longer on this computer (it was deleted meanwhile). "
                       "Choose another signature, or make a new one in Preferences > Signatures.";
            case data_error::missing_attachment:
            case data_error::missing_attachment_data:
            case data_error::missing_attachments:
            case data_error::missing_attachmentid:
                return "The attachment is no longer on this computer or at Gmail. Select the "
                       "mail again, then try again.";
            case data_error::cannot_save_attachment_to_disk:
                return "The attachment could not be written to disk. Check that the disk has "
                       "free space and the folder can be written, then try again.";
            case data_error::cannot_create_address:
                return "The address could not be added. Check it and try again.";
            case data_error::invalid_calendar:
                return "The invitation's calendar could not be read. Open it in Google Calendar "
                       "to answer it.";
            case data_error::missing_add_account_choice:
            case data_error::missing_add_account_view_controller:
                return "The sign-in could not finish setting up the account. Sign in again.";
            case data_error::missing_transaction:
                return "Kova Mail could not open its mail store to keep the change. Quit Kova "
                       "Mail and open it again.";
            // Covers the cases about records that are not there and have no entry above, as well
            // as a code added later.
            default:
                return kAlertStoreMissing;
        }
    }
    // Of the domains that alert_is_enumeration lists, operation_error is the one without a branch
    // above; its errors go on to alert_domain_words and are told as unexpected.
    return {};
}

// The words of a domain whose cases have none of their own.
std::string_view alert_domain_words(std::string_view domain) {
    // Asked just when alert_case_words came back empty. Domains whose branch always has words,
    // such as draft_error or data_error, do not get this far, so an entry for them here would have
    // no effect.
    if (domain == error_domain<gmail_error>::name) return kAlertGmailAnswer;
    if (domain == error_domain<path_error>::name) return kAlertFolders;
    if (domain == error_domain<generic_error>::name) return kAlertFolders;
    if (domain == error_domain<icon_error>::name)
        return "A sender's picture could not be fetched or kept. Nothing else is affected; "
               "pictures are tried again later.";
    if (domain == error_domain<login_error>::name) return kAlertSignInSetup;
    return kAlertUnexpected;
}

// The words for a failed HTTP exchange with Google, by its status (0: no
// answer at all).
std::string_view alert_http_words(int status) {
    // Must come first: zero and negative codes are no HTTP status and would otherwise fall through
    // to the last text, which says that Gmail did not accept the request.
    if (status <= 0)
        return "Kova Mail could not reach Gmail. Check the connection to the internet, then try "
               "again.";
    if (status == 401 || status == 403)
        return "Gmail refused the request for this account. If it keeps happening, sign in to "
               "the account again from Preferences > Accounts.";
    if (status == 404 || status == 410)
        return "Gmail no longer holds what this was about: it was deleted or changed elsewhere. "
               "Wait for the next sync, then try again.";
    if (status == 413) return "This is too large for Gmail. Make it smaller, then try again.";
    // Failures where waiting can help: a timeout, too many requests and the server's own errors.
    // So 503 is told as busy, while 400 matches none of the tests and gets the closing text.
    if (status == 408 || status == 429 || status >= 500)
        return "Gmail is busy or unavailable just now. Wait a few minutes, then try again.";
    return "Gmail did not accept the request, so nothing was changed there. Try it again; if it "
           "keeps failing, choose Window > Send Logs to tell us.";
}

// Decides which half of error_alert_text handles the error. A new enumeration has to be added to
// this list as well as to alert_case_words; without it, its errors are handled like those of a
// platform layer and their case words are not consulted.
bool alert_is_enumeration(std::string_view domain) {
    for (std::string_view name :
         {error_domain<html_manager_error>::name, error_domain<login_error>::name,
          error_domain<generic_error>::name, error_domain<attachment_error>::name,
          error_domain<imap_error>::name, error_domain<gmail_error>::name,
          error_domain<path_error>::name, error_domain<icon_error>::name,
          error_domain<draft_error>::name, error_domain<operation_error>::name,
          error_domain<render_error>::name, error_domain<action_error>::name,
          error_domain<js_error>::name, error_domain<data_error>::name})
        if (domain == name) return true;
    return false;
}

}  // namespace

std::string error_alert_text(const VKOError& error) {
    const auto& domain = error.domain();
    const auto& told = error.localized_description();
    if (alert_is_enumeration(domain)) {
        // A page's own message is foreign text, whatever it says.
        const bool own_text = told != VKOError(domain, error.code()).localized_description();
        // A fresh error built from the same domain and code carries the standard description, so a
        // difference shows that the thrower supplied a text. That text is shown unchanged, except
        // for js_error, where the lookup below replaces it.
        if (own_text && domain != error_domain<js_error>::name) return told;
        auto words = alert_case_words(domain, error.code());
        // After this line words cannot be empty, because alert_domain_words ends in a text for
        // whatever domain it is given.
        if (words.empty()) words = alert_domain_words(domain);
        // The enumerations with a text of their own keep it as the alert's
        // first line.
        const auto key = error_description_key(domain, error.code());
        // Compares the untranslated texts. A missing signature gives the generic sentence, a blank
        // line and then the advice; gmail_error::missing_service has equal key and words, so the
        // advice stands alone, as it does for domains without a key.
        if (!key.empty() && key != words)
            return platform::localized(key) + "\n\n" + alert_words(words);
        return alert_words(words);
    }
    // Shown exactly as carried, with no lookup by code.
    if (domain == "oauth") return told;
    // A foreign exception's text may quote anything, secrets included.
    if (domain == "exception") return alert_words(kAlertUnexpected);
    // In this domain the code is read as the HTTP status. A description starting with "http_error
    // " and code 429 is replaced by the advice to wait a few minutes.
    if (domain == "http") {
        // The base operation's and the request's own texts are the
        // exchange as logged; anything else was written for the user.
        if (told.starts_with("http_error ") || told.starts_with("(") || told.empty())
            return alert_words(alert_http_words(error.code()));
        // The status plays no part here; the text alone is shown.
        return told;
    }
    // Code 1 keeps the text the error brought; for any other code the keyring advice takes its
    // place.
    if (domain == "credential_store") return error.code() == 1 ? told : alert_words(kAlertKeyring);
    // The 0 is a filler, since the imap_error branch gives the same words for every code.
    if (domain == "imap") return alert_words(alert_case_words(error_domain<imap_error>::name, 0));
    // Borrows the text of icon_error::contacts_not_authorized, so an address book failure reads
    // the same whichever of the two domains reports it.
    if (domain == "address_book")
        return alert_words(
            error_description_key(error_domain<icon_error>::name,
                                  static_cast<int>(icon_error::contacts_not_authorized)));
    if (domain == "drop" || domain == "paste")
        return alert_words(
            "What was dropped or pasted could not be added to the message. Try again, or add the "
            "files with Attach Files in the message's toolbar.");
    if (domain == "print")
        return alert_words(
            "The mail could not be printed. Check that the printer is on and chosen in the print "
            "window, then print again.");
    // Any other layer's own text was written for the user; without one, the
    // failure is told as unexpected.
    if (told.empty() || told == VKOError(domain, error.code()).localized_description())
        return alert_words(kAlertUnexpected);
    // Reached with a text that is not empty and differs from the standard description for this
    // domain and code.
    return told;
}
