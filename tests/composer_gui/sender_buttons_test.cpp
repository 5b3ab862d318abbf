/*
 * Drives two composer header controllers, the sender popup and the pair of send buttons, against
 * an offscreen host and checks what they show and whom they tell. Each fixture loads the
 * controller's view into the host first and then connects a recording delegate, so a test can
 * compare the visible state with the calls that came out. The popup tests work on account rows
 * written to the store in SetUp, and read them back through the shared main context. The button
 * tests need no rows of their own and feed in messages with chosen recipients. Changes may arrive
 * through queued work, so the tests pump the main loop before they assert, above all before
 * asserting that nothing happened.
 */
#include <gtest/gtest.h>

#include "Core/utilities/color_manager.h"
#include "composer/header/send_buttons.h"
#include "composer/header/sender_popup.h"
#include "google/account_manager.h"
#include "platform/layer/offscreen_host.h"
#include "platform/layer/text.h"
#include "store/shadow/account_shadow.h"
#include "tests/composer/composer_fixture.h"
#include "toolkit/layers/shape_views.h"

namespace kova_test {
namespace {

// Counts change notices from the message; a count that stays at 0 shows that the popup left the
// message alone.
struct told_listener : VKOComposerProxyBaseProtocol {
    int told = 0;
    void composer_modified() override { ++told; }
};

// The composer's side of a change of sender: which accounts it was asked for.
struct sender_delegate : VKOComposerSenderPopUpBtnViewControllerProtocol {
    std::vector<std::string> asked;
    void change_sender(const std::shared_ptr<VKOAccount>& account) override {
        // An account without a mail is recorded as "?", so the request still leaves an entry.
        asked.push_back(account->mail().value_or("?"));
    }
};

// Starts each test with bob as the message's sender and ann, bob and cat as the enabled ordinary
// accounts. The other rows are there to be passed over by the menu or by the automatic choice of a
// sender.
class SenderPopUpTest : public ComposerTest {
  protected:
    void SetUp() override {
        ComposerTest::SetUp();
        platform::font::set_system_family("DejaVu Sans");
        write([&](transaction& tx) {
            // Enabled and lowest in order at -1, so a choice made by state and order alone would
            // land on this row. Only its account type sets it apart from ann, bob and cat.
            auto all = tx.insert<VKOAccount>();
            all->set_accountType(raw_value(account_type::all));
            all->set_accountState(raw_value(account_state::enabled));
            all->set_mail("all@accounts");
            all->set_order(-1);
            int order = 0;
            for (const char* mail : {"ann@example.com", "bob@example.com", "cat@example.com"}) {
                // The pre-increment gives ann 1, bob 2 and cat 3, which is the order the menu and
                // the fallback sender are expected to follow.
                make_account(tx, mail)->set_order(++order);
            }
            auto off = make_account(tx, "off@example.com");
            off->set_accountState(raw_value(account_state::disabled));
            // Order 0 puts this disabled account ahead of ann at 1, so picking the first account
            // without looking at its state would give the wrong answer.
            off->set_order(0);
            // Rows outside the offered list: another row of bob's mail, and
            // one without a mail.
            auto twin = tx.insert<VKOAccount>();
            twin->set_mail("bob@example.com");
            twin->set_accountState(raw_value(account_state::disabled));
            auto bare = tx.insert<VKOAccount>();
            bare->set_accountState(raw_value(account_state::disabled));
        });
        // Must be set before the sender is built below, because account() fetches through it.
        ctx = platform::entity::main_context::shared();
        message = std::make_shared<VKOComposerProxyMessage>();
        message->sender =
            VKOComposerRenderSender(std::make_shared<VKOAccountShadow>(account("bob")));
        listener = std::make_shared<told_listener>();
        // Registered after the sender is assigned but before the popup starts, so a change made by
        // start itself would be counted.
        listening = message->add_listener(listener);
        delegate = std::make_shared<sender_delegate>();
        host = platform::offscreen_host::create({300, 30}, 1.0);
        popup = std::make_shared<VKOComposerSenderPopUpBtnViewController>();
        popup->load_view(host);
        popup->start(delegate, message);
        settle();
    }
    void TearDown() override {
        // The popup goes before the host its view was loaded into, and the context reference is
        // dropped before the base fixture tears down.
        popup.reset();
        host.reset();
        ctx.reset();
        ComposerTest::TearDown();
    }
    // The state is part of the lookup because two rows share bob's mail: enabled finds the real
    // account, disabled finds the twin. The result is null when no row matches, so callers that
    // depend on a row assert it first.
    std::shared_ptr<VKOAccount> account(const std::string& name,
                                        account_state state = account_state::enabled) {
        using platform::entity::key;
        return std::static_pointer_cast<VKOAccount>(ctx->fetch_one(platform::entity::fetch_request{
            VKOAccount::entity_name,
            key("mail") == name + "@example.com" && key("accountState") == raw_value(state),
            {}}));
    }
    // Waits out a fixed time rather than a condition, which suits checks that nothing happened.
    // The extra loop does not block, and its limit of 1000 rounds keeps a source that is always
    // ready from hanging the test.
    void settle(int ms = 50) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        run_until([&] { return std::chrono::steady_clock::now() > until; });
        // A loaded machine may reach the deadline before the queued work ran.
        for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i) {
            g_main_context_iteration(nullptr, false);
        }
    }
    std::vector<std::string> menu_titles() {
        std::vector<std::string> titles;
        for (const auto& item : popup->build_account_menu().items) titles.push_back(item.title);
        return titles;
    }
    // A label without text reads as an empty string here, so "Unknown" in a test can only come
    // from the label itself.
    std::string shown() {
        return popup->composer_account_drop_btn()->account_composer_label()->text().value_or("");
    }
    // Writes the state to the store and lets the popup find out by itself; nothing on the popup is
    // called directly. The wait is longer than the default, 300 ms against 50.
    void set_state(const std::string& name, account_state state) {
        write([&](transaction& tx) {
            auto row =
                tx.fetch_one<VKOAccount>(platform::entity::key("mail") == name + "@example.com");
            row->set_accountState(raw_value(state));
        });
        settle(300);
    }

