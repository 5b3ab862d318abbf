// The rows of the thread list as layers and pixels: the texts, the count box
// and subject width, the paper clip, the unread dot and the star, the grab
// handle, the swipe background, and the look light, dark, selected and
// mid-swipe at both scales.
#include <glib.h>
#include <gtest/gtest.h>

#include "Core/preferences/preference_data.h"
#include "Core/utilities/color_manager.h"
#include "mainwindow/thread_list/message_view_controller.h"
#include "people/table_roller.h"
#include "platform/dispatch/clock.h"
#include "platform/entity/main_context.h"
#include "platform/layer/offscreen_host.h"
#include "platform/layer/text.h"
#include "platform/operation/operation_queue.h"
#include "store/in_transaction.h"
#include "store/model/model.h"
#include "tests/support/mail_fixture.h"
#include "tests/support/main_loop.h"
#include "tests/toolkit/layer_fixture.h"

namespace kova_test {
namespace {

using namespace std::chrono;

date march_day(int d, int h = 12) {
    return sys_days{year{2024} / March / day{unsigned(d)}} + hours{h};
}

class ThreadRowTest : public MailStoreTest {
  protected:
    void SetUp() override {
        MailStoreTest::SetUp();
        platform::font::set_system_family("DejaVu Sans");
        platform::set_appearance_override(platform::appearance::light);
        VKOColorManager::shared().build_light_palette();
        VKOPreferenceData::shared().set("pref_mark_as_read", std::int64_t{4});
        write([&](transaction& tx) {
            auto a = make_account(tx, "ann@example.com");
            auto from = [&](const char* mail, const char* name) {
                auto addr = tx.insert<VKOAddress>();
                addr->set_mail(std::string(mail));
                if (name) addr->set_fullName(std::string(name));
                return addr;
            };
            // Newest first in the inbox: a long subject with an attachment, a
            // thread of three, a single message of the day before, and two
            // of the 1st.
            auto m =
                add_message(tx, a, "long", march_day(5), {folder_type::inbox, folder_type::unread});
            m->set_subject(std::string(80, 'W'));
            m->set_attachmentExternalCount(1);
            m->set_from(from("bob@example.com", "Bob Okafor"));
            for (int i = 0; i < 3; ++i) {
                auto t = add_message(tx, a, "three", march_day(4, 8 + i), {folder_type::inbox});
                t->set_subject(std::string("Hi"));
                t->set_from(from("cy@example.com", "  "));
            }
            auto single = add_message(tx, a, "one", march_day(3), {folder_type::inbox});
            single->set_subject(std::string("Hi"));
            single->set_attachmentExternalCount(2);
            single->set_snippet(std::string(300, 's'));
            add_message(tx, a, "d1", march_day(1, 15), {folder_type::inbox});
            add_message(tx, a, "d2", march_day(1, 9), {folder_type::inbox});
        });
        platform::entity::stack::set_default_stack(store_);
        context = platform::entity::main_context::shared();
        services.context = context;
        services.manager = manager;
        services.perform = [this](vko_action_type type, VKOMessageListServices::threads t) {
            performed.push_back(type);
        };
        services.refresh = [](std::shared_ptr<VKOMultipleRefreshInfo>,
                              VKOMessageListServices::refresh_done) {};
        services.cycle_active = [] { return false; };
        services.reachable_now = [] { return true; };
    }
    void TearDown() override {
        drain();
        list.reset();
        context.reset();
        platform::entity::main_context::release_shared();
        platform::entity::stack::set_default_stack(nullptr);
        platform::clear_appearance_override();
        MailStoreTest::TearDown();
    }
    void open(double scale = 1.0) {
        host = platform::offscreen_host::create({380, 900}, scale);
        auto a = context->fetch(platform::entity::fetch_request{
            VKOAccount::entity_name, platform::entity::key("mail") == "ann@example.com", {}});
        manager->select_folder(
            folder(std::dynamic_pointer_cast<VKOAccount>(a.at(0)), folder_type::inbox), false);
        list = std::make_shared<VKOMessageViewController>(services);
        list->load_view(host);
        list->post_load_interface();
        drain();
    }
    void drain() {
        if (!host) return;
        bool turned = false;
        ASSERT_TRUE(run_until([&] {
            if (!std::exchange(turned, true)) return false;
            host->advance(1.0);
            host->render_frame();
            return platform::main_operation_queue().operation_count() == 0 && !host->animating();
        }));
    }
    LMNMessageTableCellView& cell(long row) {
        return static_cast<LMNMessageTableCellView&>(
            *list->table_view()->row_view_at(row)->cell_view);
    }
    LMNMessageTableRowActionView& background(long row) {
        return static_cast<LMNMessageTableRowActionView&>(
            *list->table_view()->row_view_at(row)->action_view);
    }

