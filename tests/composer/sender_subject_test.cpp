/*
 * Checks how VKODraftUtility picks the sending account and builds the subject of a draft, using
 * tables of cases run against the accounts that the DraftWorld fixture supplies. A row holds
 * inputs and the expected result; a loop opens a write transaction for it, builds the folder or
 * message there and compares the outcome. Sender cases also depend on the shared preferences,
 * which have to be reset and filled before the choice is made.
 */
#include <gtest/gtest.h>

#include "composer/drafts/draft_utility.h"
#include "draft_world.h"
#include "store/in_transaction.h"

namespace {

using kova_test::transaction;

class SenderChoiceTest : public kova_test::DraftWorld {};

TEST_F(SenderChoiceTest, ByTypeAndPreferences) {
    // Folder and reply are callables because they need the transaction, which exists only once the
    // loop reaches the row. Preference values are std::any, so strings are wrapped in std::string;
    // a bare literal would be stored as const char*.
    struct row {
        const char* name;
        composer_type type;
        std::vector<std::pair<const char*, std::any>> preferences;
        std::function<std::shared_ptr<VKOFolder>(transaction&)> folder;
        std::function<std::shared_ptr<VKOMessage>(transaction&)> reply;
        std::function<std::shared_ptr<VKOAccount>()> expected;
    };
    // The inner lambda copies the account callable, since it outlives this call and a reference to
    // the parameter would dangle.
    auto inbox_of = [&](auto account) {
        return [=](transaction& tx) {
            return folder(in_transaction(tx, account()), folder_type::inbox);
        };
    };
    // Spells out the pointer type so that the lambda fits the reply field; rows without a message
    // pass null this way.
    auto none = [](transaction&) { return std::shared_ptr<VKOMessage>(); };
    const row cases[] = {
        {"reply to a message addressed to an alias",
         composer_type::reply,
         {},
         inbox_of([&] { return a_; }),
         [&](transaction& tx) {
             // The message belongs to a_, yet the alias it was addressed to is expected, and the
             // upper-case AL must still match.
             return received(tx, in_transaction(tx, a_), "x@out.test", {"AL@kova.test"});
         },
         [&] { return al_; }},
        {"global reply address wins, any case",
         composer_type::reply_all,
         {{"pref_global_reply", std::string("B@KOVA.test")}},
         inbox_of([&] { return a_; }),
         [&](transaction& tx) {
             // Without the preference this recipient would give al_, as the next row shows, so b_
             // proves that the preference comes first.
             return received(tx, in_transaction(tx, a_), "x@out.test", {"al@kova.test"});
         },
         [&] { return b_; }},
        {"global reply of no candidate: the normal rules",
         composer_type::reply,
         {{"pref_global_reply", std::string("nobody@out.test")}},
         inbox_of([&] { return a_; }),
         [&](transaction& tx) {
             return received(tx, in_transaction(tx, a_), "x@out.test", {"al@kova.test"});
         },
         [&] { return al_; }},
        {"Sent folder: the message's account even when disabled",
         composer_type::reply,
         {},
         [&](transaction& tx) { return folder(in_transaction(tx, c_), folder_type::sent); },
         [&](transaction& tx) {
             // Here the account's own address is the sender and the recipient is a stranger, so a
             // match on recipients can't produce c_.
             return received(tx, in_transaction(tx, c_), "c@kova.test", {"x@out.test"},
                             folder_type::sent);
         },
         [&] { return c_; }},
        {"addressed to another enabled account",
         composer_type::reply,
         {},
         inbox_of([&] { return a_; }),
         [&](transaction& tx) {
             return received(tx, in_transaction(tx, a_), "x@out.test", {"b@kova.test"});
         },
         [&] { return b_; }},
        {"addressed to a stranger: the message's account",
         composer_type::reply,
         {},
         inbox_of([&] { return b_; }),
         [&](transaction& tx) {
             // Folder and message deliberately belong to different accounts: with no recipient
             // match, a_ from the message must beat b_ from the folder.
             return received(tx, in_transaction(tx, a_), "x@out.test", {"y@out.test"});
         },
         [&] { return a_; }},
        {"last used without a last sender",
         composer_type::new_,
         {{"pref_default_sender", std::string("pref_last_used")}},
         inbox_of([&] { return b_; }),
         none,
         [&] { return b_; }},
        {"last used",
         composer_type::mail_to,
         {{"pref_default_sender", std::string("pref_last_used")},
          {"pref_last_sender", std::string("a@kova.test")}},
         inbox_of([&] { return b_; }),
         none,
         [&] { return a_; }},
        {"an address as default sender",
         composer_type::new_,
         {{"pref_default_sender", std::string("a@kova.test")}},
         inbox_of([&] { return b_; }),
         none,
         [&] { return a_; }},
        {"unified folder: the lowest order",
         composer_type::new_,
         {},
         inbox_of([&] { return u_; }),
         none,
         [&] { return b_; }},
        {"forward without a message",
         composer_type::forward,
         {},
         inbox_of([&] { return a_; }),
         none,
         [&] { return a_; }},
        {"url", composer_type::url, {}, inbox_of([&] { return a_; }), none, [&] { return a_; }},
        {"custom",
         composer_type::custom,
         {},
         inbox_of([&] { return b_; }),
         none,
         [&] { return b_; }},
    };
    for (const auto& c : cases) {
        reset_preferences();
        for (auto& [key, value] : c.preferences) VKOPreferenceData::shared().set(key, value);
        write([&](transaction& tx) {
            // C++ leaves the evaluation order of these arguments open, so a row's folder and reply
            // callables must not rely on each other.
            auto chosen =
                VKODraftUtility::choose_sender(c.type, candidates(tx), c.folder(tx), c.reply(tx));
            // Stops before the null dereference below, but leaves just this lambda; the loop goes
            // on with the next row.
            ASSERT_TRUE(chosen) << c.name;
            // Compares row ids, so the chosen object need not be the same instance as the
            // fixture's.
            EXPECT_EQ(chosen->row_id(), c.expected()->row_id()) << c.name;
        });
    }
    write([&](transaction& tx) {
        EXPECT_FALSE(VKODraftUtility::choose_sender(
            composer_type::new_, {}, folder(in_transaction(tx, u_), folder_type::inbox), nullptr))
            << "no candidates from the unified folder";
    });
}

TEST_F(SenderChoiceTest, Subjects) {
    // An existing prefix of the right kind keeps the subject untouched, even the two spaces in
    // "RE:  Lunch", while the other kind is replaced: "Fwd: Lunch" becomes "Re: Lunch" for a
    // reply. "AW:" is accepted for both replies and forwards, but "İlt:" just for forwards. A
    // missing subject yields an empty string, not a lone "Re: ".
    const struct {
        composer_type type;
        std::optional<std::string> subject;
        std::string expected;
    } cases[] = {
        {composer_type::reply, "Lunch", "Re: Lunch"},
        {composer_type::reply, "RE:  Lunch", "RE:  Lunch"},
        {composer_type::reply, "Fwd: Lunch", "Re: Lunch"},
        {composer_type::forward, "Re: Lunch", "Fwd: Lunch"},
        {composer_type::forward, "FW: Lunch", "FW: Lunch"},
        {composer_type::reply_all, " \tLunch\t ", "Re: Lunch"},
        {composer_type::reply, "AW: Termin", "AW: Termin"},
        {composer_type::forward, "AW: Termin", "AW: Termin"},
        {composer_type::forward, "İlt: Rapor", "İlt: Rapor"},
        {composer_type::reply, "İlt: Rapor", "Re: Rapor"},
        {composer_type::reply, "Sv: Møte", "Sv: Møte"},
        {composer_type::reply, std::nullopt, ""},
        {composer_type::new_, "Lunch", ""},
        {composer_type::custom, "Lunch", ""},
    };
    for (const auto& c : cases) {
        write([&](transaction& tx) {
            auto m = received(tx, in_transaction(tx, a_), "x@out.test", {});
            m->set_subject(c.subject);
            EXPECT_EQ(VKODraftUtility::draft_subject(c.type, m), c.expected)
                << c.subject.value_or("(none)");
        });
    }
    // A null message must give an empty subject too, so callers may ask before they have one.
    EXPECT_EQ(VKODraftUtility::draft_subject(composer_type::reply, nullptr), "");
}

}  // namespace
