/*
 * Exercises the composer's header rows (To, Cc, Bcc, Reply-To and subject) in a real window, with
 * keys and clicks sent through the display. Edits travel from a field's buffer into the shared
 * message, which tells its listeners later from queued work; the pane reports its total height to
 * a delegate and opens a suggestion list fed by stored contacts. Tests therefore fill the message
 * first, call show(), act, and then wait with run_until or settle() before they read counts,
 * heights or focus.
 */
#include <gtest/gtest.h>
#include <gtkmm.h>
#include <gtkmm/init.h>
#include <algorithm>
#include <functional>

#include "composer/header/recipients_pane.h"
#include "composer/header/suggestions.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/token_field.h"
#include "tests/composer/composer_fixture.h"
#include "tests/support/display_input.h"

namespace kova_test {
namespace {

// Counts what the message tells its listeners, as the send buttons hear it.
struct modified_listener : VKOComposerProxyBaseProtocol {
    // Notices arrive from queued work, so a test calls settle() before it compares this count.
    int told = 0;
    void composer_modified() override { ++told; }
};

struct pane_delegate : VKOComposerRecipientsViewControllerProtocol {
    // Starts at -1, which no sum of rows can give, so a height check passes only after the pane
    // has reported one.
    double height = -1;
    void set_recipients_height(double h) override { height = h; }
};

// Gives each test a fresh message, pane and 600 by 400 window on top of the composer fixture's
// store. SetUp only wires them together; nothing is filled or presented until show(), so a test
// can still change the message, the stored contacts or the window's content first.
class HeaderTest : public ComposerTest {
  protected:
    static void SetUpTestSuite() {
        setenv("GSK_RENDERER", "cairo", 1);
        gtk_init();
        Gtk::init_gtkmm_internals();
    }
    void SetUp() override {
        ComposerTest::SetUp();
        // The expanded choice is stored outside the pane and would carry over into the next test,
        // so it is removed both here and in TearDown.
        platform::user_defaults::shared().remove("composer_expanded_key");
        message = std::make_shared<VKOComposerProxyMessage>();
        listener = std::make_shared<modified_listener>();
        // The subscription is kept in a member so that it lasts for the whole test and not just
        // for SetUp.
        listening = message->add_listener(listener);
        pane = VKOComposerRecipientsViewController::create();
        delegate = std::make_shared<pane_delegate>();
        pane->recipient_delegatex = delegate;
        pane->composer_message = message;
        window = std::make_unique<Gtk::Window>();
        window->set_default_size(600, 400);
        window->set_child(pane->view());
    }
    // The expanded state is restored before the rows are filled, and both come before the first
    // frame. The wait for a width proves that layout has run. A failed ASSERT here leaves only
    // this method, not the test that called it.
    void show() {
        pane->restore_expanded_state();
        pane->fill_rows();
        window->present();
        ASSERT_TRUE(run_until([&] { return pane->to_recipients->view().get_width() > 0; }));
        settle();
    }
    display_input& hands() {
        // Built on first use, because it needs a window that is already presented; tests that send
        // no input never create it. Later calls reuse the same object and do not ask for focus
        // again.
        if (!hands_) {
            hands_ = std::make_unique<display_input>(*window);
            EXPECT_TRUE(hands_->focus());
        }
        return *hands_;
    }
    // Lets idle work and the message's queued changes run.
    void settle() {
        // The condition turns true only once 100 ms have passed, so run_until keeps the main loop
        // turning for that long whatever happens in between.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        run_until([&] { return std::chrono::steady_clock::now() > until; });
        // A loaded machine may reach the deadline before the queued work ran.
        for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i) {
            g_main_context_iteration(nullptr, false);
        }
    }
    void TearDown() override {
        // Order matters here: the input object was built on the window and goes first, then the
        // suggestion list closes while its window still exists. After destroy(), settle() lets
        // queued work run while the window and pane objects are still alive, and only then are
        // they released.
        hands_.reset();
        pane->close_suggestion_window();
        window->destroy();
        settle();
        window.reset();
        pane.reset();
        platform::user_defaults::shared().remove("composer_expanded_key");
        ComposerTest::TearDown();
    }
    void add_contact(const std::string& mail, const std::string& name, int rank) {
        // One transaction per contact, so each is stored by the time the call returns and a test
        // can add contacts before show().
        write([&](transaction& tx) {
            auto c = tx.insert<VKOContact>();
            c->set_mail(mail);
            c->set_fullName(name);
            c->set_rank(rank);
        });
    }
    // The tokens' labels as drawn, in order.
    static std::vector<Gtk::Widget*> token_labels(Gtk::Widget& root) {
        // Walks depth first, adding a child before its own descendants, which keeps the order of
        // the widget tree. The root itself is not tested for the class.
        std::vector<Gtk::Widget*> found;
        for (auto* child = root.get_first_child(); child; child = child->get_next_sibling()) {
            if (child->has_css_class("kova-token")) found.push_back(child);
            auto inner = token_labels(*child);
            found.insert(found.end(), inner.begin(), inner.end());
        }
        return found;
    }

