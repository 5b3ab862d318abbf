/*
 * Checks the account helpers for folder look-up, avatars, address sets and the choice of a sending
 * account, using rows made inside a store transaction. The avatar test swaps the shared image
 * cache for one that writes down its calls, then compares the whole list, so the key, size, order
 * and number of calls all count. The teardown takes that cache out again, because it is shared
 * state that would outlast the test.
 */
#include "google/account_utility.h"

#include <gtest/gtest.h>

#include "tests/support/mail_fixture.h"

using namespace kova_test;

namespace {

struct recording_cache : VKOResizedImageCache {
    std::vector<std::string> calls;
    std::shared_ptr<const VKOImage> resized_image(const std::string& key,
                                                  const platform::entity::blob& data, int width,
                                                  int height, double scale, bool flag) override {
        // std::to_string prints a double with six decimals, so a scale of 64 appears as
        // "64.000000" in the expected calls.
        auto k = key + "|" + std::to_string(width) + "x" + std::to_string(height) + "|" +
                 std::to_string(scale) + "|" + (flag ? "1" : "0");
        calls.push_back("get " + k);
        // A tiny real image, so that callers get a non-null result without any resizing.
        return VKOImage::filled({1, 1}, 1, 0xFF000000u);
    }
    void remove_resized_image(const std::string& key, int width, int height, double scale,
                              bool flag) override {
        calls.push_back("remove " + key + "|" + std::to_string(width) + "x" +
                        std::to_string(height) + "|" + std::to_string(scale) + "|" +
                        (flag ? "1" : "0"));
    }
};

class AccountUtilityTest : public MailStoreTest {
  protected:
    void TearDown() override {
        VKOResizedImageCache::set_shared(nullptr);
        MailStoreTest::TearDown();
    }
    // Builds an alias row flagged with 1 and tied to its owner, the link the avatar and address
    // helpers follow.
    static std::shared_ptr<VKOAlias> alias(transaction& tx, const std::shared_ptr<VKOAccount>& a,
                                           const std::string& mail) {
        auto row = tx.insert<VKOAlias>();
        row->set_mail(mail);
        row->set_alias(1);
        row->set_account(a);
        return row;
    }
};

TEST_F(AccountUtilityTest, FolderLookUps) {
    write([&](transaction& tx) {
        auto a = make_account(tx, "me@example.com");
        EXPECT_EQ(VKOAccountUtility::folder_of_type(*a, folder_type::trash)->path(), "TRASH");
        EXPECT_TRUE(VKOAccountUtility::folder_with_path(*a, "Work"));
        // Folder paths are matched with case, unlike mail addresses below.
        EXPECT_FALSE(VKOAccountUtility::folder_with_path(*a, "work"));
        auto bare = tx.insert<VKOAccount>();
        EXPECT_FALSE(VKOAccountUtility::folder_of_type(*bare, folder_type::inbox));
    });
}

TEST_F(AccountUtilityTest, AvatarsGoThroughTheSharedCacheUnderTheAccountsMail) {
    auto cache = std::make_shared<recording_cache>();
    VKOResizedImageCache::set_shared(cache);
    write([&](transaction& tx) {
        auto a = make_account(tx, "me@example.com");
        auto al = alias(tx, a, "alias@example.com");
        // Without picture data the cache is never asked, which is why the list below holds a
        // single "get".
        EXPECT_FALSE(VKOAccountUtility::account_avatar(al)) << "no picture";
        a->set_imageData(platform::entity::blob{1, 2, 3});
        // The alias has no picture of its own; the owner's is used, and cached under the owner's
        // mail.
        auto image = VKOAccountUtility::account_avatar(al);
        EXPECT_TRUE(image);
        VKOAccountUtility::clear_account_avatar(a);
        EXPECT_FALSE(VKOAccountUtility::account_avatar(nullptr));
    });
    EXPECT_EQ(cache->calls,
              (std::vector<std::string>{"get me@example.com|256x256|64.000000|0",
                                        "remove me@example.com|256x256|64.000000|0"}));
}

TEST_F(AccountUtilityTest, AddressesAndSenderChoice) {
    write([&](transaction& tx) {
        auto a = make_account(tx, "Me@Example.com");
        auto al = alias(tx, a, "Alias@Example.com");
        auto b = make_account(tx, "b@example.com");
        // Addresses come back in lower case, with the aliases included.
        EXPECT_EQ(VKOAccountUtility::account_addresses(*a),
                  (std::set<std::string>{"me@example.com", "alias@example.com"}));
        // An alias comes directly after its owner, before the next account.
        EXPECT_EQ(VKOAccountUtility::accounts_with_aliases({a, b}),
                  (std::vector<std::shared_ptr<VKOAccount>>{a, al, b}));

        using V = std::vector<std::string>;
        EXPECT_EQ(VKOAccountUtility::find_sender_account(V{"ME@example.COM"}, {a, b}), a);
        // A match on an alias returns the alias row, not the account that owns it.
        EXPECT_EQ(VKOAccountUtility::find_sender_account(V{"alias@example.com"}, {a, b}), al);
        // An address that matches nothing is passed over and the next one is tried.
        EXPECT_EQ(VKOAccountUtility::find_sender_account(V{"x@y.z", "b@example.com"}, {a, b}), b);
        EXPECT_FALSE(VKOAccountUtility::find_sender_account(V{}, {a, b}));
        EXPECT_FALSE(VKOAccountUtility::find_sender_account(V{"me@example.com"}, {}));
    });
}

}  // namespace
