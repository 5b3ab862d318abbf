/*
 * Runs each real icon source by itself against a fake web server and a fake address book:
 * Gravatar, the icon service with its built-in pictures, Google contact photos and the local
 * contacts. A test prepares the fake's state, runs one module and checks the record it returns. It
 * then reads the fake's journal to see which requests were sent, in what order and with which
 * headers. A source that finds nothing still returns a valid record without a picture; only
 * unavailable contacts end in an error.
 */
#include "people/icon_modules.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "Core/utilities/string_utilities.h"
#include "store/model/contact.h"
#include "tests/people/icon_fixture.h"

namespace kova_test {
namespace {

// These values go both to the fake service and into the environment, so the two agree unless a
// test passes another password.
constexpr const char* header_name = "pontiwa73915";
constexpr const char* user_part = "kestrin_wopaludemx";
constexpr const char* password_part = "tomubak_3hilagorvent";

// Two lower-case digits for each byte, high half first, so leading zeros are kept: 0x0A becomes
// "0a".
std::string hex(const md5_bytes& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : digest) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

class IconModulesTest : public IconTest {
  protected:
    void SetUp() override {
        IconTest::SetUp();
        // Environment variables belong to the whole process, so values from the shell or an
        // earlier test are removed before each test.
        for (const char* name :
             {"KOVA_ICON_SERVICE_HEADER", "KOVA_ICON_SERVICE_USER", "KOVA_ICON_SERVICE_PASSWORD"})
            unsetenv(name);
        png = png_text(picture(64, 64, 0xFF00AA00u));
        // Drops whatever the set-up itself may have requested, so the journal holds only the
        // test's own traffic.
        fake.journal().clear();
    }

    static std::string png_text(const VKOImagePtr& image) {
        auto bytes = platform::encode_png(*image);
        // The length is given because PNG data contains zero bytes, at which a plain C string
        // would end.
        return {reinterpret_cast<const char*>(bytes->data()), bytes->size()};
    }

    // The argument reaches only the environment, while the fake keeps expecting password_part.
    // Passing anything else therefore makes the service refuse the requests.
    void enable_icon_service(const std::string& password = password_part) {
        fake.with_state([](fake_google::fake_state& s) {
            s.icons.header_name = header_name;
            s.icons.user = user_part;
            s.icons.password = password_part;
        });
        // The last argument allows overwriting, so a second call in the same test replaces the
        // earlier settings.
        setenv("KOVA_ICON_SERVICE_HEADER", header_name, 1);
        setenv("KOVA_ICON_SERVICE_USER", user_part, 1);
        setenv("KOVA_ICON_SERVICE_PASSWORD", password.c_str(), 1);
    }

    // For modules that must end without error; a record without a picture passes. The fallback
    // value lets the test go on and report its own checks when no record came.
    VKOIconFetch answer(const std::shared_ptr<VKOOperation<VKOIconFetch>>& module) {
        run(module);
        EXPECT_FALSE(module->error());
        auto record = module->typed_result();
        EXPECT_TRUE(record);
        return record.value_or(VKOIconFetch{});
    }

    // The domains in the order they were asked, which shows the order of the attempts. A body
    // without a domain counts as an empty string.
    std::vector<std::string> posted_domains() {
        std::vector<std::string> out;
        for (const auto& e : fake.journal().find("POST", "/api/big"))
            out.push_back(nlohmann::json::parse(e.body).value("domain", ""));
        return out;
    }