    static std::vector<std::string> mails(const std::vector<VKOComposerAddress>& list) {
        std::vector<std::string> out;
        for (const auto& a : list) out.push_back(a.name + "|" + a.mail);
        return out;
    }

    std::shared_ptr<VKOComposerProxyMessage> message;
    std::shared_ptr<modified_listener> listener;
    platform::entity::subscription listening;
    std::shared_ptr<VKOComposerRecipientsViewController> pane;
    std::shared_ptr<pane_delegate> delegate;
    std::unique_ptr<Gtk::Window> window;
    // Null until hands() is first called; TearDown resets it before the window goes.
    std::unique_ptr<display_input> hands_;
};

TEST_F(HeaderTest, TwoAddressesAndReturnGiveTwoTokens) {
    show();
    auto& field = pane->to_recipients->field_token();
    field.grab_focus();
    field.get_buffer()->insert_interactive_at_cursor("ann@example.com, John Smith <John@X.org>");
    EXPECT_TRUE(message->to.empty()) << "typed text is no recipient before it is committed";
    hands().key(XK_Return);
    ASSERT_TRUE(run_until([&] { return message->to.size() == 2; }));
    EXPECT_EQ(mails(message->to),
              (std::vector<std::string>{"|ann@example.com", "John Smith|john@x.org"}));
    // The field's value is a list of variants. std::get throws if the second element were still
    // plain text, so this also proves that it became a token.
    auto value = field.object_value();
    ASSERT_EQ(value.size(), 2u);
    EXPECT_EQ(std::get<platform::field_token>(value[1]).display, "John Smith <john@x.org>");
    EXPECT_EQ(field.get_buffer()->get_text().raw().find('\n'), std::string::npos)
        << "Return never puts a line break into the field";
    settle();
    // Only a lower bound, since two addresses from one Return may be told as one change or as
    // several.
    EXPECT_GE(listener->told, 1);
}

// Separates three ways of setting the field: the first fill, the same value again, and a new
// order. The first two leave the count at 0, and the swap raises it to exactly 1, because order is
// part of what the message stores.
TEST_F(HeaderTest, FillingMarksNothingAndReorderingMarks) {
    message->to = {make_composer_address("a@x.com", "A"), make_composer_address("b@x.com", "")};
    show();
    auto& field = pane->to_recipients->field_token();
    EXPECT_EQ(field.object_value().size(), 2u);
    settle();
    EXPECT_EQ(listener->told, 0) << "a fill from the message is no change";
    // Goes through the same setter as the reordering below, so what keeps the count at 0 is the
    // equal content and not the way it was set.
    field.set_object_value(field.object_value());
    settle();
    EXPECT_EQ(listener->told, 0) << "a refill of the same tokens is no change";
    auto value = field.object_value();
    std::swap(value[0], value[1]);
    field.set_object_value(value);
    settle();
    EXPECT_EQ(listener->told, 1);
    EXPECT_EQ(mails(message->to), (std::vector<std::string>{"|b@x.com", "A|a@x.com"}));
}

TEST_F(HeaderTest, PastedLineEndsSeparateAndOtherControlsBecomeBlanks) {
    show();
    auto& field = pane->to_recipients->field_token();
    field.grab_focus();
    // The escape character turns into a blank next to the one already there, which gives two
    // blanks in "Eve  Adams". The pair \r\n becomes a single ", ", and the bell at the end becomes
    // a trailing blank.
    field.get_buffer()->insert_interactive_at_cursor("Eve\x1b Adams <eve@x.com>\r\nbob@x.com\x07");
    EXPECT_EQ(field.get_buffer()->get_text().raw(), "Eve  Adams <eve@x.com>, bob@x.com ");
    field.commit();
    settle();
    EXPECT_EQ(mails(message->to), (std::vector<std::string>{"Eve  Adams|eve@x.com", "|bob@x.com"}));
    auto& subject = pane->subject_recipients->field_subject();
    // The subject has no separators to make, so its line end becomes one blank. The message is
    // read without settle(), so the text must be written during the insertion itself; only the
    // notice to listeners is queued.
    subject.get_buffer()->insert_interactive_at_cursor("Line one\nline two");
    EXPECT_EQ(message->subject, "Line one line two");
}

// Lists pasted with Ctrl+V and committed with Return on the display.
TEST_F(HeaderTest, APastedListGivesOneTokenPerAddress) {
    show();
    auto& field = pane->to_recipients->field_token();
    field.grab_focus();
    struct row {
        std::string pasted;
        // Expected recipients in the form mails() gives, name and mail joined by a bar.
        std::vector<std::string> to;
        // The tokens drawn as not valid; none when empty.
        std::vector<bool> invalid = {};
    };
    // Quotes shield separators: in the second row the comma in "Doe, Jane" and the semicolon in
    // "Roe; Rick" stay inside the names, and three recipients come out. The third row has no
    // separator at all, and the closing angle bracket ends the first address.
    const std::vector<row> rows{
        {"alice@example.org\nbob@example.net\r\ncarol@example.com\n",
         {"|alice@example.org", "|bob@example.net", "|carol@example.com"}},
        {"\"Doe, Jane\" <jane@doe.org>; \"Roe; Rick\" <rick@roe.io>, Bob <bob@b.com>",
         {"Doe, Jane|jane@doe.org", "Roe; Rick|rick@roe.io", "Bob|bob@b.com"}},
        {"Ann <a@x.com> Bo <b@y.com>", {"Ann|a@x.com", "Bo|b@y.com"}},
        // The everyday forms: "Last, First <mail>", and two columns of a
        // spreadsheet, the name and the mail.
        {"Doe, John <john@x.org>; Roe, Rick <rick@y.org>",
         {"Doe, John|john@x.org", "Roe, Rick|rick@y.org"}},
        {"Alice Smith\talice@example.org\nBob Jones\tbob@example.net\n",
         {"Alice Smith|alice@example.org", "Bob Jones|bob@example.net"}},
        // What is still no address is a token drawn as not valid.
        {"doe\nroe <roe>\nann@x.org\n", {"|doe", "roe|roe", "|ann@x.org"}, {true, true, false}},
    };
    for (const auto& r : rows) {
        // Clearing the field also empties the message's To list, so the two waits below see this
        // row's paste and recipients and not those left from the row before.
        field.set_object_value({});
        field.get_clipboard()->set_text(r.pasted);
        hands().key(XK_v, {XK_Control_L});
        // A paste is delivered asynchronously; Return sent before the text arrives would commit an
        // empty field.
        ASSERT_TRUE(run_until([&] { return !field.get_buffer()->get_text().empty(); })) << r.pasted;
        hands().key(XK_Return);
        ASSERT_TRUE(run_until([&] { return message->to.size() == r.to.size(); }))
            << r.pasted << " gave " << testing::PrintToString(mails(message->to));
        EXPECT_EQ(mails(message->to), r.to);
        auto value = field.object_value();
        ASSERT_EQ(value.size(), r.to.size());
        // No element may be left as plain text: even "doe", which is no address, has to end up as
        // a token.
        for (const auto& element : value)
            EXPECT_TRUE(std::holds_alternative<platform::field_token>(element)) << r.pasted;
        // Labels come back in token order, so the flags line up with r.to. When a row lists none,
        // the expectation is one false per recipient, which is what a vector of that size holds by
        // default.
        std::vector<bool> shown_invalid;
        for (auto* label : token_labels(field))
            shown_invalid.push_back(label->has_css_class("kova-token-invalid"));
        EXPECT_EQ(shown_invalid, r.invalid.empty() ? std::vector<bool>(r.to.size()) : r.invalid)
            << r.pasted;
    }
}

// Tokens copied with Ctrl+C paste back with Ctrl+V as the same tokens.
TEST_F(HeaderTest, CopiedTokensPasteBackAsThemselves) {
    message->to = {make_composer_address("ann@lee.org", "Lee, Ann"),
                   make_composer_address("rick@roe.io", "Roe; Rick"),
                   make_composer_address("bob@b.com", "")};
    show();
    // Copied now, because emptying the field further down also empties message->to.
    const auto before = mails(message->to);
    auto& field = pane->to_recipients->field_token();
    field.grab_focus();
    hands().key(XK_a, {XK_Control_L});
    hands().key(XK_c, {XK_Control_L});
    std::optional<std::string> copied;
    // The callback captures locals by reference and runs from the main loop, so the wait that
    // follows has to see it finish before the test goes on.
    field.get_clipboard()->read_text_async([&](const Glib::RefPtr<Gio::AsyncResult>& result) {
        copied = field.get_clipboard()->read_text_finish(result).raw();
    });
    ASSERT_TRUE(run_until([&] { return copied.has_value(); }));
    // Names holding a comma or semicolon are quoted, and a mail without a name stands in angle
    // brackets, so the text splits back into the same three addresses.
    EXPECT_EQ(*copied, "\"Lee, Ann\" <ann@lee.org>, \"Roe; Rick\" <rick@roe.io>, <bob@b.com>");
    field.set_object_value({});
    ASSERT_TRUE(message->to.empty());
    hands().key(XK_v, {XK_Control_L});
    ASSERT_TRUE(run_until([&] { return !field.get_buffer()->get_text().empty(); }));
    hands().key(XK_Return);
    // Waits for at least as many recipients, so a paste that yields too many ends the wait as well
    // and the comparison below shows the difference.
    ASSERT_TRUE(run_until([&] { return message->to.size() >= before.size(); }))
        << testing::PrintToString(mails(message->to));
    EXPECT_EQ(mails(message->to), before);
}

// Follows the count through four steps: 0 after the fill, 1 after the insertion, still 1 after a
// tag is applied, and 2 after the text is erased. The window title changes with the subject and
// falls back to "New Message" when it is empty.
TEST_F(HeaderTest, SubjectWritesOncePerChangeAndTitlesTheWindow) {
    message->subject = "Hello";
    show();
    EXPECT_EQ(window->get_title(), "Hello");
    settle();
    EXPECT_EQ(listener->told, 0) << "the subject put in from the message is no change";
    // The buffer is edited directly and not through the keyboard, so one call stands for one
    // change and the exact counts below hold.
    auto buffer = pane->subject_recipients->field_subject().get_buffer();
    buffer->insert(buffer->end(), " there");
    settle();
    EXPECT_EQ(message->subject, "Hello there");
    EXPECT_EQ(listener->told, 1);
    EXPECT_EQ(window->get_title(), "Hello there");
    // A change that only applies formatting leaves the text as stored.
    buffer->apply_tag(buffer->create_tag(), buffer->begin(), buffer->end());
    settle();
    EXPECT_EQ(listener->told, 1) << "the same subject is no change";
    buffer->erase(buffer->begin(), buffer->end());
    settle();
    EXPECT_EQ(listener->told, 2);
    EXPECT_EQ(message->subject, "");
    EXPECT_EQ(window->get_title(), "New Message");
    EXPECT_EQ(pane->subject_h_constraint, 34) << "an empty subject asks for the minimum";
}

TEST_F(HeaderTest, ExpandedStateFollowsTheStoredChoiceAndTheDraft) {
    struct row {
        std::optional<std::int64_t> stored;
        bool with_cc;
        bool expanded;
    };
    // The pane opens when the stored choice is 1 or the draft has a Cc address. With 0 stored and
    // a Cc present it still opens, so the address is not hidden; with nothing stored and no Cc it
    // stays closed.
    for (const row& r : {row{std::nullopt, true, true}, row{std::nullopt, false, false},
                         row{0, true, true}, row{0, false, false}, row{1, false, true}}) {
        auto& defaults = platform::user_defaults::shared();
        if (r.stored)
            defaults.set_integer("composer_expanded_key", *r.stored);
        else
            defaults.remove("composer_expanded_key");
        // Each row gets its own message and pane, so no expanded state is left from the row
        // before; only the stored choice is shared, and it was set just above.
        auto m = std::make_shared<VKOComposerProxyMessage>();
        if (r.with_cc) m->cc = {make_composer_address("c@x.com", "")};
        auto p = VKOComposerRecipientsViewController::create();
        p->composer_message = m;
        p->restore_expanded_state();
        EXPECT_EQ(p->expanded(), r.expanded) << r.stored.value_or(-1) << " " << r.with_cc;
        EXPECT_EQ(p->cc_recipients->view().get_visible(), r.expanded);
        // Expanded, five rows at the minimum of 34 make 170; collapsed, only To and subject count,
        // 2 × 34 = 68. The pane is in no window here, so the heights do not depend on layout.
        EXPECT_EQ(p->recipients_height(), r.expanded ? 5 * 34 : 68);
        // A key that was removed reads as 0, which is why a row without a stored choice expects 0.
        EXPECT_EQ(defaults.integer("composer_expanded_key"), r.stored.value_or(0))
            << "restoring stores nothing";
    }
}

// Toggles the pane by its button and checks three results each way: which rows show, the height
// given to the delegate, and the stored choice. The hidden Cc row keeps its address in the
// message, so collapsing never edits the draft.
TEST_F(HeaderTest, CollapsingKeepsTheAddressesAndIsRemembered) {
    message->cc = {make_composer_address("c@x.com", "C")};
    show();
    ASSERT_TRUE(pane->expanded());
    EXPECT_EQ(pane->cc_recipients->field_token().object_value().size(), 1u);
    pane->expand_btn().set_active(false);
    settle();
    EXPECT_FALSE(pane->cc_recipients->view().get_visible());
    EXPECT_EQ(delegate->height, 68);
    EXPECT_EQ(mails(message->cc), (std::vector<std::string>{"C|c@x.com"}));
    EXPECT_EQ(platform::user_defaults::shared().integer("composer_expanded_key"), 0);
    // A collapsed row's new height waits until the pane expands.
    pane->recipient_height_changed(*pane->cc_recipients, 100, 70);
    // Still To and subject at 34 each; had the Cc row's 70 been counted, the sum would be 138.
    EXPECT_EQ(delegate->height, 68);
    pane->expand_btn().set_active(true);
    settle();
    EXPECT_EQ(platform::user_defaults::shared().integer("composer_expanded_key"), 1);
    double rows = 0;
    // The heights are optionals that may be unset, so each is asserted before it is read. Every
    // row must lie between 34 and 70, and their sum must equal what the delegate was told.
    for (auto h : {pane->to_h_constraint, pane->cc_h_constraint, pane->bcc_h_constraint,
                   pane->replyto_h_constraint, pane->subject_h_constraint}) {
        ASSERT_TRUE(h);
        EXPECT_GE(*h, 34);
        EXPECT_LE(*h, 70);
        rows += *h;
    }
    EXPECT_EQ(delegate->height, rows) << "every row counts again";
}

// Forty tokens need more lines than the row may show, so its height stops at 70 and the content
// runs on below the visible part.
TEST_F(HeaderTest, ManyTokensGrowTheRowToItsMaximum) {
    std::vector<VKOComposerAddress> many;
    for (int i = 0; i < 40; ++i) {
        many.push_back(make_composer_address("person" + std::to_string(i) + "@example.com", ""));
    }
    message->to = many;
    show();
    // An optional without a value never equals 70, so this waits correctly even before the row has
    // been measured.
    ASSERT_TRUE(run_until([&] { return pane->to_h_constraint == 70; }));
    EXPECT_GT(pane->to_recipients->content_height(), 70) << "the rest scrolls inside the row";
    // The To row at its maximum of 70 plus the subject at its minimum of 34 gives 104; the
    // collapsed rows add nothing.
    EXPECT_EQ(delegate->height, 70 + 34);
}

// Each row takes the height its own rule gives, from the first frame on, not
// the least height of a scrollbar (which changes with the scrollbar's state
// and moved the editor under the header after the window was drawn).
TEST_F(HeaderTest, EachRowIsAsHighAsItsRuleSaysAndScrollsOnlyPastItsMaximum) {
    const struct {
        const char* name;
        int addresses;
        bool scrolls;
    } cases[] = {{"one address", 1, false}, {"many addresses", 40, true}};
    // As the composer stacks it: over the editor, which takes what is left.
    window->unset_child();
    auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL);
    // The pane must not claim spare height; with only the box below it expanding, each row gets
    // its own height and the remainder goes to the box.
    pane->view().set_vexpand(false);
    column->append(pane->view());
    auto* page = Gtk::make_managed<Gtk::Box>();
    page->set_vexpand(true);
    column->append(*page);
    window->set_child(*column);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<VKOComposerAddress> to;
        for (int i = 0; i < c.addresses; ++i)
            to.push_back(make_composer_address("person" + std::to_string(i) + "@example.com", ""));
        // The same pane serves both cases: show() fills the rows again from the changed message
        // and presents a window that may already be open.
        message->to = to;
        message->subject = "Quarterly figures";
        show();
        // Compares the height GTK allocated with the height the pane asked for, for both rows in
        // the same moment, since either may settle a frame later than the other.
        ASSERT_TRUE(run_until([&] {
            return pane->to_recipients->view().get_height() == int(*pane->to_h_constraint) &&
                   pane->subject_recipients->view().get_height() ==
                       int(*pane->subject_h_constraint);
        })) << pane->to_recipients->view().get_height()
            << " for " << *pane->to_h_constraint << ", "
            << pane->subject_recipients->view().get_height() << " for "
            << *pane->subject_h_constraint;
        // One address fits in the row's height and forty do not, so content taller than the row
        // must match the case's scroll flag.
        EXPECT_EQ(pane->to_recipients->content_height() > *pane->to_h_constraint, c.scrolls);
    }
}

