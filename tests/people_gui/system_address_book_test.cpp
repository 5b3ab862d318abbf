// evolution-data-server's address book on the test's private session bus:
// a person added through the stand-in is read back by the import.
#include <gtest/gtest.h>

#include <cstdlib>

#include "people/contact_system_operations.h"
#include "tests/support/mail_fixture.h"

namespace {

class SystemAddressBookTest : public kova_test::MailStoreTest {
  protected:
    void SetUp() override {
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "needs the private session bus of the gui run";
        MailStoreTest::SetUp();
        platform::set_current_address_book(platform::make_system_address_book());
    }
    void TearDown() override {
        platform::set_current_address_book(nullptr);
        MailStoreTest::TearDown();
    }
};

TEST_F(SystemAddressBookTest, APersonAddedToTheBookIsImported) {
    auto book = platform::current_address_book();
    ASSERT_EQ(book->status(), platform::address_book_status::authorized);

    auto add = std::make_shared<VKOContactSystemAddOperation>();
    add->contact_mail = "Sam.Sender@Example.org";
    add->contact_name = "Sam Sender";
    run_operation(add);
    ASSERT_FALSE(add->error()) << add->error()->localized_description();

    auto matching = book->persons_matching("sam.sender@example.org");
    ASSERT_EQ(matching.size(), 1u);
    EXPECT_EQ(matching[0].family_name, "Sam Sender");
    EXPECT_EQ(matching[0].emails, std::vector<std::string>{"Sam.Sender@Example.org"});

    auto import = std::make_shared<VKOContactSystemImportOperation>();
    run_operation(import);
    ASSERT_FALSE(import->error());
    auto created = import->typed_result().value_or(VKOContactList{});
    ASSERT_EQ(created.size(), 1u);
    write([&](platform::entity::transaction& tx) {
        auto rows = tx.fetch<VKOContact>();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0]->mail(), "sam.sender@example.org");
        EXPECT_EQ(rows[0]->lastName(), "Sam Sender");
        EXPECT_EQ(rows[0]->provider(), "Contacts");
        EXPECT_FALSE(rows[0]->identifier().value_or("").empty());
    });
}

}  // namespace
