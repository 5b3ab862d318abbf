/*
 * Tests how rows are turned into places on disk: account folders under Files, message and
 * signature folders inside them, render files under Render, and the user's Downloads folder. Rows
 * are built inside write(), passed to VKOPathUtility, and the result is compared with a path put
 * together by hand or with what is on disk. The tests also fix which error a missing account,
 * zguid or configured path gives. Attachment names and links must not lead out of a message
 * folder, and a clean-up must leave neighbours and parents in place.
 */
#include "store/path_utility.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Core/error/errors.h"
#include "Core/utilities/file_name.h"
#include "platform/foundation/file_system.h"
#include "tests/store/shadow/store_fixture.h"

using platform::entity::transaction;
namespace fs = std::filesystem;

namespace {

using kova_test::StoreFixture;
using PathUtilityTest = StoreFixture;

// Runs f and expects a VKOError equal to `expected`; `what` labels the case in the output. A
// normal return counts as a failure, but the test goes on. An exception of another type is not
// caught here and reaches the caller.
template <class F>
void expect_error(F f, const VKOError& expected, const char* what) {
    try {
        f();
        ADD_FAILURE() << what << ": no error";
    } catch (const VKOError& e) {
        EXPECT_EQ(e, expected) << what << ": got " << e.domain() << " " << e.code();
    }
}

TEST_F(PathUtilityTest, AccountFolderWithInfoFileAndPicture) {
    write([&](transaction& tx) {
        auto alias = tx.insert<VKOAlias>();
        alias->set_alias(1);
        // The non-ASCII letter has to arrive in aainfo.txt with its bytes unchanged.
        alias->set_mail("zoë@example.com");
        // Contains a zero byte and 0xff, so the comparison with icon.png fails if the picture is
        // written as text or cut at the zero.
        const platform::entity::blob picture = {0x89, 'P', 'N', 'G', 0x00, 0xff};
        alias->set_imageData(picture);
        // Has neither mail nor picture: its info file must say "None" and no icon.png may appear.
        auto unnamed = tx.insert<VKOAccount>();

        fs::path folder = VKOPathUtility::create_account_folder(*alias);
        EXPECT_EQ(folder, root / "Files" / alias->zguid().value());
        EXPECT_EQ(platform::read_file(folder / "aainfo.txt"), "alias: zoë@example.com");
        std::string icon = platform::read_file(folder / "AIcon" / "icon.png");
        EXPECT_EQ(platform::entity::blob(icon.begin(), icon.end()), picture);
        for (const char* sub : {"AIcon", "AMessages", "ASignatures"}) {
            EXPECT_TRUE(fs::is_directory(folder / sub)) << sub;
        }

        fs::path other = VKOPathUtility::create_account_folder(*unnamed);
        EXPECT_EQ(platform::read_file(other / "aainfo.txt"), "account: None");
        EXPECT_FALSE(fs::exists(other / "AIcon" / "icon.png"));

        // A second creation fails and leaves the folder as it was.
        platform::write_file_atomically(folder / "AMessages" / "keep", "x");
        expect_error([&] { VKOPathUtility::create_account_folder(*alias); },
                     path_error::already_exist, "second creation");
        EXPECT_EQ(platform::read_file(folder / "AMessages" / "keep"), "x");
        EXPECT_EQ(platform::read_file(folder / "aainfo.txt"), "alias: zoë@example.com");
    });
}

TEST_F(PathUtilityTest, MessageDraftSignatureAndRenderPaths) {
    write([&](transaction& tx) {
        auto a = tx.insert<VKOAccount>();
        // Put together by hand, so the expected paths do not depend on the functions under test.
        auto account_folder = root / "Files" / a->zguid().value();
        auto message = tx.insert<VKOMessage>();
        message->set_account(a);
        auto draft = tx.insert<VKOLocalMessage>();
        draft->set_account(a);
        // Message and draft get the same zguid on purpose. The draft's folder has the prefix
        // "local_", so "Z" and "local_Z" stay apart within one AMessages folder.
        draft->set_zguid("Z");
        message->set_zguid("Z");
        EXPECT_EQ(VKOPathUtility::message_folder(*message, false),
                  account_folder / "AMessages" / "Z");
        EXPECT_EQ(VKOPathUtility::message_folder(*draft, false),
                  account_folder / "AMessages" / "local_Z");
        // With false as the second argument message_folder computes the path and creates nothing.
        EXPECT_FALSE(fs::exists(account_folder / "AMessages" / "Z"));

        auto signature = tx.insert<VKOSignature>();
        signature->set_account(a);
        fs::path sig = VKOPathUtility::create_signature_folder(*signature);
        EXPECT_EQ(sig, account_folder / "ASignatures" / signature->zguid().value());
        EXPECT_TRUE(fs::is_directory(sig));
        auto image = tx.insert<VKOSignatureAttachment>();
        // The flag marks an image of a signature. Its file lies directly in the signature folder,
        // without the subfolder per zguid that attachments of messages get.
        image->set_is_signature(1);
        image->set_name("logo.png");
        image->set_signature(signature);
        EXPECT_EQ(VKOPathUtility::attachment_file_path(*image), sig / "logo.png");

        EXPECT_EQ(VKOPathUtility::render_file_path(*message), root / "Render" / "Z");
        auto nameless = tx.insert<VKOThread>();
        // Without a zguid the render file takes the fixed name "guid" instead of raising an error,
        // so nameless rows share one path.
        nameless->set_zguid(std::nullopt);
        EXPECT_EQ(VKOPathUtility::render_file_path(*nameless), root / "Render" / "guid");

        auto orphan = tx.insert<VKOMessage>();
        expect_error([&] { VKOPathUtility::message_folder(*orphan, true); },
                     data_error::missing_account, "message without account");
        expect_error([&] { VKOPathUtility::signature_folder(*tx.insert<VKOSignature>()); },
                     data_error::missing_account, "signature without account");
        // Comes after the checks that need a usable account folder, since the account cannot give
        // one from here on.
        a->set_zguid(std::nullopt);
        expect_error([&] { VKOPathUtility::account_folder(*a); }, data_error::missing_zguid,
                     "account without zguid");

        // The configuration is shared and the paths above are built from it, so it is emptied
        // last. The account of the message has lost its zguid by now, yet the expected error is
        // invalid_file_path: the missing files folder is noticed before the missing zguid.
        VKOConfig::shared().app_file_path.reset();
        VKOConfig::shared().app_render_path.reset();
        expect_error([&] { VKOPathUtility::message_folder(*message, false); },
                     path_error::invalid_file_path, "no files folder");
        expect_error([&] { VKOPathUtility::render_file_path(*message); },
                     render_error::missing_render_path, "no render folder");
    });
}

// Names of attachments come from mail: each becomes one harmless file name
// directly inside the message folder.
TEST_F(PathUtilityTest, AttachmentNamesFromMailStayInsideTheMessageFolder) {
    write([&](transaction& tx) {
        auto a = tx.insert<VKOAccount>();
        auto message = tx.insert<VKOMessage>();
        message->set_account(a);
        fs::path folder = VKOPathUtility::message_folder(*message, false);
        // The folder must be absent at this point, so that its existence after the loop shows that
        // attachment_file_path made it.
        EXPECT_FALSE(fs::exists(folder));

        std::string long_name(398, 'x');
        long_name = "\xc3\xa9" + long_name;  // 400 bytes, starting with a 2-byte character
        // One attachment name as it comes from mail, with the file name expected for it. The zguid
        // names the attachment's own folder and also replaces a name of which nothing usable is
        // left.
        struct name_case {
            const char* label;
            std::optional<std::string> name;
            std::string zguid;
            std::string expected;
        };
        // Separators and control characters are dropped first, then the rest is judged. "a/b"
        // becomes "ab"; "/../" shrinks to "..", which is no file name, so "Z5" is used.
        // "..\..\evil.exe" loses two backslashes and keeps its four dots, which are harmless
        // inside a longer name. The length 13 is given because the string would otherwise end at
        // its zero byte.
        const std::vector<name_case> cases = {
            {"separator", "a/b", "Z1", "ab"},
            {"parent", "..", "Z2", "Z2"},
            {"current", ".", "Z3", "Z3"},
            {"empty", "", "Z4", "Z4"},
            {"only separators", "/../", "Z5", "Z5"},
            {"backslashes", "..\\..\\evil.exe", "Z6", "....evil.exe"},
            {"NUL and control", std::string("in\0voice\n.pdf", 13), "Z7", "invoice.pdf"},
            {"no name", std::nullopt, "Z8", "Z8"},
            {"plain", "report.pdf", "Z9", "report.pdf"},
        };
        for (const auto& c : cases) {
            auto at = tx.insert<VKOAttachment>();
            at->set_message(message);
            at->set_name(c.name);
            at->set_zguid(c.zguid);
            fs::path file = VKOPathUtility::attachment_file_path(*at);
            // The path has two levels below the message folder: the zguid, then the cleaned name,
            // such as Z1/ab. Equal names in one message therefore do not meet.
            EXPECT_EQ(file, folder / c.zguid / c.expected) << c.label;
        }
        EXPECT_TRUE(fs::is_directory(folder));

        auto at = tx.insert<VKOAttachment>();
        at->set_message(message);
        at->set_name(long_name);
        fs::path file = VKOPathUtility::attachment_file_path(*at);
        // The parent of the parent is compared because the attachment's own folder lies in
        // between.
        EXPECT_EQ(file.parent_path().parent_path(), folder);
        std::string cut = file.filename().string();
        // Cut where every suffix Kova adds when it writes the file still fits.
        EXPECT_LE(cut.size(), max_safe_name_bytes);
        // The lower bound keeps the cut from being too generous: 400 bytes go in, and at most one
        // byte below the limit may be given away.
        EXPECT_GE(cut.size(), max_safe_name_bytes - 1);
        // The first character takes two bytes and has to come through whole.
        EXPECT_EQ(cut.substr(0, 2), "\xc3\xa9");

        auto nameless = tx.insert<VKOAttachment>();
        nameless->set_message(message);
        nameless->set_zguid(std::nullopt);
        // Without a zguid the attachment has no folder of its own to share.
        EXPECT_THROW(VKOPathUtility::attachment_file_path(*nameless), VKOError);
        // Asking again gives the same path; the folder already exists.
        auto named = tx.insert<VKOAttachment>();
        named->set_message(message);
        named->set_name("a.pdf");
        EXPECT_EQ(VKOPathUtility::attachment_file_path(*named),
                  VKOPathUtility::attachment_file_path(*named));
    });
}

// Both paths look correct as text, since they begin with the message folder. What gives them away
// is a symbolic link on disk, once in place of the file and once in place of the attachment's
// folder, so comparing path strings would not be enough.
TEST_F(PathUtilityTest, AttachmentThroughALinkPlantedInTheFolderIsRefused) {
    write([&](transaction& tx) {
        auto a = tx.insert<VKOAccount>();
        auto message = tx.insert<VKOMessage>();
        message->set_account(a);
        // Created for real, because the links below are planted in it.
        fs::path folder = VKOPathUtility::message_folder(*message, true);
        auto at = tx.insert<VKOAttachment>();
        at->set_message(message);
        at->set_name("outside");
        fs::create_directories(folder / *at->zguid());
        // The link has the name the attachment would be stored under and points at root, which
        // lies above the message folder.
        fs::create_directory_symlink(root, folder / *at->zguid() / "outside");
        expect_error([&] { VKOPathUtility::attachment_file_path(*at); },
                     path_error::invalid_file_path, "link out of the folder");
        auto linked = tx.insert<VKOAttachment>();
        linked->set_message(message);
        linked->set_name("file");
        // Here the link stands one level higher: the attachment's own folder leads out, while its
        // file name is harmless.
        fs::create_directory_symlink(root, folder / *linked->zguid());
        expect_error([&] { VKOPathUtility::attachment_file_path(*linked); },
                     path_error::invalid_file_path, "its folder a link out");
    });
}

TEST_F(PathUtilityTest, CleaningFolders) {
    write([&](transaction& tx) {
        auto a = tx.insert<VKOAccount>();
        fs::path account_folder = VKOPathUtility::create_account_folder(*a);
        auto with_files = tx.insert<VKOMessage>();
        with_files->set_account(a);
        auto at = tx.insert<VKOAttachment>();
        at->set_message(with_files);
        at->set_name("a.txt");
        // Puts a real file into the folder, so the clean-up has to remove contents and not just an
        // empty directory.
        platform::write_file_atomically(VKOPathUtility::attachment_file_path(*at), "data");
        auto without_files = tx.insert<VKOMessage>();
        without_files->set_account(a);

        // Neither of these two calls may throw: the first message has no folder on disk, the
        // second has no account from which a folder could be derived.
        VKOPathUtility::clean_message_folder(*without_files);
        VKOPathUtility::clean_message_folder(*tx.insert<VKOMessage>());
        // The other message of the same account must have kept its folder.
        EXPECT_TRUE(fs::exists(VKOPathUtility::message_folder(*with_files, false)));
        VKOPathUtility::clean_message_folder(*with_files);
        EXPECT_FALSE(fs::exists(VKOPathUtility::message_folder(*with_files, false)));
        // The account folder around the message folder stays as well.
        EXPECT_TRUE(fs::exists(account_folder / "aainfo.txt"));

        // A damaged zguid never turns a clean-up into the removal of a parent.
        auto damaged = tx.insert<VKOAccount>();
        // Files/.. is root itself, so taking this zguid literally would delete the folders of all
        // accounts.
        damaged->set_zguid("..");
        VKOPathUtility::clean_account_folder(*damaged);
        EXPECT_TRUE(fs::exists(account_folder));

        VKOPathUtility::clean_account_folder(*a);
        EXPECT_FALSE(fs::exists(account_folder));
        // Cleaning an account ends at its own folder; the Files folder that holds it remains.
        EXPECT_TRUE(fs::exists(root / "Files"));
    });
}

TEST_F(PathUtilityTest, DeletingAMessageRemovesItsFolder) {
    // Kept outside the block, as the path cannot be derived from the row once that is deleted.
    fs::path folder;
    write([&](transaction& tx) {
        auto a = tx.insert<VKOAccount>();
        auto draft = tx.insert<VKOLocalMessage>();
        draft->set_account(a);
        folder = VKOPathUtility::message_folder(*draft, true);
    });
    ASSERT_TRUE(fs::is_directory(folder));
    // No clean-up function is called: the removal of the row has to take the folder with it.
    write([&](transaction& tx) { tx.remove(tx.fetch<VKOLocalMessage>().at(0)); });
    EXPECT_FALSE(fs::exists(folder));
}

// A desktop that names no Downloads folder (no user-dirs.dirs): saving goes
// into "Downloads" in the home folder, made when missing; one the desktop
// names is used, and made too.
TEST_F(PathUtilityTest, TheDownloadsFolderFallsBackToTheHomeOneAndIsMade) {
    // Home and configuration folder are asked of GLib, which also reads user-dirs.dirs, so test
    // and code look at the same places.
    const fs::path home = g_get_home_dir();
    const fs::path config = g_get_user_config_dir();
    const fs::path dirs_file = config / "user-dirs.dirs";
    // One desktop setup with the folder expected for it. Without a `named` value no user-dirs.dirs
    // is written.
    struct case_row {
        const char* name;
        std::optional<std::string> named;  // XDG_DOWNLOAD_DIR, relative to home
        fs::path expected;
    };
    const case_row rows[] = {
        {"none named", std::nullopt, home / "Downloads"},
        {"one named that does not exist yet", "Incoming", home / "Incoming"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::error_code ec;
        fs::remove(dirs_file, ec);
        fs::remove_all(r.expected, ec);
        if (r.named) {
            fs::create_directories(config);
            // For the second row this writes XDG_DOWNLOAD_DIR="$HOME/Incoming", which has to lead
            // to Incoming in the home folder.
            platform::write_file_atomically(dirs_file,
                                            "XDG_DOWNLOAD_DIR=\"$HOME/" + *r.named + "\"\n");
        }
        // GLib keeps the special folders in a cache for the whole process; without the reload the
        // second row would be answered from the first.
        g_reload_user_special_dirs_cache();
        const auto folder = VKOPathUtility::downloads_folder_url();
        // The result is optional and is dereferenced below, so the test must stop here if there is
        // none.
        ASSERT_TRUE(folder);
        EXPECT_EQ(*folder, r.expected);
        EXPECT_TRUE(fs::is_directory(*folder));
    }
    // Takes the setting back and refreshes the cache, so later tests in this process do not see
    // "Incoming".
    fs::remove(dirs_file);
    g_reload_user_special_dirs_cache();
}

}  // namespace