// The Cc/Bcc toggle as drawn: 20 × 12 at its place, clear of the first To
// token, and a click on it shows the Cc and Bcc rows.
TEST_F(HeaderTest, TheCcBccToggleIsDrawnSmallBesideTheFirstToken) {
    message->to = {make_composer_address("ann@example.com", "Ann Example")};
    show();
    auto& toggle = pane->expand_btn();
    // Gives a widget's rectangle in the pane's own coordinates, so the toggle and the token can be
    // compared although they have different parents.
    const auto bounds_of = [&](Gtk::Widget& w) {
        graphene_rect_t b{};
        EXPECT_TRUE(gtk_widget_compute_bounds(w.gobj(), pane->view().Gtk::Widget::gobj(), &b));
        return b;
    };
    // Bounds mean something only once the toggle is mapped and has a size.
    ASSERT_TRUE(run_until([&] { return toggle.get_mapped() && toggle.get_width() > 0; }));
    const auto t = bounds_of(toggle);
    EXPECT_EQ(t.origin.x, 20);
    EXPECT_EQ(t.origin.y, 12);
    EXPECT_EQ(t.size.width, 20);
    EXPECT_EQ(t.size.height, 12);
    const auto tokens = token_labels(pane->to_recipients->view());
    ASSERT_EQ(tokens.size(), 1u);
    const auto k = bounds_of(*tokens[0]);
    // The toggle spans x from 20 to 40, so the token may start at 40 at the earliest.
    EXPECT_GE(k.origin.x, t.origin.x + t.size.width) << "the toggle lies over the first token";
    EXPECT_FALSE(pane->cc_recipients->view().get_visible());
    hands().click_middle(toggle);
    EXPECT_TRUE(run_until([&] { return pane->cc_recipients->view().get_mapped(); }));
    EXPECT_TRUE(pane->expanded());
}

