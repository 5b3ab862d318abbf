#include <gtest/gtest.h>

#include "composer/attachments/attachment_files.h"
#include "composer/drafts/composer_message_utility.h"
#include "composer/drafts/draft_operations.h"
#include "composer/drafts/draft_utility.h"
#include "composer/editor/editor_javascript_manager.h"
#include "content/mime_utility.h"
#include "content/raw_message_utility.h"
#include "draft_world.h"
#include "store/in_transaction.h"
#include "store/shadow/account_shadow.h"
#include "tests/support/shared_log.h"

namespace {

using kova_test::transaction;
namespace fs = std::filesystem;

class RoundTripTest : public kova_test::DraftWorld {
  protected:
    void SetUp() override {
        DraftWorld::SetUp();
        write([&](transaction& tx) {
            auto a = in_transaction(tx, a_);
            auto d =
                add_message<VKOLocalMessage>(tx, a, "local", kova_test::at(), {folder_type::draft});
            d->set_sender(a);
            d->set_subject("Plans");
            d->add_to(address(tx, "t1@out.test", "T1"));
            d->add_to(address(tx, "t2@out.test", ""));
            d->set_html("<p>Look <img src=\"cid:p1\"> and <img src=\"cid:p2\"></p>");
            add_file(tx, d, "photo.png", "p1", false, "FIRST");
            add_file(tx, d, "photo.png", "p2", false, "SECOND");
            add_file(tx, d, "big.pdf", "", true, "PDF");
            draft_ = d;
        });
    }

    std::shared_ptr<VKOComposerProxyMessage> open() {
        return VKOComposerProxyMessageUtility::create_composer_message(on_main(draft_));
    }

    std::shared_ptr<VKOComposerMessageDraftUpdateDataOperation> save(
        const std::shared_ptr<VKOComposerProxyMessage>& message, std::int16_t end_editing = 0) {
        auto op = std::make_shared<VKOComposerMessageDraftUpdateDataOperation>();
        VKOLocalMessageInfo info(draft_);
        info.end_editing = end_editing;
        op->draft_info = info;
        op->composer_message = message->mutable_copy();
        op->live_message = message;
        run(op);
        return op;
    }

    std::map<std::string, std::string> rows() {
        return read<std::map<std::string, std::string>>([&](transaction& tx) {
            std::map<std::string, std::string> out;
            for (auto& row : in_transaction(tx, draft_)->attachments())
                out[*row->zguid()] = *row->name();
            return out;
        });
    }

    std::shared_ptr<VKOLocalMessage> draft_;
};

TEST_F(RoundTripTest, OpeningCopiesEachFileAndPointsEachImageAtItsOwnCopy) {
    auto message = open();
    ASSERT_TRUE(message->composer_folder);
    EXPECT_EQ(*message->composer_folder, root_ / "RenderComposer" / message->zguid);
    EXPECT_EQ(message->subject, "Plans");
    ASSERT_EQ(message->to.size(), 2u);
    ASSERT_EQ(message->attachments.size(), 3u);
    EXPECT_EQ(message->html, "<p>Look <img src=\"photo.png\"> and <img src=\"photo_1.png\"></p>");
    EXPECT_EQ(slurp(*message->composer_folder / "photo.png"), "FIRST");
    EXPECT_EQ(slurp(*message->composer_folder / "photo_1.png"), "SECOND");

    std::ofstream(*message->composer_folder / "left-over") << "x";
    auto again = open();
    EXPECT_FALSE(fs::exists(*again->composer_folder / "left-over")) << "made afresh";
}

TEST_F(RoundTripTest, SavesKeepRowsAndCopyNothingUnchanged) {
    auto message = open();
    const auto before = rows();
    // Mark the stored files: a save that copied would replace them.
    std::map<std::string, fs::file_time_type> stamps;
    write([&](transaction& tx) {
        for (auto& row : in_transaction(tx, draft_)->attachments()) {
            auto file = VKOPathUtility::attachment_file_path(*row);
            fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(5));
            stamps[*row->zguid()] = fs::last_write_time(file);
        }
    });
    for (int i = 0; i < 2; ++i) ASSERT_FALSE(save(message)->error());
    EXPECT_EQ(rows(), before);
    write([&](transaction& tx) {
        auto d = in_transaction(tx, draft_);
        for (auto& row : d->attachments())
            EXPECT_EQ(fs::last_write_time(VKOPathUtility::attachment_file_path(*row)),
                      stamps[*row->zguid()]);
        const auto html = *d->html();
        EXPECT_NE(html.find("cid:p1"), std::string::npos) << html;
        EXPECT_NE(html.find("cid:p2"), std::string::npos) << "the second photo keeps its own row";
        EXPECT_EQ(d->to().size(), 2u);
        EXPECT_EQ(d->attachmentCount(), 3);
        EXPECT_EQ(d->attachmentInternalCount(), 2);
        EXPECT_EQ(d->attachmentExternalCount(), 1);
        EXPECT_EQ(d->attachmentDownloadedCount(), 3);
        EXPECT_EQ(d->snippet(), "Look and");
    });

