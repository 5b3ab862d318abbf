// The sidebar on a store of its own: which accounts get a group and in
// which order, the open group and the selected row following the account
// manager, when the groups are rebuilt, the row menu, and the look of rows
// and headers in pixels.
#include <gtest/gtest.h>

#include <thread>

#include "Core/utilities/color_manager.h"
#include "google/account_services.h"
#include "google/sign_in_refusals.h"
#include "mainwindow/sidebar/folder_view_controller.h"
#include "platform/entity/main_context.h"
#include "platform/foundation/notification_center.h"
#include "platform/layer/offscreen_host.h"
#include "platform/layer/text.h"
#include "platform/operation/operation_queue.h"
#include "sync/refresh_info.h"
#include "tests/support/mail_fixture.h"
#include "tests/support/main_loop.h"
#include "tests/toolkit/layer_fixture.h"

namespace kova_test {
namespace {

// Counts the rebuilds of the groups.
class counting_sidebar : public VKOFolderViewController {
  public:
    using VKOFolderViewController::VKOFolderViewController;
    int reloads = 0;
    // The base class's own rebuilds come through here as well, so the count covers those caused by
    // loading, by the store and by notifications.
    void reload_accounts() override {
        ++reloads;
        VKOFolderViewController::reload_accounts();
    }
};

class SidebarTest : public MailStoreTest {
  protected:
    void SetUp() override {
        MailStoreTest::SetUp();
        // Font, appearance and palette are pinned before any view exists, because the pixel tests
        // compare exact shades.
        platform::font::set_system_family("DejaVu Sans");
        platform::set_appearance_override(platform::appearance::light);
        VKOColorManager::shared().build_light_palette();
        write([&](transaction& tx) {
            // Stored before "a" but with the higher order, so that headers sorted by insertion
            // would come out wrong.
            auto b = make_account(tx, "b@example.com");
            b->set_order(2);
            auto a = make_account(tx, "a@example.com");
            a->set_order(1);
            // The account that stands for all others: no mail address, the lowest order, and a
            // single visible folder.
            auto all = tx.insert<VKOAccount>();
            all->set_accountType(raw_value(account_type::all));
            all->set_accountState(raw_value(account_state::enabled));
            all->set_order(0);
            make_folder(tx, all, folder_type::inbox, "INBOX")->set_folder_visible(1);
            // This account and the alias below must not get a group: one is disabled, the other is
            // enabled but marked as an alias.
            auto off = make_account(tx, "off@example.com");
            off->set_accountState(raw_value(account_state::disabled));
            auto alias = tx.insert<VKOAccount>();
            alias->set_mail("alias@example.com");
            alias->set_alias(1);
            alias->set_accountState(raw_value(account_state::enabled));
            for (auto& account : {a, b}) {
                for (auto& f : account->folders()) {
                    // The unread folder is hidden in both accounts, so it must be missing from
                    // their rows.
                    const bool hidden = f->folderType() == raw_value(folder_type::unread);
                    f->set_folder_visible(hidden ? 0 : 1);
                }
            }
            // Three cases for the counter: 12 and 1 are shown, while 0 leaves it blank.
            folder(a, folder_type::inbox)->set_gmailThreadsTotal(12);
            folder(a, folder_type::sent)->set_gmailThreadsTotal(0);
            folder(a, folder_type::starred)->set_gmailThreadsTotal(1);
            make_folder(tx, a, folder_type::generic, "Work/Projects")->set_folder_visible(1);
        });
        platform::entity::stack::set_default_stack(store_);
        context = platform::entity::main_context::shared();
        services.context = context;
        services.manager = manager;
        // Records the request and reports success at once, so no sync runs.
        services.refresh = [this](std::shared_ptr<VKOMultipleRefreshInfo> info,
                                  VKOSidebarServices::refresh_done done) {
            refreshed.push_back(info);
            done(std::nullopt);
        };
        // At scale 1.0 a point is a pixel, so converted coordinates can be used directly to read
        // colours.
        host = platform::offscreen_host::create({300, 600}, 1.0);
    }
    void TearDown() override {
        // Lets pending work finish while the sidebar still exists. The sidebar then goes before
        // the context, and the context before the store.
        drain();
        sidebar.reset();
        context.reset();
        platform::entity::main_context::release_shared();
        platform::entity::stack::set_default_stack(nullptr);
        platform::clear_appearance_override();
        MailStoreTest::TearDown();
    }