// Runs a pane of its own in a second window, once without and once with a To address. Focus is put
// on the subject first, so the test can tell a pane that moves it from one that leaves it alone.
TEST_F(HeaderTest, FocusGoesToTheToRowOnlyWithoutToRecipients) {
    for (bool with_to : {false, true}) {
        auto m = std::make_shared<VKOComposerProxyMessage>();
        if (with_to) m->to = {make_composer_address("t@x.com", "")};
        auto p = VKOComposerRecipientsViewController::create();
        p->composer_message = m;
        Gtk::Window other;
        other.set_child(p->view());
        p->fill_rows();
        auto& subject = p->subject_recipients->field_subject();
        other.set_focus(subject);
        other.present();
        ASSERT_TRUE(run_until([&] { return p->to_recipients->view().get_width() > 0; }));
        if (!with_to) {
            // The move to the To row comes some time after the window is presented, so it is
            // waited for and not read at once.
            EXPECT_TRUE(run_until([&] { return p->to_recipients->field_token().has_focus(); }));
        }
        // With a To address nothing is expected to happen, and this gives a wrong focus move the
        // time to show itself.
        settle();
        EXPECT_EQ(p->to_recipients->field_token().has_focus(), !with_to) << with_to;
        EXPECT_EQ(subject.has_focus(), with_to) << with_to;
        other.destroy();
        settle();
    }
}