    // Reopened, each image still shows its own file.
    auto reopened = open();
    EXPECT_EQ(reopened->html.find("cid:"), std::string::npos) << reopened->html;
    EXPECT_EQ(reopened->attachments.size(), 3u);
}

// The next start uploads a draft not marked online: a save after the last
// upload must clear the mark, or what it stored never reaches Gmail.
TEST_F(RoundTripTest, ASaveMarksAnUploadedDraftNotOnline) {
    write([&](transaction& tx) { in_transaction(tx, draft_)->set_draft_is_online(1); });
    auto message = open();
    message->html += "<p>more</p>";
    ASSERT_FALSE(save(message)->error());
    EXPECT_EQ(read<std::int16_t>(
                  [&](transaction& tx) { return in_transaction(tx, draft_)->draft_is_online(); }),
              0);
}

TEST_F(RoundTripTest, RemovedRecipientsAndImagesGo) {
    write([&](transaction& tx) {
        auto other =
            add_message(tx, in_transaction(tx, b_), "o", kova_test::at(), {folder_type::inbox});
        for (auto& row : in_transaction(tx, draft_)->to())
            if (row->mail() == "t1@out.test") other->set_from(row);
    });
    auto message = open();
    message->to = {make_composer_address("new@out.test", "")};
    message->html = "<p>Look <img src=\"photo.png\"></p>";
    fs::path removed_file;
    write([&](transaction& tx) {
        for (auto& row : in_transaction(tx, draft_)->attachments())
            if (row->contentId() == "p2") removed_file = VKOPathUtility::attachment_file_path(*row);
    });
    ASSERT_FALSE(save(message)->error());
    write([&](transaction& tx) {
        auto d = in_transaction(tx, draft_);
        ASSERT_EQ(d->to().size(), 1u);
        EXPECT_EQ(d->to()[0]->mail(), "new@out.test");
        using platform::entity::key;
        EXPECT_TRUE(tx.fetch_one<VKOAddress>(key("mail") == std::string("t1@out.test")))
            << "still another message's sender";
        EXPECT_FALSE(tx.fetch_one<VKOAddress>(key("mail") == std::string("t2@out.test")));
        EXPECT_EQ(d->attachments().size(), 2u);
        EXPECT_EQ(d->attachmentInternalCount(), 1);
    });
    EXPECT_FALSE(fs::exists(removed_file));
    EXPECT_EQ(message->attachments.size(), 3u) << "the live message keeps its own list";
}

// An image put into the body names its copy as an address, escaped once;
// the save finds the copy by that name and keeps the image as a part of the
// draft, whatever the name holds.
TEST_F(RoundTripTest, InlineImagesWhoseNamesNeedEscapingKeepTheirRows) {
    const std::vector<std::string> names = {"My Photo.png", "50% off.png", "Caf\xC3\xA9.png",
                                            "a\" onerror=\"x.png", "plain.png"};
    auto message = open();
    const auto picked = kova_test::fresh_folder("round_trip_picked");
    std::string body = "<p>Look</p>";
    std::vector<std::string> content_ids;
    for (const auto& name : names) {
        std::ofstream(picked / name) << "PNG " << name;
        auto copy = VKOComposerAttachmentFiles::prepare_attach(picked / name, true,
                                                               message->composer_folder);
        ASSERT_TRUE(copy) << name;
        body += inline_image_html(*platform::path_of_file_url(copy->local_url));
        content_ids.push_back(copy->content_id);
        message->attachments.push_back(*copy);
    }
    message->html = body;
    ASSERT_FALSE(save(message)->error());
    std::set<std::string> stored;
    for (const auto& [zguid, name] : rows()) stored.insert(name);
    for (const auto& name : names) EXPECT_TRUE(stored.contains(name)) << name << " was dropped";
    const auto html = read<std::string>(
        [&](transaction& tx) { return in_transaction(tx, draft_)->html().value_or(""); });
    for (const auto& id : content_ids)
        EXPECT_NE(html.find("cid:" + id), std::string::npos) << id << "\n" << html;
}