    void open() {
        // Tests may call this again for a fresh sidebar, for example after they changed
        // `services`. The reload count starts at zero with each one.
        sidebar = std::make_shared<counting_sidebar>(services);
        sidebar->load_view(host);
        sidebar->post_load_interface();
        drain();
    }
    void drain() {
        bool turned = false;
        ASSERT_TRUE(run_until([&] {
            // The first check fails on purpose, so that the loop turns at least once and picks up
            // work posted just before. Later checks move time on by 0.1 seconds and draw, until
            // the operation queue is empty and no animation runs.
            if (!std::exchange(turned, true)) return false;
            host->advance(0.1);
            host->render_frame();
            return platform::main_operation_queue().operation_count() == 0 && !host->animating();
        }));
    }
    std::vector<std::string> headers() const {
        std::vector<std::string> out;
        for (const auto& g : sidebar->groups())
            out.push_back(g->header()->account_label()->text().value_or("<none>"));
        return out;
    }
    std::shared_ptr<LMNAccountFoldersWrapperController> group(const std::string& header) const {
        // Groups are found by the text they show, so an account with a refused sign-in is found
        // under its longer label only. An unknown text gives null.
        for (const auto& g : sidebar->groups())
            if (g->header()->account_label()->text() == header) return g;
        return nullptr;
    }
    bool expanded(const std::string& header) const {
        auto g = group(header);
        // A group that does not exist counts as closed, so a mistyped header makes an expected
        // "open" fail rather than crash.
        return g && g->wrapper_delegatex.lock()->expanded_accorddion;
    }
    std::shared_ptr<VKOAccount> account(const std::string& mail) {
        // Fetched from the shared main context that the sidebar uses as well, so the result can be
        // compared with the manager's selection by pointer.
        for (const auto& o : context->fetch(platform::entity::fetch_request{
                 VKOAccount::entity_name, platform::entity::key("mail") == mail, {}}))
            return std::dynamic_pointer_cast<VKOAccount>(o);
        return nullptr;
    }
    std::shared_ptr<VKOFolder> folder_of(const std::string& mail, folder_type type) {
        return folder(account(mail), type);
    }
    static std::vector<long> selection(LMNAccountFoldersWrapperController& g) {
        const auto& rows = g.table_view()->selected_rows;
        return {rows.begin(), rows.end()};
    }
    // The names and counters of a group's rows, in order.
    static std::vector<std::string> rows(LMNAccountFoldersWrapperController& g) {
        std::vector<std::string> out;
        for (long r = 0; r < long(g.monitor().count()); ++r) {
            auto layer = g.table_view()->row_view_at(r);
            // A row without a view ends the list early, and the comparison in the test then fails
            // on the missing rows.
            if (!layer) break;
            // The cast is unchecked and relies on the group's rows all being folder cells.
            auto& cell = static_cast<LMNFolderTableCellView&>(*layer);
            out.push_back(cell.folder_label->text().value_or("") + "|" +
                          cell.folder_counter->text().value_or(""));
        }
        return out;
    }

