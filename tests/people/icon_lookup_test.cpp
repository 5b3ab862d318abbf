/*
 * Checks how an address becomes domains and file paths, and how a look-up turns a stored row plus
 * the files on disk into a picture, an initials picture or nothing. The look-up tests write rows
 * and PNG files first, then run the operation and compare the flags, path, pixels and error of its
 * result. Files are given different colours, so one pixel tells which of them was answered. No
 * source is asked here: what a look-up finds depends on the row's flags and the folders alone.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "platform/entity/sqlite.h"
#include "tests/people/icon_fixture.h"

namespace fs = std::filesystem;

namespace kova_test {
namespace {

// The full domain is the text after a single @, so an address with no @ or with two has none,
// while "a@" has an empty one. The reduced domain is set only when it is shorter than the full
// one: mail.x.co.uk gives x.co.uk because co.uk is a public suffix and one more label is kept, but
// x.co.uk itself gives nothing.
TEST(IconPaths, DomainsOfAnAddress) {
    struct row {
        std::string mail;
        std::optional<std::string> full, reduced;
    };
    const row rows[] = {
        {"a@b.example.com", "b.example.com", "example.com"},
        {"a@example.com", "example.com", std::nullopt},
        {"a@x.co.uk", "x.co.uk", std::nullopt},
        {"a@mail.x.co.uk", "mail.x.co.uk", "x.co.uk"},
        {"a@co.uk", "co.uk", std::nullopt},
        {"a@", "", std::nullopt},
        {"nobody", std::nullopt, std::nullopt},
        {"a@b@c.d", std::nullopt, std::nullopt},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(mail_domain(r.mail), r.full) << r.mail;
        EXPECT_EQ(reduced_mail_domain(r.mail), r.reduced) << r.mail;
    }
}

// One record is changed step by step, so fields set earlier stay set: the storage path ignores the
// account and is built from the domain.
TEST(IconPaths, FilesAreNamedByEncodedAddressDomainOrAccount) {
    VKOIconFetch record;
    record.mail = "ann@x.com";
    EXPECT_EQ(icon_file_path("/i", "png", record, false), "/i/Contact/ann@x.com.png");
    EXPECT_EQ(icon_file_path("/i", "png", record, true), "/i/Contact/ann@x.com.bw.png");
    record.icon_type = icon_module_type::icon_gmail;
    // The first dot and the slash are percent-encoded, so the account stays a single folder name
    // and cannot lead out of the Gmail folder.
    record.gmail_mail = "../me@gmail.com";
    EXPECT_EQ(icon_file_path("/i", "png", record, false),
              "/i/Gmail/%2E.%2Fme@gmail.com/ann@x.com.png");
    record.icon_type = icon_module_type::icon_storage;
    record.domain = "x.com";
    EXPECT_EQ(icon_file_path("/i", "png", record, false), "/i/Storage/x.com.png");
    // Without an address there is no path, although the domain that names a storage file is still
    // set.
    record.mail.reset();
    EXPECT_FALSE(icon_file_path("/i", "png", record, false));
}

// The batch mixes one stored address with two new ones, first while inserts are refused and then
// after the refusal is lifted. An error belongs to the single result, so the operation itself
// succeeds and the stored address is still answered.
TEST_F(IconTest, BatchedLookUpsInsertNewRowsTogetherAndAFailedInsertIsAnsweredWithItsError) {
    set_row("ann@x.com", 2, 1);
    write_png(icons / "Contact" / "ann@x.com.png", picture(64, 64));
    const std::string table = data->data_model().entity("VKOIcon").table->name;
    // Inserts into the icon table fail on the store's writer until lifted.
    write([&](transaction& tx) {
        // SQLite keeps a TEMP trigger on the connection that made it, so it has to be created and
        // dropped through the same writer. ABORT undoes the insert, and reading existing rows is
        // unaffected.
        tx.db().exec("CREATE TEMP TRIGGER refuse_icons BEFORE INSERT ON \"" + table +
                     "\" BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    });
    auto batch = [&](std::vector<VKOGetIconInfo> infos) {
        auto op = std::make_shared<VKOIconBatchGetOperation>();
        op->icon_infos = std::move(infos);
        run(op);
        EXPECT_FALSE(op->error());
        return op->typed_result().value_or(std::vector<VKOGetIconResult>{});
    };

    auto first = batch({request("ann@x.com"), request("Bob@x.com", "Bob"), request("cy@x.com")});
    ASSERT_EQ(first.size(), 3u);
    EXPECT_FALSE(first[0].ir_error) << "a stored row is only read";
    EXPECT_TRUE(first[0].ir_image && !first[0].ir_person);
    for (int i : {1, 2}) {
        ASSERT_TRUE(first[i].ir_error) << i;
        EXPECT_FALSE(first[i].ir_image) << "a failed insert answers no picture";
    }
    // The error answer keeps the capital B of the request, so the caller can match it to what it
    // asked.
    EXPECT_EQ(first[1].ir_mail, "Bob@x.com");
    EXPECT_FALSE(row("bob@x.com"));

    write([&](transaction& tx) { tx.db().exec("DROP TRIGGER refuse_icons"); });
    std::atomic<int> commits{0};
    // Registered after the trigger is dropped and removed straight after the batch, so the test's
    // own writes stay out of the count.
    const int listener = data->add_commit_listener([&](const auto&) { ++commits; });
    auto second = batch({request("bob@x.com", "Bob"), request("cy@x.com"), request("ann@x.com")});
    data->remove_commit_listener(listener);
    ASSERT_EQ(second.size(), 3u);
    for (const auto& result : second) {
        EXPECT_FALSE(result.ir_error) << result.ir_mail;
        EXPECT_TRUE(result.ir_image) << result.ir_mail;
    }
    EXPECT_TRUE(second[0].ir_person && second[1].ir_person) << "asked again, nothing was lost";
    EXPECT_TRUE(row("bob@x.com") && row("cy@x.com"));
    EXPECT_EQ(commits.load(), 1) << "both new rows in one transaction";
}

// The row is stored under the trimmed, lower-case address, while the answer keeps the spaces and
// capitals of the request.
TEST_F(IconTest, TheFirstLookUpInsertsTheRowAndAnswersInitials) {
    auto result = look_up(request(" Ann@X.com ", "ann"));
    EXPECT_EQ(result.ir_mail, " Ann@X.com ") << "the answer names the address as asked";
    EXPECT_TRUE(result.ir_person);
    ASSERT_TRUE(result.ir_image);
    EXPECT_EQ(result.ir_path, (icons / "Person" / "ann_p_a.png").string());
    auto stored = row("ann@x.com");
    ASSERT_TRUE(stored);
    // A look-up creates the row but leaves it unfetched; the value 2 is what makes later look-ups
    // trust the source flags.
    EXPECT_NE(stored->fetched(), 2);

    auto missing_name = std::make_shared<VKOIconGetOperation>();
    auto info = request("ann@x.com");
    info.user_name.reset();
    missing_name->icon_info = info;
    // Run directly, because look_up() expects an operation without error.
    run(missing_name);
    ASSERT_TRUE(missing_name->error());
    EXPECT_TRUE(missing_name->error()->is(operation_error::invalid_input));
}

TEST_F(IconTest, TheRecordedSourceWinsInItsOrder) {
    const std::string mail = "ann@x.com";
    // All four files exist throughout, each in its own colour, so only the row's flags can change
    // which one is answered.
    write_png(icons / "Contact" / "ann@x.com.png", picture(64, 64, 0xFF0000FFu, 2.0));
    write_png(icons / "Gmail" / "me@gmail.com" / "ann@x.com.png",
              picture(64, 64, 0xFF00FF00u, 2.0));
    write_png(icons / "Gravatar" / "ann@x.com.png", picture(64, 64, 0xFFFF0000u, 2.0));
    write_png(icons / "Storage" / "x.com.png", picture(64, 64, 0xFF888888u, 2.0));
    struct row {
        std::int16_t fetched, contact, gmail, gravatar, storage;
        std::optional<std::uint32_t> colour;  // none: the initials picture
    };
    // The order is contact, Gmail, Gravatar, storage: flags 0,1,1,1 give the green Gmail file. In
    // the last row the contact flag is set but fetched is 1, so the flag is not followed and
    // initials are answered.
    const row rows[] = {
        {2, 1, 0, 1, 0, 0xFF0000FFu}, {2, 0, 1, 1, 1, 0xFF00FF00u},  {2, 0, 0, 1, 1, 0xFFFF0000u},
        {2, 0, 0, 0, 1, 0xFF888888u}, {2, 0, 0, 0, 0, std::nullopt}, {1, 1, 0, 0, 0, std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message()
                     << r.fetched << r.contact << r.gmail << r.gravatar << r.storage);
        set_row(mail, r.fetched, r.contact, r.gmail, r.gravatar, r.storage);
        auto result = look_up(request(mail, "ann"));
        ASSERT_TRUE(result.ir_image);
        EXPECT_EQ(result.ir_person, !r.colour);
        if (r.colour) {
            EXPECT_EQ(result.ir_image->pixel(3, 3), *r.colour);
            EXPECT_EQ(result.ir_image->point_size(), (platform::size{32, 32}));
        }
    }

    fs::remove(icons / "Gravatar" / "ann@x.com.png");
    // The row still names Gravatar as its source. The look-up does not fall back to another source
    // or to initials when that file is gone.
    set_row(mail, 2, 0, 0, 1, 0);
    auto gone = look_up(request(mail, "ann"));
    EXPECT_FALSE(gone.ir_image) << "a deleted file gives no picture";
    EXPECT_FALSE(gone.ir_person) << "and no initials, so the manager may fetch";
}

// Each account has its own folder under Gmail. A file in a folder whose name starts with a dot, or
// one lying directly in Gmail, must not be found; the same file name in an account folder is.
TEST_F(IconTest, GooglePhotosAreSearchedInVisibleAccountFoldersOnly) {
    const std::string mail = "ann@x.com";
    set_row(mail, 2, 0, 1, 0, 0);
    write_png(icons / "Gmail" / ".hidden" / "ann@x.com.png", picture(64, 64));
    write_png(icons / "Gmail" / "ann@x.com.png", picture(64, 64));
    EXPECT_FALSE(look_up(request(mail, "")).ir_image);
    write_png(icons / "Gmail" / "me@gmail.com" / "ann@x.com.png", picture(64, 64, 0xFF00FF00u));
    auto found = look_up(request(mail, ""));
    ASSERT_TRUE(found.ir_image);
    EXPECT_EQ(found.ir_path, (icons / "Gmail" / "me@gmail.com" / "ann@x.com.png").string());
}

// With only mail.shop.co.uk on disk the red picture is answered. Once shop.co.uk exists, its green
// one is preferred although the longer name is still there.
TEST_F(IconTest, ServiceIconsTryTheRegistrableDomainFirst) {
    const std::string mail = "bob@mail.shop.co.uk";
    set_row(mail, 2, 0, 0, 0, 1);
    write_png(icons / "Storage" / "mail.shop.co.uk.png", picture(64, 64, 0xFFFF0000u));
    EXPECT_EQ(look_up(request(mail, "")).ir_image->pixel(1, 1), 0xFFFF0000u);
    write_png(icons / "Storage" / "shop.co.uk.png", picture(64, 64, 0xFF00FF00u));
    EXPECT_EQ(look_up(request(mail, "")).ir_image->pixel(1, 1), 0xFF00FF00u);
    // A public suffix is never a sender's file.
    write_png(icons / "Storage" / "co.uk.png", picture(64, 64, 0xFF0000FFu));
    // With the preferred file removed, the blue co.uk file is the shorter name left, and the
    // answer must return to the red one of the full domain.
    fs::remove(icons / "Storage" / "shop.co.uk.png");
    EXPECT_EQ(look_up(request(mail, "")).ir_image->pixel(1, 1), 0xFFFF0000u);
}

}  // namespace
}  // namespace kova_test