    std::string png;
};

TEST_F(IconModulesTest, GravatarIsAskedByTheDigestOfTheNormalisedAddress) {
    const std::string digest = hex(md5_digest("ünï@example.com"));
    fake.with_state([&](fake_google::fake_state& s) { s.avatars[digest] = png; });
    auto module = std::make_shared<VKOIconGravatarOperation>();
    module->mail = " Ünï@Example.COM\t";
    auto record = answer(module);
    ASSERT_TRUE(record.image);
    EXPECT_EQ(record.image->pixel_width(), 64);
    EXPECT_EQ(record.icon_type, icon_module_type::icon_gravatar);
    auto asked = fake.journal().find("GET", "/avatar/" + digest);
    ASSERT_EQ(asked.size(), 1u);
    // The d=404 parameter makes Gravatar answer 404 for an unknown address instead of sending a
    // default picture that would pass for the sender's.
    EXPECT_EQ(asked[0].query, "s=256&d=404");
    EXPECT_FALSE(asked[0].header("Authorization"));

    auto unknown = std::make_shared<VKOIconGravatarOperation>();
    unknown->mail = "nobody@example.com";
    auto none = answer(unknown);
    EXPECT_FALSE(none.image) << "a 404 is an answer without picture";
    EXPECT_TRUE(none.valid);
}

// The shorter domain example.com is asked first and has a picture, so mail.example.com is never
// sent and the journal holds a single request.
TEST_F(IconModulesTest, TheIconServiceIsAskedWithTheCredentialAndStopsAtAPicture) {
    enable_icon_service();
    fake.with_state([&](fake_google::fake_state& s) { s.icons.images["example.com"] = png; });
    auto module = std::make_shared<VKOIconStorageOperation>();
    module->mail = "bob@mail.example.com";
    auto record = answer(module);
    ASSERT_TRUE(record.image);
    // The record names the domain that gave the picture, not the full one of the address; the
    // storage file is named after it.
    EXPECT_EQ(record.domain, "example.com");
    EXPECT_EQ(record.icon_type, icon_module_type::icon_storage);
    auto asked = fake.journal().find("POST", "/api/big");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(asked[0].body),
              (nlohmann::json{{"domain", "example.com"}, {"version", 1}}));
    // The header's name comes from the settings too, so both name and value are checked.
    EXPECT_EQ(asked[0].header(header_name), "a2VzdHJpbl93b3BhbHVkZW14OnRvbXViYWtfM2hpbGFnb3J2ZW50");
    EXPECT_EQ(asked[0].header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(asked[0].header("Content-Length"), std::to_string(asked[0].body.size()));
}

// Refusal does not end the search: amazon.com is tried, then news.amazon.com, then the built-in
// table. A built-in picture is recorded under the full domain.
TEST_F(IconModulesTest, RefusedRequestsFallToTheWholeDomainThenTheBuiltInPicture) {
    enable_icon_service("wrong");
    auto module = std::make_shared<VKOIconStorageOperation>();
    module->mail = "deals@news.amazon.com";
    auto record = answer(module);
    EXPECT_EQ(posted_domains(), (std::vector<std::string>{"amazon.com", "news.amazon.com"}));
    ASSERT_TRUE(record.image) << "the built-in picture";
    EXPECT_EQ(record.domain, "news.amazon.com");

    // An error page of the service is no picture: the built-in one stays.
    fake.journal().clear();
    // The credential is right this time, so the page for amazon.com is delivered but cannot be
    // decoded. Two requests show that the full domain was tried after it.
    enable_icon_service();
    fake.with_state([](fake_google::fake_state& s) {
        s.icons.images["amazon.com"] = "<html><body>Service unavailable</body></html>";
    });
    auto again = std::make_shared<VKOIconStorageOperation>();
    again->mail = "deals@news.amazon.com";
    auto kept = answer(again);
    EXPECT_EQ(posted_domains().size(), 2u);
    EXPECT_TRUE(kept.image);
}

// SetUp removed the settings, so even addresses with a usable domain send nothing. Malformed
// addresses take the same course and give a valid record, not an error.
TEST_F(IconModulesTest, WithoutItsSettingsTheIconServiceIsNeverAsked) {
    for (const char* mail : {"x@a.example.com", "x@example.com", "no-at-sign", "a@b@c"}) {
        auto module = std::make_shared<VKOIconStorageOperation>();
        module->mail = mail;
        auto record = answer(module);
        EXPECT_FALSE(record.image) << mail;
        EXPECT_TRUE(record.valid);
    }
    EXPECT_TRUE(fake.journal().find("POST", "/api/big").empty());
}

// A subdomain finds the entry of its parent, as news.amazon.com does for amazon.com, but
// amazon.co.uk is a different domain and finds none. The bare google.com is left out in any letter
// case, while accounts.google.com has a picture.
TEST_F(IconModulesTest, BuiltInPicturesSkipGoogleAndConsumerDomains) {
    EXPECT_TRUE(custom_icon_domain("x@news.amazon.com"));
    EXPECT_FALSE(custom_icon_domain("x@gmail.com"));
    EXPECT_FALSE(custom_icon_domain("x@amazon.co.uk"));
    EXPECT_FALSE(custom_icon_domain("someone@Google.com"));
    auto google = custom_icon_domain("no-reply@accounts.google.com");
    ASSERT_TRUE(google);
    EXPECT_EQ(google->domain, "accounts.google.com");
}

// The built-in pictures are decoded when a sender of their domain asks, and
// kept only while the caller keeps them.
TEST_F(IconModulesTest, BuiltInPicturesAreNotKeptDecodedByTheirTable) {
    VKOCustomIcons icons;
    icons.fill_custom_icons();
    // With an empty table the checks below would prove nothing about keeping pictures.
    ASSERT_FALSE(icons.custom_icons.empty());
    for (const char* domain : {"news.amazon.com", "facebookmail.com", "me.com"}) {
        SCOPED_TRACE(domain);
        // A weak pointer does not keep the picture alive. When the inner block ends the caller's
        // pointer is gone, so an expired one shows that the table holds no reference of its own.
        std::weak_ptr<const VKOImage> shown;
        {
            auto picture = icons.icon_for_domain(std::string(domain));
            ASSERT_TRUE(picture);
            EXPECT_GT(picture->pixel_width(), 0);
            shown = picture;
        }
        EXPECT_TRUE(shown.expired());
    }
    EXPECT_FALSE(icons.icon_for_domain(std::string("example.org")));
}

// Three contacts share one address, and their links differ in a single respect each: the first has
// another host name, the second an account that is not set up, and the third fits. Only the third
// may be requested, since the request is made on behalf of the account.
TEST_F(IconModulesTest, ContactPhotosGoOnlyToTheirAccountOnTheContactsService) {
    const std::string base = fake.base_url();
    std::string other_host = base;
    other_host.replace(other_host.find("127.0.0.1"), 9, "localhost");
    fake.with_state([&](fake_google::fake_state& s) {
        fake_google::fake_contact c;
        c.id = "c1";
        c.emails = {"friend@x.com"};
        c.photo = png;
        s.account("ann@example.com").contacts().push_back(c);
    });
    write([&](platform::entity::transaction& tx) {
        add_account(tx, "ann@example.com", 0);
        const std::string links[] = {
            other_host + "/m8/feeds/photos/media/ann%40example.com/c1",
            base + "/m8/feeds/photos/media/bob%40example.org/c1",
            base + "/m8/feeds/photos/media/ann%40example.com/c1",
        };
        for (const auto& link : links) {
            auto contact = tx.insert<VKOContact>();
            contact->set_mail("friend@x.com");
            contact->set_photoLink(link);
        }
    });
    auto module = std::make_shared<VKOIconGmailOperation>();
    module->mail_icon = std::make_shared<VKOIconShadow>(VKOIconShadow{"friend@x.com", nullptr});
    auto record = answer(module);
    ASSERT_TRUE(record.image);
    // The account is kept in the record because it names the folder the photo is stored in.
    EXPECT_EQ(record.gmail_mail, "ann@example.com");
    std::vector<std::string> asked;
    // Every request is looked through, not just those for ann, so one sent for a wrong link would
    // show up in the list.
    for (const auto& e : fake.journal().entries())
        if (e.path.find("/photos/") != std::string::npos) asked.push_back(e.path);
    // The fake journals the decoded path.
    EXPECT_EQ(asked, std::vector<std::string>{"/m8/feeds/photos/media/ann@example.com/c1"});
}

// The account exists but has no contact with a link, so nothing is requested and the record names
// no account.
TEST_F(IconModulesTest, WithoutPhotoLinksNoRequestIsSent) {
    write([&](platform::entity::transaction& tx) { add_account(tx, "ann@example.com", 0); });
    auto module = std::make_shared<VKOIconGmailOperation>();
    module->mail_icon = std::make_shared<VKOIconShadow>(VKOIconShadow{"friend@x.com", nullptr});
    auto record = answer(module);
    EXPECT_FALSE(record.image);
    EXPECT_FALSE(record.gmail_mail);
    for (const auto& e : fake.journal().entries())
        EXPECT_EQ(e.path.find("/photos/"), std::string::npos) << e.path;
}

// The entries are tried in order. The first has only broken data and is skipped; the second has a
// broken full picture but a good red thumbnail, which ends the search before the third. The
// addresses match despite different case and spaces.
TEST_F(IconModulesTest, TheAddressBookGivesTheFirstDecodablePicture) {
    auto broken = person("p1", "A", "B", {"friend@x.com"});
    broken.image_data = "not a picture";
    auto thumb = person("p2", "C", "D", {"Friend@X.com"});
    thumb.image_data = "not a picture";
    thumb.thumbnail_data = png_text(picture(40, 40, 0xFFFF0000u));
    auto full = person("p3", "E", "F", {"friend@x.com"});
    full.image_data = png;
    book->people = {broken, thumb, full};
    auto module = std::make_shared<VKOIconContactOperation>();
    module->mail = " FRIEND@x.com ";
    auto record = answer(module);
    ASSERT_TRUE(record.image);
    EXPECT_EQ(record.image->pixel(1, 1), 0xFFFF0000u) << "the thumbnail of the first with one";
    EXPECT_EQ(record.mail, " FRIEND@x.com ");

    // An unavailable address book is an error and not an empty record, so it cannot be mistaken
    // for a sender without a photo. The module is run directly because answer() expects no error.
    book->available = false;
    auto denied = std::make_shared<VKOIconContactOperation>();
    denied->mail = "friend@x.com";
    run(denied);
    ASSERT_TRUE(denied->error());
    EXPECT_TRUE(denied->error()->is(icon_error::contacts_not_authorized));
}

}  // namespace
}  // namespace kova_test
