// evolution-data-server's address book on a private session bus:
// a person added through the stand-in is read back by the import.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "people/contact_system_operations.h"
#include "tests/support/keyring_session.h"
#include "tests/support/mail_fixture.h"

namespace {

class SystemAddressBookTest : public kova_test::MailStoreTest {
  protected:
    // A bus of the test's own that starts evolution-data-server below the
    // test's HOME: the user's address book is never touched.
    kova_test::keyring_session bus{false, true};

    void SetUp() override {
        // The bus ends with the test, which must not end this process: no
        // settings daemon connection, and the session connection stays quiet.
        g_setenv("GSETTINGS_BACKEND", "memory", TRUE);
        if (auto* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            g_dbus_connection_set_exit_on_close(session, FALSE);
            g_object_unref(session);
        }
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

    // The book may outlive one run: the address is this run's own.
    const auto local = "sam." + std::to_string(::getpid()) + "." +
                       std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
    const auto address = local + "@example.org";
    auto add = std::make_shared<VKOContactSystemAddOperation>();
    add->contact_mail = "Sam." + local.substr(4) + "@Example.ORG";
    add->contact_name = "Sam Sender";
    run_operation(add);
    ASSERT_FALSE(add->error()) << add->error()->localized_description();

    auto matching = book->persons_matching(address);
    ASSERT_EQ(matching.size(), 1u);
    EXPECT_EQ(matching[0].family_name, "Sam Sender");
    EXPECT_EQ(matching[0].emails, std::vector<std::string>{*add->contact_mail});

    auto import = std::make_shared<VKOContactSystemImportOperation>();
    run_operation(import);
    ASSERT_FALSE(import->error());
    write([&](platform::entity::transaction& tx) {
        auto rows = tx.fetch<VKOContact>(platform::entity::key("mail") == address);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0]->lastName(), "Sam Sender");
        EXPECT_EQ(rows[0]->provider(), "Contacts");
        EXPECT_FALSE(rows[0]->identifier().value_or("").empty());
    });
}

}  // namespace