    std::shared_ptr<platform::entity::main_context> ctx;
    std::shared_ptr<VKOComposerProxyMessage> message;
    std::shared_ptr<told_listener> listener;
    platform::entity::subscription listening;
    std::shared_ptr<sender_delegate> delegate;
    std::shared_ptr<platform::offscreen_host> host;
    std::shared_ptr<VKOComposerSenderPopUpBtnViewController> popup;
};

TEST_F(SenderPopUpTest, ShowsTheMessagesSenderWithoutChangingIt) {
    EXPECT_EQ(popup->current_account, account("bob"));
    EXPECT_EQ(shown(), "bob@example.com");
    EXPECT_EQ(listener->told, 0);
    EXPECT_TRUE(delegate->asked.empty());
    auto button = popup->composer_account_drop_btn();
    EXPECT_EQ(button->base->name(), "composer_account_button");
    EXPECT_EQ(button->account_composer_image_view()->name(), "image_view");
    // The frames read below are taken after a rendered frame. The avatar then spans 20 to 44, and
    // the label starts 11 further on at 55.
    host->render_frame();
    auto avatar = button->account_composer_image_view()->frame();
    EXPECT_EQ(avatar.min_x(), 20);
    EXPECT_EQ(avatar.width(), 24);
    EXPECT_EQ(avatar.height(), 24);
    EXPECT_EQ(button->account_composer_label()->frame().min_x(), 55);
}

