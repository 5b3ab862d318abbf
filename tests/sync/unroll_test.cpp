// Requests unrolled into folder snapshots, and what the request objects
// hold when made.
#include <gtest/gtest.h>

#include "sync/folder_unroll.h"
#include "sync/refresh_info.h"
#include "tests/operations/operation_fixture.h"
#include "tests/support/mail_fixture.h"

namespace kova_test {
namespace {

// Checks how a request for mail folders turns into a list of folder snapshots, and what freshly
// built request objects contain. SetUp fills a store with accounts and folders that each exercise
// a rule: order, disabled state, alias flag, a missing inbox, a missing label id, an unknown type.
// The operation tests run a request through unrolled() and compare plain "mail path" strings. The
// shared pointers are assigned inside SetUp's write and read by the tests afterwards, so changing
// one account there can shift the expected lists of several tests.
class UnrollTest : public MailStoreTest {
  protected:
    void SetUp() override {
        MailStoreTest::SetUp();
        write([&](transaction& tx) {
            all = tx.insert<VKOAccount>();
            all->set_mail("All");
            all->set_accountType(raw_value(account_type::all));
            all->set_accountState(raw_value(account_state::enabled));
            all->set_order(-1);
            unified_inbox = make_folder(tx, all, folder_type::inbox, "Inbox");
            odd_unified = make_folder(tx, all, folder_type::generic, "Odd");
            // The same raw 77 goes on this unified folder and on odd_first, so a match between the
            // two can come only from comparing the stored numbers.
            odd_unified->set_folderType(77);
            // Stored out of order: the order field decides.
            second = account(tx, "second@example.com", 2);
            first = account(tx, "first@example.com", 1);
            off = account(tx, "off@example.com", 0);
            // With order 0 this account would sort ahead of first, so a list that ignored the
            // disabled state would show it at the front.
            off->set_accountState(raw_value(account_state::disabled));
            auto alias = account(tx, "alias@example.com", 3);
            // Order 3 falls between second and no_inbox, yet the expected account list runs 1, 2,
            // 4 without this one.
            alias->set_alias(1);
            no_inbox = account(tx, "noinbox@example.com", 4);
            // The account stays enabled but loses its inbox: it still appears among the account
            // snapshots while adding no line to an inbox request.
            for (auto& f : no_inbox->folders())
                if (f->folderType() == raw_value(folder_type::inbox)) tx.remove(f);
            unlabelled = make_folder(tx, first, folder_type::generic, "Unlabelled");
            // A folder in an enabled account that has a path but no label id; unrolling it must
            // report an error rather than an empty list.
            unlabelled->set_gmailLabelId(std::nullopt);
            odd_first = make_folder(tx, first, folder_type::generic, "OddFirst");
            odd_first->set_folderType(77);
            off_spam = folder(off, folder_type::spam);
            first_spam = folder(first, folder_type::spam);
        });
    }

    std::shared_ptr<VKOAccount> account(transaction& tx, const std::string& mail, int order) {
        auto a = make_account(tx, mail);
        a->set_order(static_cast<std::int16_t>(order));
        return a;
    }

    template <class Op>
    std::vector<std::string> unrolled(const std::shared_ptr<Op>& op) {
        // Runs the operation and flattens its outcome to strings. An error becomes a single
        // "domain.code" entry, so it can't be mistaken for an empty list. A missing result does
        // read as empty, so an expected {} covers both cases.
        run_operation(op);
        std::vector<std::string> out;
        if (op->error()) return {op->error()->domain() + "." + std::to_string(op->error()->code())};
        for (auto& shadow : op->typed_result().value_or(VKOFolderShadowList{}))
            out.push_back(shadow->account_shadow->mail + " " + shadow->path);
        return out;
    }

    std::shared_ptr<VKOUnrollFolderMultipleUtilityOperation> multiple(
        std::optional<folder_type> type, std::shared_ptr<VKOAccount> account,
        std::shared_ptr<VKOFolder> folder) {
        auto op = std::make_shared<VKOUnrollFolderMultipleUtilityOperation>();
        op->folder_typez = type;
        op->folder_type_account = std::move(account);
        op->folder = std::move(folder);
        return op;
    }

    // Builds the text in the same "domain.code" form as unrolled(), from the enum value itself, so
    // the expectations contain no literal domain or code.
    static std::string error_text(auto e) {
        VKOError error(e);
        return error.domain() + "." + std::to_string(error.code());
    }

