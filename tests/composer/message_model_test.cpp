/*
 * Checks the values a composer message is built from, then the message itself over a stored draft.
 * The plain tests cover raw enumeration values, the keys that make addresses and attachments
 * equal, and generated message ids. The fixture writes a draft row, fetches it again from the main
 * context and hands it to VKOComposerProxyMessage::init. Changes to the modified flag arrive
 * through the main queue, so those tests must run the loop before they look at the result.
 */
#include <gtest/gtest.h>

#include <regex>

#include "composer/message/composer_message.h"
#include "composer_fixture.h"
#include "content/message_id_utility.h"
#include "platform/dispatch/queue.h"
#include "store/shadow/account_shadow.h"

namespace {

using kova_test::ComposerTest;
using kova_test::transaction;

// The values just outside each range give nothing. Zero is refused for types and statuses but is a
// real style, plain, so a zeroed field does not mean the same in all of them.
TEST(ComposerEnumerations, RawValues) {
    EXPECT_FALSE(composer_type_from_raw(0));
    EXPECT_FALSE(composer_type_from_raw(9));
    EXPECT_EQ(composer_type_from_raw(8), composer_type::custom);
    EXPECT_FALSE(recipient_type_from_raw(7));
    EXPECT_EQ(recipient_type_from_raw(4), recipient_type::replyto);
    EXPECT_FALSE(composer_style_from_raw(3));
    EXPECT_EQ(composer_style_from_raw(0), composer_style::plain);
    EXPECT_FALSE(composer_status_from_raw(0));
    EXPECT_FALSE(composer_status_from_raw(6));
    EXPECT_EQ(composer_status_from_raw(5), composer_status::error);
}

TEST(ComposerAddresses, KeysEqualityAndLists) {
    // Case and outer blanks are ignored in the name as well as in the address, which is what makes
    // these two equal.
    auto a = make_composer_address("  Ann@Example.com\t", "Ann  ");
    auto b = make_composer_address("ann@example.com", "ann");
    EXPECT_EQ(a, b);
    // An empty name still leaves the underscore at the end of the key.
    EXPECT_EQ(make_composer_address(" X@Y.z ", "").unique_composer_addres_id, "x@y.z_");
    EXPECT_EQ(display_string(make_composer_address("b@c.d", "")), "<b@c.d>");
    EXPECT_EQ(display_string(make_composer_address("b@c.d", "Bo")), "Bo <b@c.d>");
    auto c = make_composer_address("c@c.c", "");
    EXPECT_TRUE(same_recipients({a, c}, {b, c}));
    EXPECT_FALSE(same_recipients({a, c}, {c, a})) << "order counts";
}

TEST(ComposerAttachments, KeyIsRowElseFile) {
    VKOComposerAttachment a, b;
    // The stored row's id decides while it is set, so different files still compare equal. Once it
    // is cleared on both, the file URL decides.
    a.original_attachment_zguid = b.original_attachment_zguid = "Z";
    a.local_url = "file:///one";
    b.local_url = "file:///two";
    EXPECT_EQ(a, b) << "the same stored row";
    a.original_attachment_zguid.clear();
    b.original_attachment_zguid.clear();
    EXPECT_NE(a, b);
    b.local_url = a.local_url;
    b.content_id = "other";
    EXPECT_EQ(a, b) << "the same new file; the content id plays no part";
}

TEST(MessageId, InjectedInputs) {
    const std::string forty(40, 'd'), thirty(30, 'e');
    long seconds = 0x5f000000, random = 0x1234;
    // The random source goes up by one with each call, so the cases below depend on their order:
    // the first id holds 1234, the next 1235. Both numbers are printed in hexadecimal.
    VKOMessageIdUtility::sources inputs{[&] { return seconds; }, [&] { return random++; },
                                        [] { return 0xabcu; }, [] { return std::string("host"); }};
    // The domain is what follows the first @ up to the next one, cut to 30 characters: forty
    // become thirty, and exactly thirty stay whole. Without an @ the host source supplies it.
    const struct {
        std::string mail, expected;
    } cases[] = {
        {"ann@" + forty, "etPan.5f000000.1234.abc@" + forty.substr(0, 30)},
        {"ann@" + thirty, "etPan.5f000000.1235.abc@" + thirty},
        {"no-at-sign", "etPan.5f000000.1236.abc@host"},
        {"a@middle@end", "etPan.5f000000.1237.abc@middle"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VKOMessageIdUtility::generateMessageId(c.mail, inputs), c.expected) << c.mail;
    // The order in which the two arguments are evaluated is not fixed, so the test compares them
    // only with each other and not with set values.
    EXPECT_NE(VKOMessageIdUtility::generateMessageId("a@b.c", inputs),
              VKOMessageIdUtility::generateMessageId("a@b.c", inputs))
        << "same second, the random field differs";
}

class MessageModelTest : public ComposerTest {
  protected:
    struct listener : VKOComposerProxyBaseProtocol {
        int told = 0;
        void composer_modified() override { ++told; }
    };

    // Only the row id leaves the transaction; the draft returned is looked up by it in the main
    // context. The cast is unchecked and relies on the entity description naming the same class.
    // Without a sender the draft is one that init refuses.
    std::shared_ptr<VKOLocalMessage> draft(std::int16_t style, std::int16_t type,
                                           bool with_sender = true) {
        std::int64_t row = 0;
        write([&](transaction& tx) {
            auto account = make_account(tx, "me@kova.test");
            auto d = add_message<VKOLocalMessage>(tx, account, "1a", kova_test::at(),
                                                  {folder_type::draft, folder_type::inbox});
            d->set_composerStyle(style);
            d->set_composerType(type);
            if (with_sender) d->set_sender(account);
            row = d->row_id();
        });
        return std::static_pointer_cast<VKOLocalMessage>(
            platform::entity::main_context::shared()->objects().object_with_id(
                VKOLocalMessage::entity_description(), row));
    }
};

TEST_F(MessageModelTest, StyleAndTypeFallBack) {
    // Values outside the enumerations fall back to html and new_ on their own, with no error,
    // while the last row shows that known values pass through unchanged.
    const struct {
        std::int16_t style, type;
        composer_style want_style;
        composer_type want_type;
    } cases[] = {{7, 0, composer_style::html, composer_type::new_},
                 {-1, 9, composer_style::html, composer_type::new_},
                 {2, 3, composer_style::markdown, composer_type::reply_all}};
    for (const auto& c : cases) {
        auto message = VKOComposerProxyMessage::init(draft(c.style, c.type));
        EXPECT_EQ(message->style, c.want_style);
        EXPECT_EQ(message->type, c.want_type);
    }
    // The failure line is reached only if init returns, so a missing sender must throw and not
    // fall back as a bad style does.
    try {
        VKOComposerProxyMessage::init(draft(1, 1, false));
        ADD_FAILURE() << "a draft without sender";
    } catch (const VKOError& e) {
        EXPECT_TRUE(e.is(draft_error::missing_sender_account));
    }
}

TEST_F(MessageModelTest, ModifiedHopsToTheMainQueueAndHandlesEnd) {
    auto message = VKOComposerProxyMessage::init(draft(1, 1));
    auto first = std::make_shared<listener>(), second = std::make_shared<listener>();
    // The registration lasts as long as the returned handle, so it has to be kept in a named
    // variable; the second one ends with its block.
    auto keep = message->add_listener(first);
    { auto dropped = message->add_listener(second); }
    // Two marks are not merged into one: the listener is told twice.
    message->mark_modified();
    message->mark_modified();
    EXPECT_FALSE(message->is_modified()) << "takes effect in a later turn";
    ASSERT_TRUE(kova_test::run_until([&] { return first->told == 2; }));
    EXPECT_EQ(second->told, 0) << "a dropped handle ends the registration";
    message->set_modified(false);
    bool done = false;
    // This block is queued behind anything set_modified put on the main queue, so once it has run
    // the change to false has landed. Checking sooner could still see the old value.
    platform::main_queue().async([&] { done = true; });
    ASSERT_TRUE(kova_test::run_until([&] { return done; }));
    EXPECT_FALSE(message->is_modified());
    EXPECT_TRUE(message->is_ever_modified());
    EXPECT_EQ(first->told, 2) << "false tells nobody";
}

TEST_F(MessageModelTest, RecipientsAndSendAndArchive) {
    auto message = VKOComposerProxyMessage::init(draft(1, 2));
    message->set_recipients(recipient_type::replyto, {make_composer_address("r@x.y", "")});
    message->set_recipients(recipient_type::from, {make_composer_address("f@x.y", "")});
    // The subject is a recipient type without a list of its own, so asking for it gives an empty
    // one. The From address set above does not count as a recipient either.
    EXPECT_TRUE(message->get_recipients(recipient_type::subject).empty());
    EXPECT_EQ(message->reply_to.size(), 1u);
    EXPECT_FALSE(message->has_recipients()) << "Reply-To does not count";
    message->set_recipients(recipient_type::bcc, {make_composer_address("b@x.y", "")});
    EXPECT_TRUE(message->has_recipients());

    // The preference must hold an integer: the string "1" is refused just like 0. A forward is
    // refused even with the preference on.
    const struct {
        composer_type type;
        std::any preference;
        bool expected;
    } cases[] = {
        {composer_type::reply, std::int64_t{1}, true},
        {composer_type::reply_all, std::int64_t{1}, true},
        {composer_type::forward, std::int64_t{1}, false},
        {composer_type::reply, std::string("1"), false},
        {composer_type::reply, std::int64_t{0}, false},
    };
    for (const auto& c : cases) {
        // The preference store is shared and outlives the message, so each case sets the value it
        // needs.
        VKOPreferenceData::shared().set("pref_send_and_archive", c.preference);
        message->type = c.type;
        EXPECT_EQ(message->can_send_and_archive(), c.expected) << static_cast<int>(c.type);
    }
}

TEST_F(MessageModelTest, CopyIsDeepAndBare) {
    auto message = VKOComposerProxyMessage::init(draft(1, 1));
    message->composer_folder = root_;
    message->end_editing = 1;
    message->to = {make_composer_address("t@x.y", "T")};
    const auto file = root_ / "a.txt";
    // The temporary stream closes at the end of the statement, so the five bytes are on disk
    // before the attachment is made. The later write makes the file seven bytes long, which tells
    // a size read afresh from one copied.
    std::ofstream(file) << "12345";
    message->attachments = {
        make_composer_attachment(platform::file_url(file), false, false, "", false, "")};
    std::ofstream(file) << "1234567";
    auto held = std::make_shared<listener>();
    auto handle = message->add_listener(held);
    auto copy = message->mutable_copy();
    ASSERT_TRUE(copy);
    EXPECT_FALSE(copy->composer_folder);
    EXPECT_EQ(copy->end_editing, 0);
    EXPECT_EQ(copy->to, message->to);
    EXPECT_EQ(copy->attachments.at(0).size, 7) << "size read again from the file";
    // The two senders compare equal although each message holds its own account shadow, so
    // equality does not rest on that pointer.
    EXPECT_EQ(copy->sender, message->sender);
    EXPECT_NE(copy->sender.account_shadow, message->sender.account_shadow);
    // The listener is registered on the original. Waiting until the copy's flag is set gives a
    // wrongly carried-over listener the chance to be told before the count is checked.
    copy->mark_modified();
    ASSERT_TRUE(kova_test::run_until([&] { return copy->is_modified(); }));
    EXPECT_EQ(held->told, 0) << "the copy has no listeners";
}

}  // namespace