TEST_F(SenderPopUpTest, MenuOffersEveryOtherEnabledAccount) {
    // Bob is missing because he is the current sender, and the aggregate row and the disabled
    // account are left out as well.
    EXPECT_EQ(menu_titles(), (std::vector<std::string>{"ann@example.com", "cat@example.com"}));
    // The account selected in the main window stays on offer, so that a
    // reply can go back from it.
    VKOAccountManager::shared()->select_account(account("ann"), false);
    EXPECT_EQ(menu_titles(), (std::vector<std::string>{"ann@example.com", "cat@example.com"}));
}

TEST_F(SenderPopUpTest, ChoosingAnAccountChangesTheSender) {
    auto menu = popup->build_account_menu();
    ASSERT_EQ(menu.items.size(), 2u);
    // With bob current the menu is ann, cat, so index 1 is cat. The callback takes the item it
    // belongs to, as it would on a real choice.
    menu.items[1].callback(menu.items[1]);
    settle();
    EXPECT_EQ(shown(), "cat@example.com");
    EXPECT_EQ(message->sender.account_shadow->mail, "cat@example.com");
    EXPECT_EQ(listener->told, 1);
    EXPECT_EQ(delegate->asked, std::vector<std::string>{"cat@example.com"});
    platform::menu_item stray;
    // The payload is a string where an account is expected; account_chosen has to ignore it and
    // leave cat in place.
    stray.represented = std::string("not an account");
    popup->account_chosen(stray);
    EXPECT_EQ(shown(), "cat@example.com");
}

TEST_F(SenderPopUpTest, SelectAccountCases) {
    // The same object, or another object of the same mail: nothing.
    popup->select_account(popup->current_account);
    auto twin = account("bob", account_state::disabled);
    ASSERT_TRUE(twin);
    // Guards the case itself: were both lookups to give one object, the next call would only
    // repeat the same-object case.
    ASSERT_NE(twin, account("bob"));
    popup->select_account(twin);
    popup->select_account(nullptr);
    // Gives a late notice time to arrive, so that the zero count below means none was sent.
    settle();
    EXPECT_EQ(popup->current_account, account("bob"));
    EXPECT_EQ(listener->told, 0);
    EXPECT_TRUE(delegate->asked.empty());
    // An account whose snapshot is already the message's sender: the button
    // follows, the message and the signature stay.
    message->sender = VKOComposerRenderSender(std::make_shared<VKOAccountShadow>(account("cat")));
    popup->select_account(account("cat"));
    settle();
    EXPECT_EQ(shown(), "cat@example.com");
    EXPECT_EQ(listener->told, 0);
    EXPECT_TRUE(delegate->asked.empty());
}

TEST_F(SenderPopUpTest, DisablingTheSenderPicksTheFirstAccountAndDisablingAllChangesNothing) {
    // Ann follows as the enabled ordinary account with the lowest order; the aggregate row at -1
    // and the disabled one at 0 are passed over.
    set_state("bob", account_state::disabled);
    EXPECT_EQ(shown(), "ann@example.com");
    EXPECT_EQ(message->sender.account_shadow->mail, "ann@example.com");
    EXPECT_EQ(delegate->asked, std::vector<std::string>{"ann@example.com"});
    // Ann goes first, which moves the sender to cat. Disabling cat then leaves no ordinary account
    // to move to, so cat stays shown although disabled.
    for (const char* name : {"ann", "cat"}) set_state(name, account_state::disabled);
    write([&](transaction& tx) {
        auto all = tx.fetch_one<VKOAccount>(platform::entity::key("mail") == "all@accounts");
        all->set_accountState(raw_value(account_state::disabled));
    });
    settle(300);
    EXPECT_EQ(shown(), "cat@example.com") << "the last enabled one, then nothing moves";
    EXPECT_TRUE(popup->build_account_menu().items.empty());
}

TEST_F(SenderPopUpTest, AnAccountWithoutMailShowsUnknown) {
    // Comparing the key with nullptr matches the row whose mail was never set.
    auto bare = std::static_pointer_cast<VKOAccount>(ctx->fetch_one(platform::entity::fetch_request{
        VKOAccount::entity_name, platform::entity::key("mail") == nullptr, {}}));
    ASSERT_TRUE(bare);
    popup->select_account(bare);
    // Read without pumping the loop, so the label has to be updated before select_account returns.
    EXPECT_EQ(shown(), "Unknown");
}