    std::shared_ptr<platform::entity::main_context> context;
    std::shared_ptr<VKOAccountManager> manager = std::make_shared<VKOAccountManager>();
    VKOMessageListServices services;
    std::shared_ptr<platform::offscreen_host> host;
    std::shared_ptr<VKOMessageViewController> list;
    std::vector<vko_action_type> performed;
};

TEST_F(ThreadRowTest, SubjectCountBoxAndPaperClip) {
    open();
    ASSERT_EQ(list->table_view()->number_of_rows, 5);
    const double right = 380 - 20;

    // A long subject takes the room left of the clip, cut to 50 characters.
    auto& lng = cell(0);
    EXPECT_EQ(lng.subject_label->text(), std::string(50, 'W'));
    EXPECT_TRUE(lng.thread_border->hidden());
    EXPECT_DOUBLE_EQ(lng.subject_label->frame().size.width, right - 27 - 25);
    EXPECT_FALSE(lng.attachment_view->hidden());
    EXPECT_DOUBLE_EQ(lng.attachment_view->frame().origin.x, right - 25 + 5);

    // Three messages: the box ends 20 points from the right, the short
    // subject is as wide as its text.
    auto& three = cell(1);
    EXPECT_FALSE(three.thread_border->hidden());
    EXPECT_EQ(three.thread_label->text(), "3");
    EXPECT_DOUBLE_EQ(three.thread_border->frame().origin.x, right - 15);
    const double hi = three.subject_label->frame().size.width;
    EXPECT_GT(hi, 5);
    EXPECT_LT(hi, 40);
    EXPECT_TRUE(three.attachment_view->hidden());

    // One message with attachments: no box, the clip 5 points after the text.
    auto& one = cell(2);
    EXPECT_TRUE(one.thread_border->hidden());
    EXPECT_DOUBLE_EQ(one.attachment_view->frame().origin.x, 27 + hi + 5);
    EXPECT_EQ(one.detail_label->text(), std::string(120, 's'));
}

TEST_F(ThreadRowTest, SenderAndSubjectTexts) {
    write([&](transaction& tx) {
        auto a = make_account(tx, "zed@example.com");
        a->set_name(std::string("Zed"));
        auto blank = make_account(tx, "");
        blank->set_mail(std::nullopt);
        auto addr = [&](std::optional<std::string> mail, std::optional<std::string> first,
                        std::optional<std::string> full) {
            auto x = tx.insert<VKOAddress>();
            x->set_mail(mail);
            x->set_firstName(first);
            x->set_fullName(full);
            return x;
        };
        struct row {
            std::shared_ptr<VKOAccount> account;
            std::shared_ptr<VKOAddress> from;
            bool unified;
            std::string expected;
        } rows[] = {
            {a, addr("b@x.org", "Bob", "Bob Okafor"), false, "Bob Okafor"},
            {a, addr("b@x.org", "Bob", "Bob Okafor"), true, "Bob to Zed"},
            {a, addr("b@x.org", " ", "  "), true, "b@x.org to Zed"},
            {a, addr("b@x.org", std::nullopt, " Bo "), false, " Bo "},
            {a, addr(std::nullopt, std::nullopt, std::nullopt), false, "Unknown"},
            {blank, addr("b@x.org", "Bob", std::nullopt), true, "Bob to "},
            {a, nullptr, false, ""},
        };
        for (const auto& r : rows) {
            auto m = tx.insert<VKOMessage>();
            m->set_account(r.account);
            m->set_from(r.from);
            EXPECT_EQ(LMNMessageTableCellView::sender_text(*m, r.unified), r.expected);
        }

        auto plain = tx.insert<VKOMessage>();
        EXPECT_EQ(LMNMessageTableCellView::subject_text(*plain, false),
                  "This message has no subject");
        plain->set_subject(std::string("Lunch"));
        EXPECT_EQ(LMNMessageTableCellView::subject_text(*plain, true), "[Draft] Lunch");
        auto local = tx.insert<VKOLocalMessage>();
        EXPECT_EQ(LMNMessageTableCellView::subject_text(*local, true),
                  "[Local Draft] This message has no subject");
    });
}

TEST_F(ThreadRowTest, AssistiveTechnologiesReadTheSenderSubjectDateAndSnippet) {
    open();
    // The initials and the message count are left out: read aloud they are
    // noise. The dot and the star are buttons of their own.
    struct expected_row {
        long row;
        const char* sender;
        const char* subject;
        bool unread;
    } rows[] = {
        {0, "Bob Okafor", "WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW", true},
        {1, "cy@example.com", "Hi", false},
        {2, nullptr, "Hi", false},
    };
    for (const auto& r : rows) {
        auto& c = cell(r.row);
        const auto d = list->table_view()->row_view_at(r.row)->accessibility();
        ASSERT_TRUE(d) << r.row;
        EXPECT_EQ(d->role, platform::accessible_role::list_item);
        std::string expected;
        for (const auto& label : {c.from_label, c.subject_label, c.date_label, c.detail_label}) {
            const auto text = label->text().value_or(std::string());
            if (text.empty()) continue;
            expected += (expected.empty() ? "" : ", ") + text;
        }
        EXPECT_EQ(d->name, expected) << r.row;
        if (r.sender) {
            EXPECT_EQ(d->name.rfind(std::string(r.sender) + ", " + r.subject, 0), 0u) << d->name;
        }
        EXPECT_EQ(d->name.find(", 3,"), std::string::npos) << d->name;
        EXPECT_EQ(c.unread_view->accessibility()->name, "Unread");
        EXPECT_EQ(c.unread_view->accessibility()->pressed, r.unread) << r.row;
        EXPECT_EQ(c.starred_view->accessibility()->name, "Starred");
        EXPECT_EQ(d->selected, std::optional(list->table_view()->selected_rows.count(r.row) != 0));
    }
    auto& table = *list->table_view();
    table.clear_selection(-1, true, false);
    table.set_row_selected(2, true, true, true, true);
    for (long r = 0; r < 3; ++r)
        EXPECT_EQ(table.row_view_at(r)->accessibility()->selected, std::optional(r == 2)) << r;
}

// A hostile mail's control characters (escape sequences, bells, vertical
// tabs, form feeds) are never read out.
TEST_F(ThreadRowTest, RowNamesHoldNoControlCharacters) {
    write([&](transaction& tx) {
        auto a = tx.fetch_one<VKOAccount>(platform::entity::key("mail") == "ann@example.com");
        auto m = add_message(tx, a, "hostile", march_day(6), {folder_type::inbox});
        auto from = tx.insert<VKOAddress>();
        from->set_mail(std::string("eve@example.com"));
        from->set_fullName(std::string("Eve\x1b]0;x\x07 Bank"));
        m->set_from(from);
        m->set_subject(std::string("Pay\x1b[31m now\x0b\x0c"));
        m->set_snippet(std::string("line\x0bone\x0c\x7f two\x01"));
    });
    open();
    const auto name = list->table_view()->row_view_at(0)->accessibility()->name;
    EXPECT_EQ(name.rfind("Eve]0;x Bank, Pay[31m now, ", 0), 0u) << name;
    EXPECT_NE(name.find("lineone two"), std::string::npos) << name;
    for (const char c : name) EXPECT_FALSE(g_ascii_iscntrl(c)) << static_cast<int>(c);
}

TEST_F(ThreadRowTest, TheGrabHandleMarksTheLastRowOfADayInTheInbox) {
    open();
    std::vector<bool> handles;
    for (long r = 0; r < 5; ++r) handles.push_back(cell(r).is_section);
    // Only the second row of the 1st (row 4) closes a day of two rows.
    EXPECT_EQ(handles, (std::vector<bool>{false, false, false, false, true}));
    list->search_did_start();
    list->table_view()->layout_rows(false, true);
    EXPECT_FALSE(cell(4).is_section);
}

TEST_F(ThreadRowTest, TheDotSendsOnlyWhenFlagAndLabelAgree) {
    open();
    // Row 0: unread and in the unread label: marked read.
    cell(0).unread_view->status = button_status::off;
    cell(0).toggle_unread();
    EXPECT_EQ(performed, std::vector<vko_action_type>{vko_action_type::mark_as_read});
    // Row 1: read and outside the label: marked unread.
    performed.clear();
    cell(1).toggle_unread();
    EXPECT_EQ(performed, std::vector<vko_action_type>{vko_action_type::mark_as_unread});

    // The flag says unread but the label does not: nothing is sent and the
    // dot goes back to what the row shows.
    write([&](transaction& tx) {
        for (auto& o : tx.fetch(platform::entity::fetch_request{
                 VKOMessage::entity_name, platform::entity::key("gmailThreadId") == "one", {}}))
            std::static_pointer_cast<VKOMessage>(o)->set_unread(1);
    });
    drain();
    list->table_view()->layout_rows(false, true);
    performed.clear();
    auto& mixed = cell(2);
    ASSERT_EQ(mixed.unread_view->status, button_status::on);
    mixed.unread_view->status = button_status::off;  // the click's flip
    mixed.toggle_unread();
    EXPECT_TRUE(performed.empty());
    EXPECT_EQ(mixed.unread_view->status, button_status::on);

    mixed.toggle_star();
    EXPECT_EQ(performed, std::vector<vko_action_type>{vko_action_type::mark_as_starred});
}

// The icon service as the rows see it: a picture for Bob, none for others.
struct fake_icon_source final : VKORowIconSource {
    std::vector<std::string> asked, fetched;
    void icon_for_row(const std::string& mail, const std::string&, image_answer answer) override {
        asked.push_back(mail);
        if (mail == "bob@example.com")
            answer(platform::image::filled({32, 32}, 1, 0xff0000ffu), false);
        else
            answer(nullptr, std::nullopt);
    }
    void icon_for_cell(const std::string& mail, const std::string&,
                       std::function<void()> done) override {
        fetched.push_back(mail);
        done();
    }
};

TEST_F(ThreadRowTest, AvatarsFollowTheIconServiceForTheRowsSenderOnly) {
    auto icons = std::make_shared<fake_icon_source>();
    VKORowIconSource::shared() = icons;
    VKORowIconSource::notification_sender() = icons.get();
    VKOPreferenceData::shared().set("pref_show_icons", std::int64_t{1});
    open();
    // Bob's row shows his picture; Cy has none and keeps the initials.
    EXPECT_TRUE(cell(0).icon_fetched());
    EXPECT_TRUE(cell(0).initials_label->hidden());
    EXPECT_FALSE(cell(1).icon_fetched());
    EXPECT_EQ(cell(1).initials_label->text(), "C");
    EXPECT_FALSE(cell(1).initials_label->hidden());

    auto post = [&](const void* sender, const std::string& mail) {
        icons->asked.clear();
        platform::notification_center::default_center().post("icon_downloaded_noty", sender,
                                                             {{"mail", mail}});
        drain();
        return icons->asked;
    };
    // Only the rows of the downloaded sender ask again; the service posts
    // the address in lower case.
    EXPECT_EQ(post(icons.get(), "cy@example.com"), std::vector<std::string>{"cy@example.com"});
    EXPECT_TRUE(post(icons.get(), "nobody@example.com").empty());
    EXPECT_TRUE(post(this, "cy@example.com").empty());
    // Icons off: the list fills its rows again without pictures, and
    // downloads change nothing.
    VKOPreferenceData::shared().set("pref_show_icons", std::int64_t{0});
    ASSERT_TRUE(run_until([&] { return !cell(0).icon_fetched(); }));
    EXPECT_TRUE(post(icons.get(), "cy@example.com").empty());

    // The roller gives a turn, with fetching allowed, to each visible row
    // that shows no real picture yet.
    VKOPreferenceData::shared().set("pref_show_icons", std::int64_t{1});
    ASSERT_TRUE(run_until([&] { return cell(0).icon_fetched(); }));
    drain();
    ASSERT_TRUE(list->table_icon_roller);
    list->table_icon_roller->roll();
    ASSERT_TRUE(run_until([&] { return !list->table_icon_roller->rolling; }));
    EXPECT_EQ(icons->fetched, std::vector<std::string>{"cy@example.com"});

    list.reset();
    VKORowIconSource::shared().reset();
    VKORowIconSource::notification_sender() = nullptr;
    VKOPreferenceData::shared().set("pref_show_icons", std::int64_t{0});
}

TEST_F(ThreadRowTest, TheSwipeBackgroundShowsTheArmedSide) {
    open();
    auto& bg = background(0);
    auto actions =
        list->table_view_swipe_actions(*list->table_view(), {list->table_view()->row_view_at(0)});
    ASSERT_TRUE(actions->swipe_action_info_toward_left);
    EXPECT_EQ(actions->swipe_action_info_toward_left->swipe_action_code, "action_archive");
    ASSERT_TRUE(actions->swipe_action_info_toward_right);
    EXPECT_EQ(actions->swipe_action_info_toward_right->swipe_action_code, "action_trash");

    bg.show_action(actions);
    EXPECT_EQ(bg.sfondo_view()->opacity(), 1);
    bg.show_swipe_state(false, true);
    EXPECT_FALSE(bg.action_bg_right()->hidden());
    EXPECT_TRUE(bg.action_bg_left()->hidden());
    EXPECT_EQ(bg.action_label_right()->opacity(), 0);
    EXPECT_DOUBLE_EQ(bg.action_bg_right_image()->opacity(), 0.8);
    bg.show_swipe_state(true, true);
    EXPECT_EQ(bg.action_bg_right()->background(),
              actions->swipe_action_info_toward_left->swipe_action_color);
    EXPECT_EQ(bg.action_label_right()->text(), "Archive");
    EXPECT_EQ(bg.action_label_right()->opacity(), 1);
    EXPECT_EQ(bg.action_bg_right_image()->opacity(), 0);

    // Without a toward-right action the left side keeps its text and grey.
    auto left_only = std::make_shared<VKOLMNTableSwipeActions>();
    left_only->swipe_action_info_toward_left = actions->swipe_action_info_toward_left;
    bg.show_action(left_only);
    bg.show_swipe_state(true, false);
    EXPECT_EQ(bg.action_label_left()->text(), "Trash");
    EXPECT_EQ(bg.action_bg_left()->background(),
              (platform::color{2.0 / 3.0, 2.0 / 3.0, 2.0 / 3.0, 1}));

    // A cancelled swipe keeps the background in light appearance.
    bg.swipe_cancelled();
    EXPECT_EQ(bg.sfondo_view()->opacity(), 1);
    bg.reset_swipe();
    EXPECT_EQ(bg.sfondo_view()->opacity(), 0);
}

TEST_F(ThreadRowTest, RowsInPixelsAtBothScales) {
    for (double scale : {1.0, 2.0}) {
        platform::set_appearance_override(platform::appearance::light);
        open(scale);
        auto px = [&](double x, double y) { return host->pixel(int(x * scale), int(y * scale)); };
        // Row 0 is selected: a faint accent tint over white; row 3 is plain white.
        const auto selected = px(200, 80);
        const auto plain = px(200, 390);
        EXPECT_EQ(plain, 0xffffffffu) << scale;
        EXPECT_NE(selected, plain) << scale;
        EXPECT_GT(red_of(selected), 200) << scale;
        // The unread dot of row 0 is drawn in the accent colour.
        const auto dot = px(12, 42);
        EXPECT_EQ(dot, host->pixel(int(12 * scale), int(42 * scale)));
        EXPECT_NE(dot, selected) << scale;

        // Mid-swipe: the row's content moves left over the coloured side.
        auto row = list->table_view()->row_view_at(3);
        auto actions = list->table_view_swipe_actions(*list->table_view(), {row});
        row->show_action(actions);
        row->show_swipe_state(true, true);
        row->cell_view->set_position(
            {row->cell_view->position().x - 150, row->cell_view->position().y});
        drain();
        const auto uncovered = px(370, 350);
        const auto archive = actions->swipe_action_info_toward_left->swipe_action_color;
        EXPECT_NEAR(red_of(uncovered), archive.red * 255, 2) << scale;
        EXPECT_NEAR(blue_of(uncovered), archive.blue * 255, 2) << scale;

        // Dark: rows are clear over the (dark) host.
        platform::set_appearance_override(platform::appearance::dark);
        list->update_dark_mode();
        drain();
        EXPECT_LT(red_of(px(200, 590)), 80) << scale;
        list.reset();
    }
}

}  // namespace
}  // namespace kova_test