    std::shared_ptr<platform::entity::main_context> context;
    std::shared_ptr<VKOAccountManager> manager = std::make_shared<VKOAccountManager>();
    VKOSidebarServices services;
    std::vector<std::shared_ptr<VKOMultipleRefreshInfo>> refreshed;
    std::shared_ptr<platform::offscreen_host> host;
    std::shared_ptr<counting_sidebar> sidebar;
};

TEST_F(SidebarTest, EnabledAccountsInTheirOrderWithTheSelectedOneOpen) {
    // Selected before the sidebar exists, so this checks the state that loading picks up rather
    // than a change it is told about.
    manager->select_account(account("b@example.com"), false);
    open();
    EXPECT_EQ(headers(),
              (std::vector<std::string>{"All Accounts", "a@example.com", "b@example.com"}));
    EXPECT_TRUE(expanded("b@example.com"));
    EXPECT_FALSE(expanded("a@example.com"));
    // This group stands for several accounts and shows no picture.
    EXPECT_TRUE(group("All Accounts")->header()->account_image_view()->hidden());
    auto b = group("b@example.com");
    ASSERT_TRUE(b->folder_index(folder_of("b@example.com", folder_type::inbox)));
    // Selecting an account also selected its inbox, which is the first row.
    EXPECT_EQ(selection(*b), (std::vector<long>{0}));
    EXPECT_TRUE(selection(*group("a@example.com")).empty());
}

// Gmail refusing an account's sign-in shows on that account's header only;
// a click on it selects the account and offers the sign-in; a new sign-in
// takes the mark away.
TEST_F(SidebarTest, AnAccountWhoseSignInIsRefusedSaysSoOnItsHeader) {
    // Refusals are kept globally, so marks from another test are cleared first.
    VKOSignInRefusals::clear();
    std::vector<std::string> offered;
    VKOAccountServices::set_signed_out_presenter(
        [&](const std::string& mail, signed_out_reason) { offered.push_back(mail); });
    open();
    VKOSignInRefusals::refuse("A@example.com");
    drain();
    EXPECT_EQ(headers(), (std::vector<std::string>{"All Accounts", "Sign In Again: a@example.com",
                                                   "b@example.com"}));
    EXPECT_EQ(offered, std::vector<std::string>{"a@example.com"}) << "told once, at the refusal";
    // Clicking an account without a refusal offers nothing. The second entry expected below
    // therefore comes from the click on "a".
    group("b@example.com")->header()->click_block(*group("b@example.com")->header());
    group("Sign In Again: a@example.com")
        ->header()
        ->click_block(*group("Sign In Again: a@example.com")->header());
    drain();
    EXPECT_EQ(offered, (std::vector<std::string>{"a@example.com", "a@example.com"}));
    EXPECT_EQ(manager->my_selected_account(), account("a@example.com"));

    // The label goes back to the plain address without a new load of the sidebar.
    VKOSignInRefusals::signed_in("a@example.com");
    drain();
    EXPECT_EQ(headers(),
              (std::vector<std::string>{"All Accounts", "a@example.com", "b@example.com"}));
    VKOAccountServices::set_signed_out_presenter({});
}

TEST_F(SidebarTest, FoldersByTypeThenPathWithTheirCounters) {
    manager->select_account(account("a@example.com"), false);
    open();
    // The typed folders come first in a fixed order, then the user's own by path, so "Work" stands
    // before "Work/Projects". Sent has a total of 0 and shows a blank counter.
    EXPECT_EQ(
        rows(*group("a@example.com")),
        (std::vector<std::string>{"Inbox|12", "Starred|1", "Sent|", "Draft|", "Spam|", "Trash|",
                                  "Important|", "All Mail|", "Work|", "Work/Projects|"}));
}

TEST_F(SidebarTest, NoSelectedAccountOpensTheFirstGroup) {
    open();
    // "All Accounts" has the lowest order and is therefore first.
    EXPECT_TRUE(expanded("All Accounts"));
}

TEST_F(SidebarTest, TheSelectionIsMirroredAndClearedInOtherGroups) {
    manager->select_account(account("a@example.com"), false);
    open();
    auto a = group("a@example.com");
    auto b = group("b@example.com");
    // Chosen elsewhere (a label link, the go-to command): the other group opens.
    manager->select_folder(folder_of("b@example.com", folder_type::sent), false);
    drain();
    EXPECT_TRUE(expanded("b@example.com"));
    // Rows count from 0: Inbox, Starred, Sent, Draft, Spam, Trash. Sent is 2, and Trash, chosen
    // next, is 5.
    EXPECT_EQ(selection(*b), (std::vector<long>{2}));
    EXPECT_TRUE(selection(*a).empty());
    // Another folder of the open group: the old row is cleared first.
    manager->select_folder(folder_of("b@example.com", folder_type::trash), false);
    drain();
    EXPECT_EQ(selection(*b), (std::vector<long>{5}));

    // A click on a row selects through the manager.
    platform::event press;
    press.type = platform::event_type::mouse_down;
    press.button = 1;
    press.click_count = 1;
    const LMNEvent click{host.get(), press};
    // No direction, since this is a click and not a move by arrow key. The manager is updated
    // within the call, so no drain is needed before the checks.
    b->table_view()->select_row_with_event(0, &click, LMNTableView::direction::none);
    EXPECT_EQ(manager->my_selected_folder(), folder_of("b@example.com", folder_type::inbox));
    EXPECT_EQ(selection(*b), (std::vector<long>{0}));

    // A click on a header selects that account (and its inbox).
    auto& header = *a->header();
    // Pressing needs no platform event, but the release does, since it carries the location.
    header.mouse_down(LMNEvent{host.get(), std::nullopt});
    platform::event up;
    up.type = platform::event_type::mouse_up;
    // A point 5 in from the header's corner, converted to host coordinates, so that the release
    // falls inside the header and counts as a click.
    up.location = header.convert_to({5, 5}, nullptr);
    header.mouse_up(LMNEvent{host.get(), up});
    drain();
    EXPECT_EQ(manager->my_selected_account(), account("a@example.com"));
    EXPECT_TRUE(expanded("a@example.com"));
    EXPECT_EQ(selection(*a), (std::vector<long>{0}));
    // Selecting in one group has to clear the other, or two rows would look selected at once.
    EXPECT_TRUE(selection(*b).empty());
}

TEST_F(SidebarTest, RebuiltOncePerInsertOrDeleteBatchAndPerOrdigno) {
    open();
    // Loading accounts for the first rebuild; the numbers below count on from there.
    ASSERT_EQ(sidebar->reloads, 1);
    // Two accounts in one write, so a sidebar that rebuilt per account would reach 3. The check
    // after the later drain would catch that.
    write([&](transaction& tx) {
        make_account(tx, "c@example.com")->set_order(5);
        make_account(tx, "d@example.com")->set_order(6);
    });
    EXPECT_TRUE(run_until([&] { return sidebar->reloads == 2; }));
    EXPECT_EQ(headers().size(), 5u);

    // Reordering alone leaves the groups until the next reload.
    write([&](transaction& tx) {
        // An order of -1 belongs before the 0 of "All Accounts", so the first header shows whether
        // the new order has been applied.
        tx.fetch_one<VKOAccount>(platform::entity::key("mail") == "d@example.com")->set_order(-1);
    });
    drain();
    EXPECT_EQ(sidebar->reloads, 2);
    EXPECT_EQ(headers().front(), "All Accounts");

    // Posted from another thread, the notification leads to a rebuild that arrives later on the
    // main loop, hence the wait.
    std::thread poster(
        [] { platform::notification_center::default_center().post("pref_ordigno"); });
    poster.join();
    EXPECT_TRUE(run_until([&] { return sidebar->reloads == 3; }));
    EXPECT_EQ(headers().front(), "d@example.com");
    platform::notification_center::default_center().post("pref_ordigno");
    // Posted from the main thread, it rebuilds within the call, so the count is checked without
    // waiting.
    EXPECT_EQ(sidebar->reloads, 4);

    write([&](transaction& tx) {
        // Disabling takes the account out of the set shown, so it counts like a deletion: one
        // rebuild, and four groups left of five.
        tx.fetch_one<VKOAccount>(platform::entity::key("mail") == "c@example.com")
            ->set_accountState(raw_value(account_state::disabled));
    });
    EXPECT_TRUE(run_until([&] { return sidebar->reloads == 5; }));
    EXPECT_EQ(headers().size(), 4u);
    // The wait above stops as soon as the count reaches 5; this gives a surplus rebuild time to
    // show itself.
    drain();
    EXPECT_EQ(sidebar->reloads, 5);
}

TEST_F(SidebarTest, TheRowMenuResyncsAndOffersTheTestOnlyWhenAsked) {
    open();
    auto all = group("All Accounts");
    ASSERT_EQ(all->monitor().count(), 1);
    // The row exists, so there is a menu, but for this account it has no items. Rows that do not
    // exist, further down, give no menu at all.
    auto empty = all->debug_menu(0);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->items.empty());