TEST_F(RoundTripTest, FilesAddedWhileEditingKeepTheirRows) {
    auto message = open();
    const auto added = *message->composer_folder / "notes.txt";
    std::ofstream(added) << "NOTES";
    message->attachments.push_back(
        make_composer_attachment(platform::file_url(added), false, false, "", false, ""));
    ASSERT_FALSE(save(message)->error());
    ASSERT_FALSE(message->attachments.back().original_attachment_zguid.empty())
        << "the live message learns the new row";
    const auto after_first = rows();
    EXPECT_EQ(after_first.size(), 4u);
    ASSERT_FALSE(save(message)->error());
    EXPECT_EQ(rows(), after_first) << "no second row, no second copy";

    // A file that vanished before the save: its row is not downloaded.
    message->attachments.push_back(
        make_composer_attachment(platform::file_url(*message->composer_folder / "vanished.txt"),
                                 false, false, "", false, ""));
    ASSERT_FALSE(save(message)->error());
    write([&](transaction& tx) {
        auto d = in_transaction(tx, draft_);
        EXPECT_EQ(d->attachmentCount(), 5);
        EXPECT_EQ(d->attachmentDownloadedCount(), 4) << "a failed copy is not counted";
    });
}

// A draft copied in from Gmail brings that draft's text with it. Once the
// body is edited, the message built from the draft must say what the edit
// says in its text part as well as in its HTML.
TEST_F(RoundTripTest, TheBuiltTextPartFollowsTheEditedBody) {
    write([&](transaction& tx) { in_transaction(tx, draft_)->set_text("Look and"); });
    auto message = open();
    message->html = "<p>Edited words</p><p>Second line</p>";
    ASSERT_FALSE(save(message)->error());
    const auto eml = root_ / "built.eml";
    write([&](transaction& tx) {
        std::ofstream(eml, std::ios::binary)
            << VKOMimeUtility::build_mime(*in_transaction(tx, draft_), 1);
    });
    const auto built = VKORawMessageUtility::parse_eml(eml);
    built.remove_temporary_files();
    auto text = built.text;
    std::erase(text, '\r');
    EXPECT_EQ(text, "Edited words\n\nSecond line");
    EXPECT_NE(built.html.find("Edited words"), std::string::npos) << built.html;
}

// Only images can point at a file; a file sent as an ordinary attachment has
// no content id and is simply not linked, whichever way the save links.
TEST_F(RoundTripTest, OrdinaryAttachmentsAreNotLinkedAndRaiseNoWarning) {
    kova_test::setup_shared_log();
    const auto warnings = [] {
        return kova_test::shared_log_lines_starting("link_attachments_to_html").size();
    };
    const auto before = warnings();
    auto message = open();
    // Unchanged rows: the links made before the write hold.
    ASSERT_FALSE(save(message)->error());
    // A file added while editing: the links are made again on the new rows.
    const auto added = *message->composer_folder / "notes.txt";
    std::ofstream(added) << "NOTES";
    message->attachments.push_back(
        make_composer_attachment(platform::file_url(added), false, false, "", false, ""));
    ASSERT_FALSE(save(message)->error());
    EXPECT_EQ(warnings(), before);
    write([&](transaction& tx) {
        const auto html = *in_transaction(tx, draft_)->html();
        EXPECT_NE(html.find("cid:p1"), std::string::npos) << html;
        EXPECT_NE(html.find("cid:p2"), std::string::npos) << html;
    });
}