    std::shared_ptr<VKOAccount> all, first, second, off, no_inbox;
    std::shared_ptr<VKOFolder> unified_inbox, odd_unified, unlabelled, odd_first, off_spam,
        first_spam;
};

TEST_F(UnrollTest, RequestsBecomeFolderSnapshots) {
    std::shared_ptr<VKOAccount> removed;
    // The row is deleted but the pointer is kept, which gives the table below a request that names
    // an account no longer in the store.
    write([&](transaction& tx) {
        removed = account(tx, "gone@example.com", 9);
        tx.remove(removed);
    });
    // Orders 1 and 2 decide the sequence, although second was stored before first. The disabled
    // account and the one without an inbox add nothing.
    const std::vector<std::string> every_inbox = {"first@example.com INBOX",
                                                  "second@example.com INBOX"};
    struct row {
        const char* name;
        std::shared_ptr<VKOUnrollFolderMultipleUtilityOperation> op;
        std::vector<std::string> expected;
    };
    // The rows spell out the precedence: a type is used first, then a folder, and with neither the
    // list is empty without an error. A removed account or the all-accounts entry widens a type
    // request to every enabled account, while a disabled one yields nothing. A folder named
    // directly is returned even when its account is disabled.
    const std::vector<row> rows = {
        {"type in every enabled account", multiple(folder_type::inbox, nullptr, nullptr),
         every_inbox},
        {"type in one account",
         multiple(folder_type::inbox, second, nullptr),
         {"second@example.com INBOX"}},
        {"type in a disabled account", multiple(folder_type::inbox, off, nullptr), {}},
        {"type in a removed account", multiple(folder_type::inbox, removed, nullptr), every_inbox},
        {"type of the all-accounts entry", multiple(folder_type::inbox, all, nullptr), every_inbox},
        {"a type wins over a folder", multiple(folder_type::inbox, nullptr, odd_first),
         every_inbox},
        {"the unified folder", multiple(std::nullopt, nullptr, unified_inbox), every_inbox},
        {"a folder of a disabled account",
         multiple(std::nullopt, nullptr, off_spam),
         {"off@example.com SPAM"}},
        {"a unified folder of no known type", multiple(std::nullopt, nullptr, odd_unified), {}},
        {"a folder without label id",
         multiple(std::nullopt, nullptr, unlabelled),
         {error_text(data_error::missing_identifier)}},
        {"nothing", multiple(std::nullopt, nullptr, nullptr), {}},
    };
    for (const auto& r : rows) EXPECT_EQ(unrolled(r.op), r.expected) << r.name;

    // The single-folder operation gets the same odd_unified that gave an empty list above. Here
    // the raw 77 is compared, so OddFirst in first is found.
    auto folder_op = std::make_shared<VKOUnrollFolderUtilityOperation>();
    folder_op->folder = odd_unified;
    EXPECT_EQ(unrolled(folder_op), std::vector<std::string>{"first@example.com OddFirst"})
        << "matched by the raw stored type";
    // A missing folder is an error for this operation, unlike the multiple one, which answers an
    // empty request with an empty list.
    auto none = std::make_shared<VKOUnrollFolderUtilityOperation>();
    EXPECT_EQ(unrolled(none), std::vector<std::string>{error_text(data_error::missing_folder)});
}

TEST_F(UnrollTest, LooksUpByTypeInTypeOrder) {
    write([&](transaction& tx) {
        auto account = existing_in(tx, first);
        // With spam gone, the three requested types give two ids: a type without a folder is
        // skipped and leaves no gap. TRASH before INBOX follows the order of the request.
        for (auto& f : account->folders())
            if (f->folderType() == raw_value(folder_type::spam)) tx.remove(f);
        EXPECT_EQ(VKOFolderUnroll::label_ids_of_types(
                      {folder_type::spam, folder_type::trash, folder_type::inbox}, *account),
                  (std::vector<std::string>{"TRASH", "INBOX"}));
        std::vector<std::string> mails;
        for (auto& shadow : VKOFolderUnroll::enabled_account_shadows(tx))
            mails.push_back(shadow->mail);
        // Orders 1, 2 and 4 remain. The account without an inbox counts here, since only the
        // account itself is looked at, and the all-accounts entry with order -1 is not listed.
        EXPECT_EQ(mails, (std::vector<std::string>{"first@example.com", "second@example.com",
                                                   "noinbox@example.com"}));
    });
}

TEST_F(UnrollTest, RequestObjectsWhenMade) {
    VKOSearchInfo search;
    search.folder = unified_inbox;
    auto spam = first_spam;
    // With no folder of its own, the request takes the one in the search.
    EXPECT_EQ(VKOMultipleRefreshInfo(nullptr, std::nullopt, nullptr, search, false, false).folder,
              unified_inbox);
    // An explicit folder wins over the search's folder.
    EXPECT_EQ(VKOMultipleRefreshInfo(spam, std::nullopt, nullptr, search, true, false).folder,
              spam);
    // A type alone doesn't fill in a folder; that stays null when neither a folder nor a search is
    // given.
    EXPECT_EQ(
        VKOMultipleRefreshInfo(nullptr, folder_type::inbox, nullptr, std::nullopt, false, true)
            .folder,
        nullptr);

    std::shared_ptr<VKOFolderShadow> shadow;
    write([&](transaction& tx) {
        // The snapshot is made from the stored folder inside the transaction and then used after
        // it has ended.
        shadow = std::make_shared<VKOFolderShadow>(existing_in(tx, spam));
    });
    auto request = std::make_shared<VKORefreshInfo>(shadow, true, false, std::nullopt);
    // Gathering the limits in one vector makes a failure print them all together. The order of the
    // fields must match the order of the numbers, for example 5 for the history id span.
    EXPECT_EQ(std::vector<std::uint32_t>(
                  {request->max_history_result, request->max_history_gmail_fetch_results,
                   request->max_history_id_span_for_reset, request->max_list_result,
                   request->max_list_gmail_fetch_results, request->max_sync_result,
                   request->max_sync_gmail_fetch_results}),
              std::vector<std::uint32_t>({1000, 100, 5, 20, 20, 200, 200}));
    EXPECT_FALSE(request->older_than_date);
    // A new result has no message list at all, which differs from an empty one, and it keeps the
    // very snapshot pointer it was given.
    VKORefreshFolderInfoResult result(shadow, request);
    EXPECT_FALSE(result.messages);
    EXPECT_EQ(result.max_history, 0u);
    EXPECT_EQ(result.folder_shadow, shadow);
}

}  // namespace
}  // namespace kova_test