    auto a = group("a@example.com");
    EXPECT_FALSE(a->debug_menu(-1));
    // The count itself is the first index past the end.
    EXPECT_FALSE(a->debug_menu(long(a->monitor().count())));
    // Row 1 is Starred, which the recorded refresh must name.
    auto menu = a->debug_menu(1);
    ASSERT_TRUE(menu);
    ASSERT_EQ(menu->items.size(), 1u);
    EXPECT_EQ(menu->items[0].title, "Resync Folder");
    menu->items[0].callback(menu->items[0]);
    ASSERT_EQ(refreshed.size(), 1u);
    EXPECT_EQ(refreshed[0]->folder, folder_of("a@example.com", folder_type::starred));
    // A full resync of that one folder: no further page, no search and no folder type.
    EXPECT_TRUE(refreshed[0]->resync);
    EXPECT_FALSE(refreshed[0]->load_more);
    EXPECT_FALSE(refreshed[0]->search_info);
    EXPECT_FALSE(refreshed[0]->folder_type);

    services.extended_test = true;
    // Opened again so that a sidebar built with the changed setting is the one asked.
    open();
    auto with_test = group("a@example.com")->debug_menu(0);
    ASSERT_EQ(with_test->items.size(), 2u);
    EXPECT_EQ(with_test->items[1].title, "Test Folder");
}

TEST_F(SidebarTest, SelectedRowsAndAHoveredHeaderInPixels) {
    manager->select_account(account("a@example.com"), false);
    open();
    auto a = group("a@example.com");
    // The icon sits 18 points from the left, centred in the 24-point row.
    auto icon_pixel = [&](long row) {
        // x = 28 lies 10 points into the icon that starts at 18, and y = 12 is the middle of the
        // row.
        const auto at = a->table_view()->row_view_at(row)->convert_to({28, 12}, nullptr);
        return host->pixel(int(at.x), int(at.y));
    };
    // Row 0 is the inbox, selected along with its account; row 1 serves as the unselected
    // comparison.
    const auto selected = icon_pixel(0);
    const auto plain = icon_pixel(1);
    EXPECT_NEAR(red_of(selected), 64, 2) << std::hex << selected;
    EXPECT_NEAR(red_of(plain), 128, 2) << std::hex << plain;
    auto& cell = static_cast<LMNFolderTableCellView&>(*a->table_view()->row_view_at(0));
    // Selection also shows in the weight of the label, not in the icon's colour alone.
    EXPECT_EQ(cell.folder_label->text_layer->font()->weight, 500);

    auto& header = *a->header();
    // Near the corner, to read the header's background rather than its picture or text.
    const auto corner = header.convert_to({4, 4}, nullptr);
    const auto before = host->pixel(int(corner.x), int(corner.y));
    header.set_hovering(true);
    drain();
    const auto hovered = host->pixel(int(corner.x), int(corner.y));
    EXPECT_EQ(red_of(before), 250);
    // Hovering darkens the background a little: from 250 to somewhere between 230 and 245.
    EXPECT_LT(red_of(hovered), 245);
    EXPECT_GT(red_of(hovered), 230);
    header.set_hovering(false);
    drain();
    // The exact earlier pixel must come back, so no trace of the hover may stay behind.
    EXPECT_EQ(host->pixel(int(corner.x), int(corner.y)), before);
}

TEST_F(SidebarTest, TheHeaderAvatarHasAFaintRing) {
    manager->select_account(account("a@example.com"), false);
    open();
    // A white picture shows the ring against its own light pixels.
    auto image = group("a@example.com")->header()->account_image_view();
    // The picture is 24 points wide like the view, so the ring lies over white at both edges.
    image->set_contents(platform::image::filled({24, 24}, 1.0, 0xffffffff));
    image->set_hidden(false);
    drain();
    auto pixel = [&](double x) {
        // Read at half height, where the left and right edges of a round picture reach furthest
        // out.
        const auto at = image->convert_to({x, 12}, nullptr);
        return red_of(host->pixel(int(at.x), int(at.y)));
    };
    EXPECT_EQ(pixel(12.5), 255);             // the picture itself
    // White under black at 0.2 gives 255 * 0.8 = 204; the tolerance of 8 allows for smoothing at
    // the edge.
    EXPECT_NEAR(pixel(0.5), 255 * 0.8, 8);   // black at 0.2 over white, on the left
    EXPECT_NEAR(pixel(23.5), 255 * 0.8, 8);  // and on the right
}

TEST_F(SidebarTest, TheBackgroundFollowsTheAppearance) {
    open();
    // In the light appearance the sidebar paints its own background; after the switch to dark it
    // has none.
    EXPECT_TRUE(sidebar->my_host_layer->background());
    // The headers read the palette again at the switch, not only at the
    // next reload.
    auto& palette = VKOColorManager::shared();
    // The palette is shared by the whole process, so the old colour is put back at the end.
    const auto saved = palette.subjectUnselected;
    // An unlikely colour: headers that kept what they read when they were built could not match
    // it.
    palette.subjectUnselected = {0.1, 0.2, 0.3, 1.0};
    platform::set_appearance_override(platform::appearance::dark);
    // Called directly, and no reload follows before the check, so the new label colour can only
    // come from this call.
    sidebar->update_dark_mode();
    EXPECT_FALSE(sidebar->my_host_layer->background());
    for (const auto& g : sidebar->groups())
        EXPECT_EQ(g->header()->account_label()->text_layer->foreground(),
                  (platform::color{0.1, 0.2, 0.3, 1.0}));
    palette.subjectUnselected = saved;
}

}  // namespace
}  // namespace kova_test
