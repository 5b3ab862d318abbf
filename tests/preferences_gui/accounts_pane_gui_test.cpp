// The Accounts pane on a display: the picture and address columns over the
// screen's selection, a drag that carries only the pane's own type, the gap a
// pointer points at with the line drawn there, and a real drag of a row with
// the pointer that stores the new order.
#include <gtest/gtest.h>

#include <gtkmm.h>
#include <gtkmm/init.h>

#include <nlohmann/json.hpp>

#include <set>

#include "Core/preferences/preference_data.h"
#include "google/gmail_utility.h"
#include "mainwindow/presenters/gtk_presenter_backend.h"
#include "mainwindow/presenters/presenter_utility.h"
#include "people/image_manager.h"
#include "platform/entity/main_context.h"
#include "preferences/ui/accounts_pane.h"
#include "preferences/ui/preference_window.h"
#include "tests/preferences_gui/visible_alerts.h"
#include "tests/support/display_input.h"
#include "tests/support/fresh_folder.h"
#include "tests/support/mail_fixture.h"
#include "tests/support/main_loop.h"

namespace {

using kova_test::run_until;
using kova_test::transaction;

// A small opaque PNG, as an account picture is stored.
std::string png_picture() {
    // Four bytes a pixel make 256 bytes in all and 32 for each row, which is the stride passed
    // last.
    std::vector<guint8> pixels(8 * 8 * 4, 0xc0);
    auto texture =
        Gdk::MemoryTexture::create(8, 8, Gdk::MemoryTexture::Format::R8G8B8A8,
                                   Glib::Bytes::create(pixels.data(), pixels.size()), 8 * 4);
    auto bytes = texture->save_to_png_bytes();
    gsize size = 0;
    const auto* data = static_cast<const char*>(bytes->get_data(size));
    // The length is passed along because PNG data contains zero bytes, at which a plain C string
    // would end.
    return std::string(data, size);
}

// Walks the widget tree depth first and gathers the widgets of one type. The column view offers no
// access to its cells, so the tree is the only way to them; the order found is that of the tree,
// not of the rows.
template <class Cell>
void collect(Gtk::Widget& widget, std::vector<Cell*>& out) {
    if (auto* cell = dynamic_cast<Cell*>(&widget)) out.push_back(cell);
    for (auto* child = widget.get_first_child(); child; child = child->get_next_sibling())
        collect(*child, out);
}

// The shown cells of one column, by row.
template <class Cell>
std::map<long, Cell*> cells_by_row(Gtk::Widget& table) {
    std::vector<Cell*> all;
    collect(table, all);
    // List views keep cell widgets for reuse, so a cell with a negative row is left out as one
    // that shows nothing.
    std::map<long, Cell*> out;
    for (auto* cell : all)
        if (cell->row >= 0) out[cell->row] = cell;
    return out;
}

graphene_rect_t bounds_in(Gtk::Widget& widget, Gtk::Widget& target) {
    // The rectangle is in the target's coordinates, which needs both widgets in the same window.
    // If GTK cannot compute it, the test is marked failed but goes on with the zeros set here.
    graphene_rect_t r{};
    EXPECT_TRUE(gtk_widget_compute_bounds(widget.gobj(), target.gobj(), &r));
    return r;
}

// Shows the real pane in a window, over three accounts, user0 to user2, with orders 0 to 2. The
// entity stack, image cache, services and preferences are shared by the whole process, so SetUp
// fills them before the pane is made. TearDown resets the first three, and the preferences are
// loaded from a new folder each time.
class AccountsPaneTest : public kova_test::MailStoreTest {
  protected:
    static void SetUpTestSuite() {
        // Once for the process is enough. The second call registers gtkmm's wrapper types, which
        // Gtk::Application would otherwise do; without it gtkmm cannot wrap GTK's objects.
        gtk_init();
        Gtk::init_gtkmm_internals();
    }
    void SetUp() override {
        MailStoreTest::SetUp();
        VKOPreferenceData::shared().load(
            kova_test::fresh_folder("accounts_pane_prefs_" + std::to_string(++n_)));
        const auto picture = png_picture();
        write([&](transaction& tx) {
            for (int i = 0; i < 3; ++i) {
                auto a = make_account(tx, "user" + std::to_string(i) + "@example.com");
                a->set_order(static_cast<std::int16_t>(i));
                a->set_alias(0);
                // This is the identity a dragged row carries in its payload, so it has to differ
                // between accounts.
                a->set_zguid("zguid-" + std::to_string(i));
                // Only the middle account has a picture, so a test can tell a cell without one
                // from a cell showing another row's.
                if (i == 1)
                    a->set_imageData(platform::entity::blob(picture.begin(), picture.end()));
            }
        });
        platform::entity::stack::set_default_stack(store_);
        VKOResizedImageCache::set_shared(std::make_shared<VKOImageManager>());
        // The pane's constructor takes no arguments, so everything it works on has to be in the
        // shared objects by now.
        VKOPreferenceServices::shared().context = platform::entity::main_context::create(store_);
        pane_ = std::make_shared<VKOPrefAccountViewController>();
        window_ = new Gtk::Window();
        window_->set_default_size(500, 400);
        window_->set_child(pane_->view());
        window_->present();
        // Showing a window only starts its layout. The tests measure cells and point at them, so
        // SetUp waits until all three rows have cells and the table has a height.
        ASSERT_TRUE(run_until([&] {
            return cells_by_row<VKOAccountsTableCellView>(pane_->column_view()).size() == 3 &&
                   pane_->column_view().get_height() > 0;
        }));
    }
    void TearDown() override {
        // A reorder may still be running on this queue, and it has to end while the store and the
        // pane exist.
        pane_->model.pref_acc_queue.wait_until_all_operations_finished();
        window_->destroy();
        pane_.reset();
        // Replacing the whole object also drops the callbacks that tests put in it, which refer to
        // local variables of test bodies that have ended.
        VKOPreferenceServices::shared() = VKOPreferenceServices();
        VKOResizedImageCache::set_shared(nullptr);
        platform::entity::stack::set_default_stack(nullptr);
        MailStoreTest::TearDown();
    }