// A message whose answers the table sets.
struct answering_message : VKOComposerProxyMessage {
    bool archive = false;
    bool can_send_and_archive() const override { return archive; }
};

// Keeps the flags in click order: 0 for a plain send, 1 for send and archive.
struct send_delegate : VKOComposerButtonsViewControllerProtocol {
    std::vector<int> sent;
    void send(int flag) override { sent.push_back(flag); }
};

// Leaves handing over the message to each test, so recipients and the archive answer can be set
// before the buttons first see it.
class SendButtonsTest : public ComposerTest {
  protected:
    void SetUp() override {
        ComposerTest::SetUp();
        platform::font::set_system_family("DejaVu Sans");
        // Fixes the appearance, since the expected colours differ between light and dark. TearDown
        // clears it again, which also undoes the switch to dark made in one of the tests.
        platform::set_appearance_override(platform::appearance::light);
        host = platform::offscreen_host::create({300, 24}, 1.0);
        buttons = std::make_shared<VKOComposerButtonsViewController>();
        buttons->load_view(host);
        delegate = std::make_shared<send_delegate>();
        buttons->composer_buttons_delegatex = delegate;
        message = std::make_shared<answering_message>();
    }
    void TearDown() override {
        buttons.reset();
        platform::clear_appearance_override();
        ComposerTest::TearDown();
    }
    void settle(int ms = 50) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        run_until([&] { return std::chrono::steady_clock::now() > until; });
        // A loaded machine may reach the deadline before the queued work ran.
        for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i) {
            g_main_context_iteration(nullptr, false);
        }
    }
    std::shared_ptr<platform::offscreen_host> host;
    std::shared_ptr<VKOComposerButtonsViewController> buttons;
    std::shared_ptr<send_delegate> delegate;
    std::shared_ptr<answering_message> message;
};

TEST_F(SendButtonsTest, EnabledAndVisibleTable) {
    struct row {
        const char* kind;
        bool archive;
        bool enabled;
    };
    const auto a = make_composer_address("a@x.com", "");
    // Enabling follows the recipients and visibility follows the archive answer, independently of
    // each other. To, cc or bcc alone is enough to enable both buttons; a reply-to address is not,
    // so the last row expects an archive button that is visible but disabled.
    for (const row& r : {row{"", false, false}, row{"to", false, true}, row{"cc", true, true},
                         row{"bcc", false, true}, row{"replyto", true, false}}) {
        // A new message for each row keeps the previous row's addresses out of the result.
        auto m = std::make_shared<answering_message>();
        m->archive = r.archive;
        std::string kind = r.kind;
        if (kind == "to") m->to = {a};
        if (kind == "cc") m->cc = {a};
        if (kind == "bcc") m->bcc = {a};
        if (kind == "replyto") m->reply_to = {a};
        buttons->set_composer_message(m);
        EXPECT_EQ(buttons->send_btn()->enabled, r.enabled) << kind;
        EXPECT_EQ(buttons->send_and_archive_btn()->enabled, r.enabled) << kind;
        EXPECT_EQ(buttons->send_and_archive_btn()->hidden(), !r.archive) << kind;
        EXPECT_FALSE(buttons->send_btn()->hidden());
    }
    // The last row left the archive button visible, so its being hidden here is a real change
    // caused by the null message.
    buttons->set_composer_message(nullptr);
    EXPECT_FALSE(buttons->send_btn()->enabled);
    EXPECT_TRUE(buttons->send_and_archive_btn()->hidden());
}