// Matching ignores case and accents: "ZOE" finds both Zoe and Zoë, while Other stays out in spite
// of its rank of 50. The matches are ordered by rank, highest first, so Zoe High with 9 stands
// above Zoë Low with 1.
TEST_F(HeaderTest, DownThenReturnTakesTheBestRankedContact) {
    add_contact("low@example.com", "Zoë Low", 1);
    add_contact("high@example.com", "Zoe High", 9);
    add_contact("other@example.com", "Other", 50);
    show();
    auto& field = pane->to_recipients->field_token();
    field.grab_focus();
    field.get_buffer()->insert_interactive_at_cursor("ZOE");
    ASSERT_TRUE(run_until([&] {
        auto* s = pane->suggestion_window_controller.get();
        return s && s->is_visible() && s->count() == 2;
    }));
    auto& list = *pane->suggestion_window_controller;
    // Two rows of 20 plus 20 more for the list itself, 60 in all.
    EXPECT_EQ(list.preferred_height(), 2 * 20 + 20);
    EXPECT_EQ(*list.contact_at(0)->mail(), "high@example.com");
    EXPECT_EQ(*list.selected_contact()->mail(), "high@example.com") << "the best ranked";
    // The first row is selected from the start, so one Down moves to the second, and Return takes
    // Zoë Low and not the best ranked.
    hands().key(XK_Down);
    hands().key(XK_Return);
    ASSERT_TRUE(run_until([&] { return message->to.size() == 1; }));
    EXPECT_EQ(mails(message->to), (std::vector<std::string>{"Zoë Low|low@example.com"}));
    EXPECT_FALSE(pane->suggestion_window_controller);
    EXPECT_TRUE(field.has_focus());
    // A few letters and Return take the best ranked contact.
    field.get_buffer()->insert_interactive_at_cursor("zoe");
    // Taking a contact dropped the former controller, so the pointer is fetched afresh on each
    // pass and tested for null before use.
    ASSERT_TRUE(run_until([&] {
        auto* s = pane->suggestion_window_controller.get();
        return s && s->is_visible() && s->count() == 2;
    }));
    // Without a Down the selection is still on the first row, so Zoe High is taken and added after
    // the token already there.
    hands().key(XK_Return);
    ASSERT_TRUE(run_until([&] { return message->to.size() == 2; }));
    EXPECT_EQ(mails(message->to),
              (std::vector<std::string>{"Zoë Low|low@example.com", "Zoe High|high@example.com"}));
}