// A forward carries every image of the message it forwards, whatever way
// the message refers to it: an image its body shows by any spelling of its
// "cid:" address stays inline; one shown otherwise (a background, a style
// sheet), and a second part under an id already taken, go as attachments.
TEST_F(RoundTripTest, AForwardCarriesEveryImageOfTheForwardedMessage) {
    const struct {
        const char* label;
        const char* html;
        int inline_parts;
    } cases[] = {
        {"capital scheme", "<p>x<img src=\"CID:pic1\"></p>", 1},
        {"blanks around", "<p>x<img src=\"  cid:pic1 \"></p>", 1},
        {"percent-encoded", "<p>x<img src=\"cid:pic%31\"></p>", 1},
        {"background", "<table><tr><td background=\"cid:pic1\">x</td></tr></table>", 0},
        {"style sheet", "<div style=\"background:url(cid:pic1)\">x</div>", 0},
        {"two parts, one id", "<p>x<img src=\"cid:pic1\"><img src=\"cid:pic1\"></p>", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::shared_ptr<VKOMessage> forwarded;
        write([&](transaction& tx) {
            auto a = in_transaction(tx, a_);
            forwarded = received(tx, a, "x@out.test", {"a@kova.test"});
            forwarded->set_html(c.html);
            add_file(tx, forwarded, "one.png", "pic1", false, "IMAGE-ONE");
            if (std::string(c.label) == "two parts, one id")
                add_file(tx, forwarded, "two.png", "pic1", false, "IMAGE-TWO");
        });
        VKOComposerInfo info;
        info.type = composer_type::forward;
        info.reply_message = on_main(forwarded);
        info.selected_folder = folder(on_main(a_), folder_type::inbox);
        write([&](transaction& tx) { draft_ = VKODraftUtility::create_draft(info, tx); });
        write([&](transaction& tx) {
            in_transaction(tx, draft_)->add_to(address(tx, "t1@out.test", "T1"));
        });
        auto message = open();
        ASSERT_FALSE(save(message)->error());

        std::string bytes;
        write([&](transaction& tx) {
            bytes = VKOMimeUtility::build_mime(*in_transaction(tx, draft_), 1);
        });
        std::vector<std::string> expected = {"IMAGE-ONE"};
        if (std::string(c.label) == "two parts, one id") expected.push_back("IMAGE-TWO");
        for (const auto& data : expected) {
            std::unique_ptr<char, decltype(&g_free)> encoded(
                g_base64_encode(reinterpret_cast<const guchar*>(data.data()), data.size()), g_free);
            EXPECT_NE(bytes.find(encoded.get()), std::string::npos) << data << " not carried";
        }
        std::size_t inline_parts = 0;
        for (auto at = bytes.find("Content-Disposition: inline"); at != std::string::npos;
             at = bytes.find("Content-Disposition: inline", at + 1))
            ++inline_parts;
        EXPECT_EQ(inline_parts, static_cast<std::size_t>(c.inline_parts)) << bytes;
        if (c.inline_parts > 0) {
            EXPECT_NE(bytes.find("cid:pic1"), std::string::npos);
        }
    }
}

TEST_F(RoundTripTest, EndEditingAndErrors) {
    auto message = open();
    ASSERT_FALSE(save(message, 0)->error());
    EXPECT_EQ(read<int>([&](transaction& tx) {
                  return in_transaction(tx, draft_)->local_editing_draft();
              }),
              1);
    ASSERT_FALSE(save(message, 1)->error());
    EXPECT_EQ(read<int>([&](transaction& tx) {
                  return in_transaction(tx, draft_)->local_editing_draft();
              }),
              0);

    auto update = std::make_shared<VKOComposerMessageDraftUpdateDataOperation>();
    run(update);
    EXPECT_TRUE(failed_with(*update, draft_error::missing_composer_message));
    update = std::make_shared<VKOComposerMessageDraftUpdateDataOperation>();
    update->composer_message = message->mutable_copy();
    run(update);
    EXPECT_TRUE(failed_with(*update, draft_error::missing_draft));

    auto change = std::make_shared<VKODraftChangeSenderDataOperation>();
    run(change);
    EXPECT_TRUE(failed_with(*change, draft_error::missing_composer_message));
    change = std::make_shared<VKODraftChangeSenderDataOperation>();
    change->composer_message = message->mutable_copy();
    run(change);
    EXPECT_TRUE(failed_with(*change, draft_error::missing_draft)) << "before the missing account";
    std::shared_ptr<VKOAccount> doomed;
    write([&](transaction& tx) { doomed = make_account(tx, "doomed@kova.test"); });
    write([&](transaction& tx) { tx.remove(in_transaction(tx, doomed)); });
    change = std::make_shared<VKODraftChangeSenderDataOperation>();
    change->composer_message = message->mutable_copy();
    change->draft = on_main(draft_);
    change->account = doomed;
    run(change);
    EXPECT_TRUE(failed_with(*change, draft_error::missing_sender));

    change = std::make_shared<VKODraftChangeSenderDataOperation>();
    change->composer_message = message->mutable_copy();
    change->composer_message->sender =
        VKOComposerRenderSender(std::make_shared<VKOAccountShadow>(on_main(b_)));
    change->draft = on_main(draft_);
    change->account = on_main(b_);
    run(change);
    ASSERT_FALSE(change->error());
    auto moved = *change->typed_result();
    EXPECT_EQ(moved, on_main(moved));
    EXPECT_EQ(moved->sender()->mail(), "b@kova.test");
    EXPECT_EQ(moved->attachments().size(), 3u);
    EXPECT_EQ(moved->folders().at(0)->account()->mail(), "b@kova.test");

    write([&](transaction& tx) { tx.remove(in_transaction(tx, draft_)); });
    auto gone = save(message);
    EXPECT_TRUE(failed_with(*gone, draft_error::missing_draft));
}

}  // namespace