    // Asks the store and not the table, sorted by the order field, so a test sees the sequence
    // that was saved and not the one on show.
    std::vector<std::string> stored_order() {
        std::vector<std::string> out;
        write([&](transaction& tx) {
            for (auto& a : tx.fetch<VKOAccount>({}, {{"order", true}})) out.push_back(*a->mail());
        });
        return out;
    }
    static std::vector<std::string> named(std::initializer_list<int> users) {
        std::vector<std::string> out;
        for (int u : users) out.push_back("user" + std::to_string(u) + "@example.com");
        return out;
    }
    Glib::RefPtr<Gtk::SingleSelection> selection() {
        return std::dynamic_pointer_cast<Gtk::SingleSelection>(pane_->column_view().get_model());
    }
    // The cell of the address column showing that row.
    VKOAccountsTableCellView& address_cell(long row) {
        auto cells = cells_by_row<VKOAccountsTableCellView>(pane_->column_view());
        // EXPECT does not stop on failure; at() then throws, so a missing row never becomes a
        // reference to nothing.
        EXPECT_TRUE(cells.contains(row));
        return *cells.at(row);
    }

    std::shared_ptr<VKOPrefAccountViewController> pane_;
    Gtk::Window* window_ = nullptr;
    static inline int n_ = 0;
};

TEST_F(AccountsPaneTest, APictureAndAnAccountColumnShowTheRowsAndFollowTheSelection) {
    auto& table = pane_->column_view();
    auto columns = table.get_columns();
    ASSERT_EQ(columns->get_n_items(), 2u);
    auto image = std::dynamic_pointer_cast<Gtk::ColumnViewColumn>(columns->get_object(0));
    auto account = std::dynamic_pointer_cast<Gtk::ColumnViewColumn>(columns->get_object(1));
    EXPECT_EQ(image->get_title(), "");
    EXPECT_EQ(image->get_fixed_width(), 52);
    EXPECT_FALSE(image->get_resizable());
    EXPECT_EQ(account->get_title(), "Account");
    EXPECT_TRUE(account->get_expand());
    EXPECT_FALSE(account->get_resizable());
    EXPECT_FALSE(table.get_reorderable());

    for (long row = 0; row < 3; ++row)
        EXPECT_EQ(address_cell(row).name_field.get_text().raw(), named({int(row)})[0]);
    auto pictures = cells_by_row<VKOAccountsImageTableCellView>(table);
    ASSERT_EQ(pictures.size(), 3u);
    EXPECT_FALSE(pictures.at(0)->name_icon.get_paintable()) << "no stored picture, no image";
    EXPECT_TRUE(pictures.at(1)->name_icon.get_paintable());
    EXPECT_FALSE(pictures.at(2)->name_icon.get_paintable());

    // No row is selected at first, so there is nothing the two buttons could act on.
    EXPECT_FALSE(pane_->btn_del.get_sensitive());
    EXPECT_FALSE(pane_->btn_edit.get_sensitive());
    selection()->set_selected(2);
    EXPECT_TRUE(pane_->btn_del.get_sensitive());
    EXPECT_TRUE(pane_->btn_edit.get_sensitive());
    auto selected = std::dynamic_pointer_cast<VKOAccount>(pane_->selected_item());
    ASSERT_TRUE(selected);
    EXPECT_EQ(selected->mail(), "user2@example.com");
    // This is GTK's value for no selection. It takes effect only while the selection's autoselect
    // is off, as GTK would otherwise pick a row again.
    selection()->set_selected(GTK_INVALID_LIST_POSITION);
    EXPECT_FALSE(pane_->btn_del.get_sensitive());
    EXPECT_FALSE(pane_->btn_edit.get_sensitive());
}

// An account with messages still being written is not removed: the
// question names them, and its answer brings them forward to be closed.
// Without such messages the removal asks as before.
TEST_F(AccountsPaneTest, RemovingAnAccountWithOpenMessagesNamesThemAndKeepsTheAccount) {
    int brought_forward = 0;
    // Only user0 has open messages, two of them. For the other accounts the list is empty, which
    // leads to the ordinary removal question.
    VKOPreferenceServices::shared().open_messages =
        [&](const std::shared_ptr<VKOAccount>& account) {
            std::vector<VKOPreferenceServices::open_message> open;
            if (account->mail() == "user0@example.com")
                for (const char* title : {"Plans", "New Message"})
                    open.push_back({title, [&] { ++brought_forward; }});
            return open;
        };
    const struct {
        long row;
        const char* message;
        const char* text;
    } cases[] = {
        {0, "Messages are being written from user0@example.com",
         "Close them before removing the account: \u201cPlans\u201d, \u201cNew Message\u201d."},
        {2, "Remove the account user2@example.com?",
         "All of its mail stored on this computer is deleted. The mail stays in Gmail."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        selection()->set_selected(static_cast<guint>(c.row));
        pane_->remove_account();
        // The alert appears through the main loop. Waiting for exactly one, and below for none,
        // keeps the first case's alert from being read in the second.
        ASSERT_TRUE(run_until([] { return kova_test::visible_alerts().size() == 1; }));
        auto* alert = kova_test::visible_alerts().front();
        EXPECT_EQ(alert->property_text().get_value().raw(), c.message);
        EXPECT_EQ(alert->property_secondary_text().get_value().raw(), c.text);
        // The same response ends both questions. In the first case it runs the callback of each
        // open message, which makes the 2 counted below; in the second it has to leave the account
        // in place.
        alert->response(0);
        ASSERT_TRUE(run_until([] { return kova_test::visible_alerts().empty(); }));
    }
    EXPECT_EQ(brought_forward, 2);
    EXPECT_EQ(stored_order(), named({0, 1, 2})) << "no account was removed";
}

// "+" starts a sign-in; the user may cancel it (the wait window's Cancel,
// Ctrl+W on it) or Google may refuse it. A cancel is told nowhere; a refusal
// in words, never by a type name nor in Google's own text.
TEST_F(AccountsPaneTest, ACancelledSignInIsNotToldAndARefusedOneIsToldInWords) {
    VKOPresenterUtility::set_backend(std::make_shared<VKOGtkPresenterBackend>(nullptr));
    VKOError refused("none", 0);
    // sign_in_error hands back an exception pointer, so the error inside can be reached only by
    // throwing it. Anything but a VKOError passes this catch and fails the test.
    try {
        std::rethrow_exception(VKOGmailUtility::sign_in_error(platform::oauth_error(
            platform::oauth_error_code::token_error,
            "the token endpoint refused the grant: Malformed auth code.", "invalid_grant")));
    } catch (const VKOError& e) {
        refused = e;
    }
    // The refusal has to come last, because the wait below takes its alert as the sign that both
    // cancels have been dealt with.
    const std::vector<VKOError> endings = {VKOError(gmail_error::user_canceled),
                                           VKOError(login_error::cancel), refused};
    std::size_t started = 0;
    // Ends each sign-in at once with the next error in the list. A click too many would make at()
    // throw.
    VKOPreferenceServices::shared().add_account = [&](VKOPreferenceServices::completion done) {
        done(endings.at(started++));
    };
    kova_test::display_input input(*window_);
    ASSERT_TRUE(run_until([&] { return input.ready() && pane_->btn_add.get_width() > 0; }));
    ASSERT_TRUE(input.focus());
    for (std::size_t click = 1; click <= endings.size(); ++click) {
        input.click_middle(pane_->btn_add);
        // Each click is waited for before the next one is sent, so the endings are handed out one
        // by one in the list's order.
        ASSERT_TRUE(run_until([&] { return started == click; })) << "click " << click;
    }
    // The alerts come in the order of the sign-ins: once the refusal's is
    // there, a cancel's would be too.
    const auto text_of = [](Gtk::MessageDialog* alert) {
        // Both texts of the alert are joined, so a foreign word is found whether it stands in the
        // headline or in the explanation.
        return alert->property_text().get_value().raw() + "\n" +
               alert->property_secondary_text().get_value().raw();
    };
    ASSERT_TRUE(run_until([&] {
        auto alerts = kova_test::visible_alerts();
        return std::any_of(alerts.begin(), alerts.end(), [&](Gtk::MessageDialog* alert) {
            return text_of(alert).find("Google did not accept the sign-in") != std::string::npos;
        });
    }));
    const auto alerts = kova_test::visible_alerts();
    ASSERT_EQ(alerts.size(), 1u) << text_of(alerts.front());
    const auto text = text_of(alerts.front());
    // Type names and a word from the token endpoint's reply, none of which may reach the user.
    for (const char* foreign : {"oauth_error", "Malformed", "gmail_error", "login_error"})
        EXPECT_EQ(text.find(foreign), std::string::npos) << text;
    alerts.front()->response(0);
    ASSERT_TRUE(run_until([] { return kova_test::visible_alerts().empty(); }));
    VKOPresenterUtility::set_backend(nullptr);
}

TEST_F(AccountsPaneTest, ADragCarriesOnlyThePanesTypeWithTheRowsJson) {
    // The values just outside the valid rows 0 to 2 give no content, so no drag can start from
    // them.
    EXPECT_FALSE(pane_->drag_content(-1));
    EXPECT_FALSE(pane_->drag_content(3));
    auto content = pane_->drag_content(1);
    ASSERT_TRUE(content);
    EXPECT_EQ(content->ref_formats()->get_mime_types(),
              std::vector<Glib::ustring>{VKOPrefAccountViewController::drag_mime_type});
    EXPECT_TRUE(content->ref_formats()->get_gtypes().empty()) << "no text for other targets";

    auto out = Gio::MemoryOutputStream::create();
    bool written = false;
    // The content is written asynchronously, so the main loop has to run until the callback has
    // reported the end.
    content->write_mime_type_async(VKOPrefAccountViewController::drag_mime_type, out,
                                   G_PRIORITY_DEFAULT, [&](Glib::RefPtr<Gio::AsyncResult>& result) {
                                       content->write_mime_type_finish(result);
                                       written = true;
                                   });
    ASSERT_TRUE(run_until([&] { return written; }));
    // GIO hands over a memory stream's bytes only after the stream has been closed.
    out->close();
    auto bytes = out->steal_as_bytes();
    gsize size = 0;
    const auto* data = static_cast<const char*>(bytes->get_data(size));
    const std::string payload(data, size);
    // Compared as parsed JSON, so the order of the keys and the spacing do not matter.
    EXPECT_EQ(nlohmann::json::parse(payload),
              nlohmann::json::parse(R"([{"zguid":"zguid-1","row":1}])"));

    // The same bytes dropped above the first row.
    ASSERT_TRUE(pane_->accept_drop(payload, 0));
    // accept_drop returns before the new order is stored, so the queue has to finish first.
    // Dropping row 1 in gap 0 puts user1 in front of user0.
    pane_->model.pref_acc_queue.wait_until_all_operations_finished();
    EXPECT_EQ(stored_order(), named({1, 0, 2}));
}

TEST_F(AccountsPaneTest, ThePointerPointsAtTheGapByTheRowsHalfAndTheLineIsDrawnThere) {
    auto& table = pane_->column_view();
    // Three rows have four gaps, 0 to 3. The upper half of row n points at gap n and the lower
    // half at n + 1, so row 0 at 0.75 and row 1 at 0.25 give the same gap.
    struct point_case {
        long row;
        double fraction;  // of the row's height, from its top
        long gap;
    } cases[] = {{0, 0.25, 0}, {0, 0.75, 1}, {1, 0.25, 1}, {1, 0.75, 2}, {2, 0.75, 3}};
    for (const auto& c : cases) {
        const auto r = bounds_in(address_cell(c.row), table);
        // drop_gap takes a height within the table, which is why the cell was measured against the
        // table and not the window.
        EXPECT_EQ(pane_->drop_gap(r.origin.y + c.fraction * r.size.height), c.gap)
            << "row " << c.row << " at " << c.fraction;
    }
    const auto last = bounds_in(address_cell(2), table);
    EXPECT_EQ(pane_->drop_gap(last.origin.y + last.size.height + 20), 3) << "below the rows";

    // The line: at the top of the row below the gap, or under the last row.
    struct line_case {
        long gap;
        long row;
        bool top;
    } lines[] = {{0, 0, true}, {1, 1, true}, {3, 2, false}};
    for (const auto& l : lines) {
        pane_->show_drop_indicator(l.gap);
        auto& cell = address_cell(l.row);
        // The line is drawn over the whole scrolled table.
        const auto r = bounds_in(cell, *pane_->scroll_view().get_parent());
        // Gap 3 has no row below it, so its line sits at the bottom edge of row 2. The other gaps
        // use the top edge of the row that follows them.
        const double expected = l.top ? r.origin.y : r.origin.y + r.size.height;
        EXPECT_NEAR(pane_->drop_indicator_y(), expected, 0.5) << "gap " << l.gap;
    }
    // A gap of -1 hides the line, which then reports a negative height.
    pane_->show_drop_indicator(-1);
    EXPECT_LT(pane_->drop_indicator_y(), 0);
}

TEST_F(AccountsPaneTest, DraggingTheFirstRowBelowTheLastWithThePointerStoresTheNewOrder) {
    kova_test::display_input input(*window_);
    ASSERT_TRUE(input.ready());
    auto& first = address_cell(0);
    auto& last = address_cell(2);
    // Pressed at half height and 40 pixels in, so the point lies well inside the row and the first
    // moves start from there.
    input.press(first, 40, first.get_height() / 2.0);
    // Past the drag threshold in small steps, then into the last row's lower
    // half.
    for (int step = 1; step <= 6; ++step)
        input.move_to(first, 40, first.get_height() / 2.0 + 4 * step);
    // Both points, at 0.7 and 0.75 of the height, lie in the lower half of row 2 and so point at
    // gap 3.
    input.move_to(last, 40, last.get_height() * 0.7);
    input.move_to(last, 42, last.get_height() * 0.75);
    EXPECT_TRUE(run_until([&] { return pane_->drop_indicator_gap() == 3; }))
        << "the line shows where the row lands";
    // The line is on the screen: the accent blue at the line's height along
    // the table's left part (the dragged row's picture covers the rest).
    auto& over = *pane_->scroll_view().get_parent();
    // The position can have a fraction that the cast cuts off, so the search below covers this
    // pixel row and the one above it.
    const int line = static_cast<int>(pane_->drop_indicator_y());
    EXPECT_TRUE(run_until([&] {
        const auto shown = input.pixels(over);
        const auto width = static_cast<std::size_t>(over.get_width());
        // A set, so a column that is blue in both pixel rows counts once.
        std::set<int> blue_columns;
        for (int y = std::max(0, line - 1); y <= line && y < over.get_height(); ++y)
            for (int x = 12; x <= 40; ++x)
                if (shown.at(std::size_t(y) * width + std::size_t(x)) == 0x3584e4)
                    blue_columns.insert(x);
        // Columns 12 to 40 are 29 in number, so the line has to be unbroken across this stretch.
        // The check is repeated in the loop because the line reaches the screen only with a later
        // frame.
        return blue_columns.size() == 29;
    }));
    input.release();
    // The gap is counted with the dragged row still in place: gap 3 lies after user2, and once
    // user0 has left the top it becomes the third. The drop arrives through the main loop, so the
    // store is asked repeatedly.
    ASSERT_TRUE(run_until([&] { return stored_order() == named({1, 2, 0}); }));
    EXPECT_EQ(pane_->drop_indicator_gap(), -1) << "the line goes with the drop";
}

}  // namespace