// The rows as the popover draws them: each mapped and laid out label of its
// list view, top to bottom, with the label itself for a click.
std::vector<Gtk::Label*> shown_rows(Gtk::Widget& root) {
    std::vector<Gtk::Label*> rows;
    // Held in a std::function because the lambda calls itself. The in_list flag turns true at a
    // list view and is passed down, so labels elsewhere in the window are left out.
    std::function<void(Gtk::Widget&, bool)> walk = [&](Gtk::Widget& w, bool in_list) {
        in_list = in_list || dynamic_cast<Gtk::ListView*>(&w);
        if (auto* label = dynamic_cast<Gtk::Label*>(&w);
            label && in_list && label->get_mapped() && label->get_width() > 0)
            rows.push_back(label);
        for (auto* c = w.get_first_child(); c; c = c->get_next_sibling()) walk(*c, in_list);
    };
    walk(root, false);
    // Sorted by vertical position within the root, since a list view reuses its row widgets and
    // their order as children need not be the order on screen.
    std::sort(rows.begin(), rows.end(), [&](Gtk::Label* a, Gtk::Label* b) {
        double ax = 0, ay = 0, bx = 0, by = 0;
        a->translate_coordinates(root, 0, 0, ax, ay);
        b->translate_coordinates(root, 0, 0, bx, by);
        return ay < by;
    });
    return rows;
}

// What the list knows, it draws: a row per match in rank order, and a click
// on a row takes that contact.
TEST_F(HeaderTest, TheListDrawsItsMatchesAndAClickOnARowTakesIt) {
    add_contact("low@example.com", "Zoë Low", 1);
    add_contact("high@example.com", "Zoe High", 9);
    show();
    auto& field = pane->to_recipients->field_token();
    // Creates the input and focuses the window before the list opens; a later change of the active
    // window could close the list, as deactivation does.
    hands();
    field.grab_focus();
    field.get_buffer()->insert_interactive_at_cursor("zoe");
    // Walks the widgets anew on each call, because the rows appear and change while the main loop
    // runs.
    auto texts = [&] {
        std::vector<std::string> out;
        for (auto* label : shown_rows(*window)) out.push_back(label->get_text());
        return out;
    };
    ASSERT_TRUE(run_until([&] { return texts().size() == 2; })) << texts().size() << " rows drawn";
    const auto drawn = texts();
    EXPECT_NE(drawn[0].find("Zoe High"), std::string::npos) << drawn[0];
    EXPECT_NE(drawn[1].find("Zoë Low"), std::string::npos) << drawn[1];
    // Index 1 is Zoë Low, not the row selected from the start, so the result shows that the click
    // chose the contact.
    hands().click_middle(*shown_rows(*window)[1]);
    ASSERT_TRUE(run_until([&] { return message->to.size() == 1; }));
    EXPECT_EQ(mails(message->to), (std::vector<std::string>{"Zoë Low|low@example.com"}));
    EXPECT_FALSE(pane->suggestion_window_controller);
    EXPECT_TRUE(field.has_focus());
}

