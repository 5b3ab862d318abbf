/*
 * Checks the round trip between a stored signature and its editor. Building a sender copies the
 * signature's images into a render folder and rewrites cid references to file names; saving reads
 * the edited HTML back and updates the rows to match. SetUp stores one signature with two images,
 * open() builds a sender from it and save() runs the operation on that sender. Rows are looked up
 * again inside each write() through in_transaction, so the checks after a save see the stored
 * state.
 */
#include <gtest/gtest.h>

#include "composer/message/signature_sender_utility.h"
#include "draft_world.h"
#include "store/in_transaction.h"

namespace {

using kova_test::transaction;
namespace fs = std::filesystem;

class SignatureTest : public kova_test::DraftWorld {
  protected:
    void SetUp() override {
        DraftWorld::SetUp();
        write([&](transaction& tx) {
            auto a = in_transaction(tx, a_);
            auto s = tx.insert<VKOSignature>();
            s->set_account(a);
            s->set_signHtml("<p>Ann <img src=\"cid:l1\"><img src=\"cid:i1\"></p>");
            for (auto [name, cid, bytes] :
                 {std::tuple{"logo.png", "l1", "LOGO"}, std::tuple{"icon.png", "i1", "ICON"}}) {
                auto image = tx.insert<VKOSignatureAttachment>();
                image->set_signature(s);
                image->set_is_signature(1);
                image->set_name(std::string(name));
                image->set_contentId(std::string(cid));
                image->set_downloaded(1);
                // The row alone is not enough: building a sender copies the image's bytes, so they
                // are written to the path the row gives.
                auto file = VKOPathUtility::attachment_file_path(*image);
                fs::create_directories(file.parent_path());
                std::ofstream(file) << bytes;
            }
            signature_ = s;
        });
    }

    std::shared_ptr<VKOSignatureProxySender> open() {
        return VKOSignatureProxySenderUtility::create_signature_sender(on_main(signature_));
    }

    std::shared_ptr<VKOSaveSignatureDataOperation> save(
        std::shared_ptr<VKOSignatureProxySender> sender) {
        auto op = std::make_shared<VKOSaveSignatureDataOperation>();
        op->signature_sender = std::move(sender);
        run(op);
        return op;
    }

    std::shared_ptr<VKOSignature> signature_;
};

TEST_F(SignatureTest, BuildingAgainLeavesOnlyTheNewCopies) {
    auto first = open();
    ASSERT_TRUE(first->composer_folder);
    // Planted between the two builds, so it survives only if the second build keeps what the
    // folder held before.
    std::ofstream(*first->composer_folder / "stale.png") << "old";
    auto second = open();
    EXPECT_FALSE(fs::exists(*second->composer_folder / "stale.png"));
    EXPECT_EQ(*second->composer_folder, root_ / "RenderSignature" / *signature_->zguid());
    EXPECT_EQ(second->html, "<p>Ann <img src=\"logo.png\"><img src=\"icon.png\"></p>");
    EXPECT_EQ(slurp(*second->composer_folder / "icon.png"), "ICON");
    EXPECT_TRUE(second->is_signature_editor());
    EXPECT_FALSE(second->has_recipients());
}

TEST_F(SignatureTest, SaveDropsUnreferencedImages) {
    auto sender = open();
    sender->html = "<p>Ann <img src=\"logo.png\"></p>";
    fs::path icon_file;
    // The icon's path is taken before the save, because the row that gives it is gone afterwards.
    write([&](transaction& tx) {
        for (auto& row : in_transaction(tx, signature_)->signature_attachments())
            if (row->name() == "icon.png") icon_file = VKOPathUtility::attachment_file_path(*row);
    });
    auto op = save(sender);
    ASSERT_FALSE(op->error());
    EXPECT_EQ(op->typed_result(), true);
    write([&](transaction& tx) {
        auto s = in_transaction(tx, signature_);
        ASSERT_EQ(s->signature_attachments().size(), 1u);
        EXPECT_EQ(s->signature_attachments()[0]->name(), "logo.png");
        // Saving turns logo.png back into cid:l1, the reverse of what open() did for the editor.
        EXPECT_EQ(s->signHtml().value_or("").find("cid:l1") != std::string::npos, true)
            << s->signHtml().value_or("");
        EXPECT_EQ(s->signText(), "Ann");
    });
    EXPECT_FALSE(fs::exists(icon_file));
}

TEST_F(SignatureTest, VanishedSignatureFails) {
    // The same error covers both cases: no sender at all, and a sender whose row was removed after
    // it was built.
    EXPECT_TRUE(failed_with(*save(nullptr), data_error::missing_signature));
    auto sender = open();
    write([&](transaction& tx) { tx.remove(in_transaction(tx, signature_)); });
    EXPECT_TRUE(failed_with(*save(sender), data_error::missing_signature));
}

}  // namespace