TEST_F(SendButtonsTest, AddingARecipientFillsSendWithTheAccent) {
    buttons->set_composer_message(message);
    auto send = buttons->send_btn();
    EXPECT_FALSE(send->base->background());
    // Written as 2.0 / 3 because the integer division 2 / 3 would give 0.
    EXPECT_EQ(send->label()->text_layer->foreground(),
              (platform::color{2.0 / 3, 2.0 / 3, 2.0 / 3, 0.5}));
    message->cc = {make_composer_address("c@x.com", "")};
    // Assigning cc is followed by an explicit notice, and the button is then awaited through the
    // loop rather than read at once.
    message->mark_modified();
    ASSERT_TRUE(run_until([&] { return send->enabled; }));
    EXPECT_EQ(send->base->background(), VKOColorManager::shared().accent);
    EXPECT_EQ(send->label()->text_layer->foreground(), (platform::color{1, 1, 1, 1}));
    EXPECT_EQ(send->border()->border_width(), 1);
}

TEST_F(SendButtonsTest, PaintStates) {
    message->to = {make_composer_address("t@x.com", "")};
    buttons->set_composer_message(message);
    auto send = buttons->send_btn();
    // Rendered first so that the button's frame can be used to place the press, 5 units inside its
    // corner.
    host->render_frame();
    auto at = send->frame();
    platform::event down;
    down.location = {at.min_x() + 5, at.min_y() + 5};
    LMNEvent e{host.get(), down};
    send->mouse_down(e);
    EXPECT_EQ(send->base->background(), (platform::color{0, 0, 0, 1})) << "held down: black";
    // The pressed state is set by hand, so the hover rule is tested apart from the mouse handling
    // above.
    send->status = button_status::on;
    send->set_hovering(true);
    EXPECT_FALSE(send->overlay->background()) << "a pressed button shows no hover tint";
    send->status = button_status::off;
    send->render_status(button_status::off);
    EXPECT_EQ(send->base->background(), VKOColorManager::shared().accent);

    // A message without recipients disables the button again, so the dark colours checked below
    // are those of a disabled button.
    buttons->set_composer_message(std::make_shared<answering_message>());
    platform::set_appearance_override(platform::appearance::dark);
    // The flag is set before the change handler is called, so the handler repaints with the new
    // value.
    send->dark_mode = true;
    send->dark_mode_changed();
    EXPECT_EQ(send->label()->text_layer->foreground(), (platform::color{1, 1, 1, 0.5}));
    EXPECT_FALSE(send->base->background());
}

TEST_F(SendButtonsTest, LayoutAndClicks) {
    message->to = {make_composer_address("t@x.com", "")};
    // The archive button is hidden without this, and its place beside the send button is checked
    // below.
    message->archive = true;
    buttons->set_composer_message(message);
    host->render_frame();
    auto send = buttons->send_btn()->frame();
    auto archive = buttons->send_and_archive_btn()->frame();
    // In a host 300 wide, send covers 210 to 290 and archive, 5 to its left, covers 85 to 205.
    EXPECT_EQ(send.max_x(), 300 - 10);
    EXPECT_EQ(send.width(), 80);
    EXPECT_EQ(send.height(), 24);
    EXPECT_EQ(archive.width(), 120);
    EXPECT_EQ(archive.max_x(), send.min_x() - 5);
    EXPECT_EQ(buttons->send_btn()->name(), "send_btn");
    EXPECT_EQ(buttons->send_and_archive_btn()->name(), "send_and_archive_btn");

    // Calls the click handlers directly, without mouse events, so only the flag passed to the
    // delegate is tested.
    buttons->send_btn()->click_block(*buttons->send_btn());
    buttons->send_and_archive_btn()->click_block(*buttons->send_and_archive_btn());
    EXPECT_EQ(delegate->sent, (std::vector<int>{0, 1}));
    // Drops the fixture's own reference. The click that follows has no expectation; it passes by
    // returning normally.
    delegate.reset();
    buttons->send_btn()->click_block(*buttons->send_btn());  // the composer has gone
}

}  // namespace
}  // namespace kova_test