// The list's window is as tall as its rows: each row is drawn 20 points
// high and every match up to the window's limit is in view, unscrolled.
TEST_F(HeaderTest, EveryMatchIsDrawnWholeInTheList) {
    for (int i = 0; i < 6; ++i)
        add_contact("kim" + std::to_string(i) + "@example.com", "Kim " + std::to_string(i), 10 - i);
    add_contact("kimball@example.com", "Kimball", 1);
    show();
    auto& field = pane->to_recipients->field_token();
    hands();
    field.grab_focus();
    // Seven, one and seven again: the list has to shrink and then grow back, so a height kept from
    // the smaller list would cut rows in the last round.
    for (const auto& [typed, matches] : {std::pair{"kim", 7u}, {"kim1", 1u}, {"kim", 7u}}) {
        SCOPED_TRACE(typed);
        field.get_buffer()->set_text("");
        field.get_buffer()->insert_interactive_at_cursor(typed);
        // The init-capture copies the value, because a lambda cannot capture a structured binding
        // directly before C++20. The wait asks for drawn rows as well as the count, since the list
        // knows its matches before the widgets exist.
        ASSERT_TRUE(run_until([&, matches = matches] {
            auto* s = pane->suggestion_window_controller.get();
            return s && s->is_visible() && s->count() == matches &&
                   shown_rows(*window).size() >= matches;
        }));
        settle();
        const auto rows = shown_rows(*window);
        // Climbs from the first label to the scrolled window around it, whose edges decide what is
        // in view. At least one row is drawn at this point, so front() is valid.
        Gtk::Widget* scroller = rows.front();
        while (scroller && !dynamic_cast<Gtk::ScrolledWindow*>(scroller))
            scroller = scroller->get_parent();
        ASSERT_TRUE(scroller);
        for (std::size_t i = 0; i < matches; ++i) {
            SCOPED_TRACE(rows[i]->get_text());
            // Measures the label's parent, the whole row, relative to the scrolled window. A top
            // edge at 0 or below it and a bottom edge within the height mean the row is visible
            // without scrolling.
            graphene_rect_t row{};
            ASSERT_TRUE(
                gtk_widget_compute_bounds(rows[i]->get_parent()->gobj(), scroller->gobj(), &row));
            EXPECT_EQ(row.size.height, VKOComposerSuggestionWindowController::row_height);
            EXPECT_GE(row.origin.y, 0);
            EXPECT_LE(row.origin.y + row.size.height, scroller->get_height())
                << "the row is cut by the list's edge";
        }
    }
}

// Among many matches the list answers at once with its best ranked rows and
// appends the rest when the background read brings them, keeping the row
// the keys moved to.
TEST_F(HeaderTest, ManyMatchesShowTheBestAtOnceAndTheRestFollows) {
    // Eight more than the first page holds, so the list cannot be complete until the later rows
    // are added.
    const int total = static_cast<int>(VKOComposerSuggestionWindowController::first_page_rows) + 8;
    // The rank rises with the number, so the last contact added is the best and row r shows number
    // total - 1 - r. Bob has a higher rank than all of them but does not match "ann".
    for (int i = 0; i < total; ++i)
        add_contact("ann" + std::to_string(i) + "@example.com", "Ann " + std::to_string(i), i);
    add_contact("bob@example.com", "Bob", 1000);
    show();
    auto& field = pane->to_recipients->field_token();
    field.grab_focus();
    field.get_buffer()->insert_interactive_at_cursor("ann");
    // Read straight after the insertion with no turn of the main loop, so the list must have been
    // opened and filled during that call.
    auto* list = pane->suggestion_window_controller.get();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->count(), VKOComposerSuggestionWindowController::first_page_rows)
        << "the first rows only, before the main loop runs again";
    EXPECT_EQ(*list->contact_at(0)->mail(), "ann" + std::to_string(total - 1) + "@example.com");
    // Moves from row 0 to row 1, which holds number total - 2; the same contact must still be
    // selected after the remaining rows arrive.
    list->select_next();
    ASSERT_TRUE(run_until([&] { return list->count() == static_cast<std::size_t>(total); }));
    for (int row = 0; row < total; ++row)
        EXPECT_EQ(*list->contact_at(static_cast<std::size_t>(row))->mail(),
                  "ann" + std::to_string(total - 1 - row) + "@example.com")
            << row;
    ASSERT_TRUE(list->selected_contact());
    EXPECT_EQ(*list->selected_contact()->mail(), "ann" + std::to_string(total - 2) + "@example.com")
        << "the appended rows keep the selection";
    // The height stops growing at the maximum, however many rows are added.
    EXPECT_EQ(list->preferred_height(), VKOComposerSuggestionWindowController::max_height);
}

