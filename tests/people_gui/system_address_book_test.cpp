// evolution-data-server's address book on a private session bus:
// a person added through the stand-in is read back by the import.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <libebook/libebook.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/image/image_decoder.h"
#include "platform/system/gobject_ptr.h"
#include "tests/support/fresh_folder.h"

#include "people/contact_system_operations.h"
#include "tests/support/keyring_session.h"
#include "tests/support/mail_fixture.h"

namespace {

// The bus is a member, so it is running before SetUp and outlives TearDown; the book is therefore
// connected and dropped while its bus still exists.
class SystemAddressBookTest : public kova_test::MailStoreTest {
  protected:
    // A bus of the test's own that starts evolution-data-server below the
    // test's HOME: the user's address book is never touched.
    kova_test::keyring_session bus{false, true};

    void SetUp() override {
        // The bus ends with the test, which must not end this process: the
        // session connection stays quiet (the settings keep none).
        if (auto* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            // GDBus otherwise raises SIGTERM in the process when a shared bus connection is lost.
            g_dbus_connection_set_exit_on_close(session, FALSE);
            // g_bus_get_sync hands over a reference that the caller must release.
            g_object_unref(session);
        }
        MailStoreTest::SetUp();
        platform::set_current_address_book(platform::make_system_address_book());
    }
    void TearDown() override {
        // The book goes before the store it was set up after.
        platform::set_current_address_book(nullptr);
        MailStoreTest::TearDown();
    }
};

// Follows one address in two spellings: it is added with capitals, then looked up and stored in
// lower case.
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
    // The full name lands in the family name and is not split at the space.
    EXPECT_EQ(matching[0].family_name, "Sam Sender");
    // The book keeps the spelling that was added, although the lookup above used the lower-case
    // one.
    EXPECT_EQ(matching[0].emails, std::vector<std::string>{*add->contact_mail});

    auto import = std::make_shared<VKOContactSystemImportOperation>();
    run_operation(import);
    ASSERT_FALSE(import->error());
    write([&](platform::entity::transaction& tx) {
        // An exact match on the lower-case address finds the row, so the import must have stored
        // the mail in that form.
        auto rows = tx.fetch<VKOContact>(platform::entity::key("mail") == address);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0]->lastName(), "Sam Sender");
        EXPECT_EQ(rows[0]->provider(), "Contacts");
        EXPECT_FALSE(rows[0]->identifier().value_or("").empty());
    });
}

TEST_F(SystemAddressBookTest, OneRegistryAndOneClientPerBookServeEveryCall) {
    // The counters cover the whole process and may already be above zero from other tests, so only
    // the growth since this point is compared.
    const auto made_before = platform::system_address_book_connections();
    auto made_since = [&] {
        const auto now = platform::system_address_book_connections();
        return std::pair{now.registries - made_before.registries,
                         now.clients - made_before.clients};
    };
    auto book = platform::current_address_book();
    const auto address =
        "kim." + std::to_string(::getpid()) + "." +
        std::to_string(std::chrono::system_clock::now().time_since_epoch().count()) +
        "@example.org";
    ASSERT_EQ(book->status(), platform::address_book_status::authorized);
    book->add_person("Kim Kept", address);
    // These first calls open the connections. Their numbers are taken afterwards as the level that
    // later calls must not exceed.
    ASSERT_FALSE(book->persons().empty());
    const auto [registries, clients] = made_since();
    EXPECT_EQ(registries, 1);
    // The number of clients follows the number of books in the session, so only a lower bound is
    // set here.
    ASSERT_GE(clients, 1);

    // An avatar fetch asks twice per address, an import once more, from
    // several threads at a time.
    std::vector<std::thread> askers;
    // Atomic because three threads add to it at once.
    std::atomic<int> found{0};
    for (int t = 0; t < 3; ++t) {
        askers.emplace_back([&] {
            for (int i = 0; i < 3; ++i)
                found += static_cast<int>(book->persons_matching(address).size());
        });
    }
    // The threads use locals of this test by reference, and the total is complete only once all of
    // them have ended.
    for (auto& asker : askers) asker.join();
    // Three threads with three lookups each, one match per lookup.
    EXPECT_EQ(found, 9);
    EXPECT_EQ(book->status(), platform::address_book_status::authorized);
    EXPECT_FALSE(book->persons().empty());
    // Still one registry and the same number of clients, so neither the threads nor the repeated
    // calls opened another connection.
    EXPECT_EQ(made_since(), std::pair(1, clients));
}

// A small PNG of one colour.
std::string png_of(std::uint32_t argb) {
    auto png = platform::encode_png(*platform::image::filled({8, 8}, 1.0, argb));
    // The length is passed explicitly because PNG data contains zero bytes, at which a plain C
    // string would end.
    return {reinterpret_cast<const char*>(png->data()), png->size()};
}

std::string file_uri(const std::filesystem::path& p) {
    // GLib needs an absolute path here and returns null on failure. The string is newly allocated,
    // so it is copied and then freed.
    gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    std::string out = uri ? uri : "";
    g_free(uri);
    return out;
}