namespace {

class LinkedFilesTest : public RoundTripTest {};

TEST_F(LinkedFilesTest, LinksInOurFoldersAreNeverFollowed) {
    const auto secret = root_ / "secret.txt";
    std::ofstream(secret) << "SECRET";
    // A stored file replaced by a link: opening leaves it out.
    write([&](transaction& tx) {
        for (auto& row : in_transaction(tx, draft_)->attachments())
            if (row->name() == "big.pdf") {
                auto file = VKOPathUtility::attachment_file_path(*row);
                fs::remove(file);
                fs::create_symlink(secret, file);
            }
    });
    auto message = open();
    EXPECT_EQ(message->attachments.size(), 2u);
    for (auto& entry : fs::directory_iterator(*message->composer_folder))
        EXPECT_NE(slurp(entry.path()), "SECRET") << entry.path();

    // A link placed in the composer folder: the save copies nothing through it.
    const auto planted = *message->composer_folder / "planted.txt";
    fs::create_symlink(secret, planted);
    message->attachments.push_back(
        make_composer_attachment(platform::file_url(planted), false, false, "", false, ""));
    ASSERT_FALSE(save(message)->error());
    write([&](transaction& tx) {
        for (auto& row : in_transaction(tx, draft_)->attachments()) {
            if (row->name() != "planted.txt") continue;
            EXPECT_EQ(row->downloaded(), 0);
            EXPECT_NE(slurp(VKOPathUtility::attachment_file_path(*row)), "SECRET");
        }
    });
}

}  // namespace

namespace {

TEST_F(RoundTripTest, ContactsBecomeAddresses) {
    std::shared_ptr<VKOContact> named, bare;
    write([&](transaction& tx) {
        named = tx.insert<VKOContact>();
        named->set_mail(" Pat@Out.test ");
        named->set_fullName("Pat Doe");
        bare = tx.insert<VKOContact>();
    });
    auto address = VKOComposerProxyMessageUtility::create_composer_contact(on_main(named));
    ASSERT_TRUE(address);
    EXPECT_EQ(address->name, "Pat Doe");
    EXPECT_EQ(address->unique_composer_addres_id, "pat@out.test_pat doe");
    EXPECT_FALSE(VKOComposerProxyMessageUtility::create_composer_contact(on_main(bare)));
    EXPECT_FALSE(VKOComposerProxyMessageUtility::create_composer_contact(nullptr));
}

}  // namespace