TEST_F(HeaderTest, EscapeOutsideClickAndDeactivationCloseTheList) {
    add_contact("ann@example.com", "Ann", 1);
    show();
    auto& field = pane->to_recipients->field_token();
    // Clears the field before typing, so each part of the test starts from the same text and the
    // same single match.
    auto open = [&] {
        field.grab_focus();
        field.get_buffer()->set_text("");
        field.get_buffer()->insert_interactive_at_cursor("ann");
        return run_until([&] {
            auto* s = pane->suggestion_window_controller.get();
            return s && s->is_visible();
        });
    };
    ASSERT_TRUE(open());
    hands().key(XK_Escape);
    EXPECT_FALSE(pane->suggestion_window_controller);
    EXPECT_TRUE(field.has_focus());

    ASSERT_TRUE(open());
    // Clicks in the field first and in the subject after it, so the list is shown to react to
    // where the click lands and not to clicks as such.
    hands().click_middle(field);
    EXPECT_TRUE(pane->suggestion_window_controller) << "a click in the field keeps the list";
    hands().click_middle(pane->subject_recipients->field_subject());
    EXPECT_TRUE(run_until([&] { return !pane->suggestion_window_controller; }));

    ASSERT_TRUE(open());
    // Presenting a second window takes activation away from the first; how fast that happens is up
    // to the window system, hence the limit of three seconds.
    Gtk::Window other;
    other.present();
    ASSERT_TRUE(
        run_until([&] { return !pane->suggestion_window_controller; }, std::chrono::seconds(3)));
    other.destroy();
}

// A contact taken with Return while the list lies under the pointer, then
// a click into the body below, again and again: the list's rows never stay
// the pointer's target once the list is gone, or the window's next layout
// asks a surface that no longer exists for motion and the process ends.
TEST_F(HeaderTest, ReturnOverTheListThenAClickBelowLeavesNothingUnderThePointer) {
    add_contact("ann@example.com", "Ann", 1);
    add_contact("anna@example.com", "Anna", 2);
    // The pane moves into a column with a text view below it, which gives the pointer something to
    // click under the header.
    window->unset_child();
    Gtk::Box column(Gtk::Orientation::VERTICAL);
    Gtk::TextView body;
    body.set_vexpand(true);
    column.append(pane->view());
    column.append(body);
    window->set_child(column);
    show();
    auto& field = pane->to_recipients->field_token();
    auto& row = pane->to_recipients->view();
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        // The pointer rests just under the row, where the list drops down.
        hands().move_to(row, 60, row.get_height() + 15);
        field.grab_focus();
        field.get_buffer()->insert_interactive_at_cursor("ann");
        // Waits for drawn rows as well as a visible list, because the next step moves the pointer
        // onto the first of them.
        ASSERT_TRUE(run_until([&] {
            auto* s = pane->suggestion_window_controller.get();
            return s && s->is_visible() && !shown_rows(*window).empty();
        }));
        // The pointer moves over the list's rows, which become its target.
        hands().move_to(*shown_rows(*window).front(), 20, 5);
        hands().key(XK_Return);
        ASSERT_TRUE(run_until([&] { return message->to.size() == 1; }));
        // The click lands in the area below the header, and the body taking focus shows that the
        // window still handles pointer input after the list has closed.
        hands().click(body, 60, 15);
        ASSERT_TRUE(run_until([&] { return body.has_focus(); }));
        // Empties the field and the message for the next round; otherwise the wait for one
        // recipient would be met before Return had any effect.
        field.set_object_value({});
        message->to.clear();
        settle();
    }
}

// Typing on past the last match hides the list, but the controller stays and remains attached, so
// it is there if a later edit matches again. It offers no contact while hidden, so a commit takes
// the text as typed.
TEST_F(HeaderTest, NothingMatchingHidesTheListButKeepsIt) {
    add_contact("ann@example.com", "Ann", 1);
    show();
    auto& field = pane->to_recipients->field_token();
    field.grab_focus();
    field.get_buffer()->insert_interactive_at_cursor("ann");
    ASSERT_TRUE(run_until([&] {
        auto* s = pane->suggestion_window_controller.get();
        return s && s->is_visible();
    }));
    field.get_buffer()->insert_interactive_at_cursor("qqq");
    // The controller is used here without a null check, which relies on the pane keeping it when
    // nothing matches.
    ASSERT_TRUE(run_until([&] { return !pane->suggestion_window_controller->is_visible(); }));
    EXPECT_TRUE(pane->suggestion_window_controller->is_attached());
    EXPECT_EQ(pane->selected_suggestion_contact(), nullptr);
    // "annqqq" is no mail address, yet it becomes a recipient with an empty name, as other
    // unmatched text does.
    field.commit();
    settle();
    EXPECT_EQ(mails(message->to), (std::vector<std::string>{"|annqqq"}))
        << "Return without a suggestion commits the typed text";
}

}  // namespace
}  // namespace kova_test