TEST(AddressBookPhotoFile, OnlyARegularFileOfBoundedSizeIsRead) {
    const auto dir = kova_test::fresh_folder("people_gui/photo_files");
    const std::string picture = png_of(0xFF00FF00u);
    std::ofstream(dir / "photo.png", std::ios::binary) << picture;
    // The limit is exactly the picture's size and the large file is one byte longer, which shows
    // that a file right at the limit is still read.
    const std::size_t cap = picture.size();
    const std::string large(cap + 1, 'x');
    std::ofstream(dir / "large.png", std::ios::binary) << large;
    // The target is a readable picture within the limit, so being a link is the only ground for
    // refusing it.
    std::filesystem::create_symlink(dir / "photo.png", dir / "link.png");
    std::filesystem::create_directory(dir / "folder");
    // Opening a pipe for reading normally blocks until someone writes, and nobody does here; a
    // plain open would hang the test.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    const struct {
        const char* what;
        std::string uri;
        std::optional<std::string> bytes;
    } cases[] = {
        {"a regular file", file_uri(dir / "photo.png"), picture},
        {"a link, even to a picture", file_uri(dir / "link.png"), std::nullopt},
        {"a folder", file_uri(dir / "folder"), std::nullopt},
        {"a pipe (never waited on)", file_uri(dir / "pipe"), std::nullopt},
        {"a device", "file:///dev/zero", std::nullopt},
        {"a file over the size limit", file_uri(dir / "large.png"), std::nullopt},
        {"a missing file", file_uri(dir / "none.png"), std::nullopt},
        {"a web address", "https://example.org/photo.png", std::nullopt},
        {"a bare path", (dir / "photo.png").string(), std::nullopt},
    };
    // The bare path names the same file as the first case, so the missing file scheme alone makes
    // the difference.
    for (const auto& c : cases) EXPECT_EQ(platform::read_photo_file(c.uri, cap), c.bytes) << c.what;
    // One more byte of allowance and the same file is read, so size was the only obstacle. Its
    // content is plain text, which shows that the reader does not check for a picture.
    EXPECT_EQ(platform::read_photo_file(file_uri(dir / "large.png"), cap + 1), large);
}

TEST_F(SystemAddressBookTest, APersonsPhotoInTheBookIsReadAsItsPicture) {
    auto book = platform::current_address_book();
    ASSERT_EQ(book->status(), platform::address_book_status::authorized);
    const auto address =
        "pia." + std::to_string(::getpid()) + "." +
        std::to_string(std::chrono::system_clock::now().time_since_epoch().count()) +
        "@example.org";
    const std::string picture = png_of(0xFFFF0000u);
    {
        // Added the way the desktop's contacts editor does: the book itself
        // moves the picture out into a file and keeps its address.
        GMainContext* context = g_main_context_new();
        // Objects created on this thread now attach their callbacks to the private context rather
        // than the main one. The push must be undone on the same thread before the context is
        // released.
        g_main_context_push_thread_default(context);
        GError* error = nullptr;
        auto* registry = e_source_registry_new_sync(nullptr, &error);
        ASSERT_TRUE(registry) << (error ? error->message : "");
        // Returns a reference of its own, which is why the source is released separately from the
        // registry.
        auto* source = e_source_registry_ref_default_address_book(registry);
        ASSERT_TRUE(source);
        // The 5 is how many seconds to wait for the address book's backend to be connected.
        auto* client = e_book_client_connect_sync(source, 5, nullptr, &error);
        ASSERT_TRUE(client) << (error ? error->message : "");
        auto* contact = e_contact_new();
        e_contact_set(contact, E_CONTACT_FULL_NAME, "Pia Picture");
        e_contact_set(contact, E_CONTACT_EMAIL_1, address.c_str());
        // The photo only borrows the bytes of picture, which stays alive past the calls that use
        // it. The casts are there because the C structure has non-const pointers.
        EContactPhoto photo{};
        photo.type = E_CONTACT_PHOTO_TYPE_INLINED;
        photo.data.inlined.mime_type = const_cast<char*>("image/png");
        photo.data.inlined.length = picture.size();
        photo.data.inlined.data = reinterpret_cast<guchar*>(const_cast<char*>(picture.data()));
        e_contact_set(contact, E_CONTACT_PHOTO, &photo);
        gchar* uid = nullptr;
        EXPECT_TRUE(e_book_client_add_contact_sync(
            E_BOOK_CLIENT(client), contact, E_BOOK_OPERATION_FLAG_NONE, &uid, nullptr, &error))
            << (error ? error->message : "");
        // The new contact's identifier is allocated for the caller; g_free also accepts null if
        // adding failed.
        g_free(uid);
        g_object_unref(contact);
        g_object_unref(client);
        g_object_unref(source);
        g_object_unref(registry);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }
    // Reading goes through the platform's book, not the client used for writing, so the round trip
    // through the stored file is covered.
    auto matching = book->persons_matching(address);
    ASSERT_EQ(matching.size(), 1u);
    EXPECT_TRUE(matching[0].image_available);
    auto decoded = platform::decode_image(matching[0].image_data);
    ASSERT_TRUE(decoded) << "no picture read for the person's photo";
    EXPECT_EQ(decoded->pixel_width(), 8);
    // PNG is lossless, so the colour must match exactly.
    EXPECT_EQ(decoded->pixel(4, 4), 0xFFFF0000u);
}

}  // namespace
