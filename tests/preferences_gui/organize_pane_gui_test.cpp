// The Organize pane on a display against the fake of Google: a removal that
// Gmail refuses ends in one error dialog and the label stays; the colour
// menus show each colour's tinted folder beside its name; a row whose name
// has the keyboard when the table makes its cell anew leaves no complaint.
#include <gtest/gtest.h>

#include <gtkmm.h>
#include <gtkmm/init.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "google/gmail_palette.h"
#include "platform/ui/menu_bridge.h"

#include "mainwindow/presenters/gtk_presenter_backend.h"
#include "platform/entity/main_context.h"
#include "platform/ui/image_texture.h"
#include "preferences/ui/organize_pane.h"
#include "preferences/ui/preference_window.h"
#include "sync/folder_utility.h"
#include "tests/preferences_gui/visible_alerts.h"
#include "tests/support/display_input.h"
#include "tests/support/toolkit_complaints.h"
#include "tests/sync/sync_fixture.h"

namespace kova_test {
namespace {

class OrganizePaneTest : public SyncTest {
  protected:
    static void SetUpTestSuite() {
        gtk_init();
        Gtk::init_gtkmm_internals();
    }

    void SetUp() override {
        SyncTest::SetUp();
        list_folders(ann, false);
        VKOPreferenceServices::shared().context = platform::entity::main_context::create(store_);
        VKOPresenterUtility::set_backend(std::make_shared<VKOGtkPresenterBackend>(nullptr));
        pane_ = std::make_shared<VKOPrefOrganizeViewController>();
        window_ = new Gtk::Window();
        window_->set_default_size(500, 400);
        window_->set_child(pane_->view());
        window_->present();
    }

    void TearDown() override {
        for (auto* dialog : visible_alerts()) dialog->response(Gtk::ResponseType::DELETE_EVENT);
        run_until([] { return visible_alerts().empty(); });
        pane_->model.op_queue.wait_until_all_operations_finished();
        window_->destroy();
        pane_.reset();
        VKOPreferenceServices::shared() = VKOPreferenceServices();
        VKOPresenterUtility::set_backend(nullptr);
        SyncTest::TearDown();
    }

    void expect_a_held_row_goes_quietly(
        const std::function<bool(VKOPrefOrganizeTableCellView&)>& take);

    // The row of the label, once the table lists it; -1 when it never does.
    long row_of(const std::string& path) {
        auto& labels = *pane_->folder_controller;
        long found = -1;
        run_until([&] {
            for (long row = 0; row < labels.table_view().number_of_rows(); ++row) {
                auto folder = std::dynamic_pointer_cast<VKOFolder>(labels.object_at_row(row));
                if (folder && folder->path() == path) found = row;
            }
            return found >= 0;
        });
        return found;
    }

    // The cell that shows the row now; none while the row is out of view.
    VKOPrefOrganizeTableCellView* shown_cell_of(long row) {
        std::vector<Gtk::Widget*> pending{&pane_->view()};
        while (!pending.empty()) {
            auto* widget = pending.back();
            pending.pop_back();
            // The list keeps spare cells of earlier rows, unmapped.
            if (auto* cell = dynamic_cast<VKOPrefOrganizeTableCellView*>(widget);
                cell && cell->row == row && cell->get_mapped())
                return cell;
            for (auto* c = widget->get_first_child(); c; c = c->get_next_sibling())
                pending.push_back(c);
        }
        return nullptr;
    }

    std::shared_ptr<VKOPrefOrganizeViewController> pane_;
    Gtk::Window* window_ = nullptr;
};

// One item of a shown popover menu as the user sees it: its title, whether
// its image shows, and the colour of the image's folder body and corner.
struct shown_item {
    std::string title;
    bool image_shown = false;
    std::array<int, 4> body{};    // red, green, blue, alpha at the folder's middle
    std::array<int, 4> corner{};  // the same at the top-left corner
};

std::array<int, 4> rgba_at(const Glib::RefPtr<Gdk::Texture>& texture, int x, int y) {
    const int width = texture->get_width();
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width * texture->get_height() * 4));
    texture->download(pixels.data(), static_cast<gsize>(width * 4));
    // Cairo's native ARGB32: B, G, R, A in memory on this little-endian host.
    const auto* p = &pixels[static_cast<std::size_t>((y * width + x) * 4)];
    return {p[2], p[1], p[0], p[3]};
}

// The picture an item's image shows.
Glib::RefPtr<Gdk::Texture> texture_of(Gtk::Image& image) {
    GIcon* icon = gtk_image_get_gicon(image.gobj());
    if (!icon) return {};
    if (GDK_IS_TEXTURE(icon)) return Glib::wrap(GDK_TEXTURE(g_object_ref(icon)));
    if (!G_IS_BYTES_ICON(icon)) return {};
    return Gdk::Texture::create_from_bytes(
        Glib::wrap(g_bytes_ref(g_bytes_icon_get_bytes(G_BYTES_ICON(icon)))));
}

std::vector<shown_item> shown_items(Gtk::Widget& root) {
    std::vector<shown_item> items;
    std::vector<Gtk::Widget*> pending{&root};
    while (!pending.empty()) {
        auto* widget = pending.back();
        pending.pop_back();
        const bool item = g_str_equal(G_OBJECT_TYPE_NAME(widget->gobj()), "GtkModelButton");
        shown_item found;
        // Pushed last to first, so the items come out in menu order.
        for (auto* child = widget->get_last_child(); child; child = child->get_prev_sibling()) {
            pending.push_back(child);
            if (!item) continue;
            if (auto* label = dynamic_cast<Gtk::Label*>(child)) found.title = label->get_text();
            auto* image = dynamic_cast<Gtk::Image*>(child);
            if (!image) continue;
            found.image_shown = image->get_visible();
            // The palette's folder is drawn 32 points wide.
            if (auto texture = texture_of(*image); texture && texture->get_width() == 32) {
                found.body = rgba_at(texture, 16, 20);
                found.corner = rgba_at(texture, 0, 0);
            }
        }
        if (item) items.push_back(found);
    }
    return items;
}

Gtk::PopoverMenu* popover_of(Gtk::Widget& parent) {
    for (auto* child = parent.get_first_child(); child; child = child->get_next_sibling())
        if (auto* popover = dynamic_cast<Gtk::PopoverMenu*>(child)) return popover;
    return nullptr;
}

std::array<int, 4> opaque(const platform::color& c) {
    return {static_cast<int>(std::lround(c.red * 255)),
            static_cast<int>(std::lround(c.green * 255)),
            static_cast<int>(std::lround(c.blue * 255)), 255};
}

TEST_F(OrganizePaneTest, ARemovalGmailRefusesShowsOneErrorAndTheLabelStays) {
    fake.failures().add(fake_google::failure_rule{
        .method = "DELETE", .path_pattern = ".*/labels/.*", .status = 400});
    const long work = row_of("Work");
    ASSERT_GE(work, 0);
    pane_->folder_controller->table_view().select_row(work);
    g_signal_emit_by_name(pane_->btn_org_del.gobj(), "clicked");
    ASSERT_TRUE(run_until([] { return visible_alerts().size() == 1; }));
    auto* question = visible_alerts().front();
    question->response(1);  // Delete
    ASSERT_TRUE(run_until([&] {
        auto alerts = visible_alerts();
        return alerts.size() == 1 && alerts.front() != question;
    }));
    pane_->model.op_queue.wait_until_all_operations_finished();
    run_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(visible_alerts().size(), 1u);
    EXPECT_EQ(requests("DELETE", "/labels/").size(), 1u);
    EXPECT_GE(row_of("Work"), 0) << "the label stays";
}

TEST_F(OrganizePaneTest, TheColourMenusShowEachColoursTintedFolderBesideItsName) {
    auto* well_window = new Gtk::Window();
    auto* well = Gtk::make_managed<VKOGmailColorWell>();
    std::shared_ptr<VKOGmailLabelColor> picked;
    well->color_picked = [&](const std::shared_ptr<VKOGmailLabelColor>& c) { picked = c; };
    well_window->set_child(*well);
    well_window->present();

    const long work = row_of("Work");
    ASSERT_GE(work, 0);
    auto row_menu = pane_->folder_controller->menu_for_row(work);
    ASSERT_TRUE(row_menu);

    const auto& palette = VKOGmailPalette::shared().my_gmail_label_colors();
    struct menu_case {
        const char* name;
        Gtk::Widget* parent;
        std::function<void()> open;
    };
    const menu_case menus[] = {
        {"the well's menu", well, [&] { well->show_menu(); }},
        {"a label row's menu", &pane_->view(),
         [&] {
             platform::show_popover_menu(pane_->view(), *row_menu, {0, 0}, nullptr);
         }},
    };
    for (const auto& m : menus) {
        SCOPED_TRACE(m.name);
        m.open();
        auto* popover = popover_of(*m.parent);
        ASSERT_TRUE(popover);
        ASSERT_TRUE(run_until([&] { return popover->get_mapped(); }));
        const auto items = shown_items(*popover);
        ASSERT_EQ(items.size(), palette.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            SCOPED_TRACE(palette[i]->name);
            EXPECT_EQ(items[i].title, palette[i]->name);
            EXPECT_TRUE(items[i].image_shown);
            EXPECT_EQ(items[i].body, opaque(palette[i]->color()));
            EXPECT_EQ(items[i].corner[3], 0) << "only the folder's shape is tinted";
        }
        popover->popdown();
        ASSERT_TRUE(run_until([&] { return popover_of(*m.parent) == nullptr; }));
    }

    // The well's items still hand their colour over.
    well->activate_action("layermenu.item2");
    EXPECT_EQ(picked, palette[2]);
    well_window->destroy();
}

// What the user has in Work's row (the keyboard in its name, its colour menu
// open) when the list changes under it (a sync, a recolour, a change of
// appearance) and its cell is made anew; then the user moves on. The toolkit
// and its object system must say nothing about widgets used after they went.
void OrganizePaneTest::expect_a_held_row_goes_quietly(
    const std::function<bool(VKOPrefOrganizeTableCellView&)>& take) {
    toolkit_complaints complaints({"Gtk", "GLib-GObject"});
    const long work = row_of("Work");
    ASSERT_GE(work, 0);
    auto shown_cell = [&] { return shown_cell_of(work); };
    display_input input(*window_);
    ASSERT_TRUE(run_until([&] { return input.ready(); }));
    ASSERT_TRUE(input.focus());
    VKOPrefOrganizeTableCellView* cell = nullptr;
    ASSERT_TRUE(run_until([&] { return (cell = shown_cell()) != nullptr; }));
    ASSERT_TRUE(take(*cell));
    auto* old_cell = cell;
    pane_->folder_controller->reload_data();
    ASSERT_TRUE(run_until([&] { return (cell = shown_cell()) && cell != old_cell; }));
    pane_->btn_org_add.grab_focus();
    ASSERT_TRUE(run_until([&] { return pane_->btn_org_add.has_focus(); }));
    // The toolkit looks at a label the keyboard left again a tenth of a
    // second later, and lets a closed menu go once the loop is idle: give
    // both their turn. What is checked is that nothing happens, so this one
    // wait is by the clock.
    bool settled = false;
    Glib::signal_timeout().connect_once([&] { settled = true; }, 400);
    ASSERT_TRUE(run_until([&] { return settled; }));
    EXPECT_TRUE(complaints.heard().empty()) << complaints.heard().front();
}

TEST_F(OrganizePaneTest, ARowWhoseNameHasTheKeyboardGoesQuietlyWhenTheTableReloads) {
    expect_a_held_row_goes_quietly([](VKOPrefOrganizeTableCellView& cell) {
        cell.name_field.grab_focus();
        return run_until([&] { return cell.name_field.has_focus(); });
    });
}

TEST_F(OrganizePaneTest, ARowWhoseColourMenuIsOpenGoesQuietlyWhenTheTableReloads) {
    expect_a_held_row_goes_quietly([](VKOPrefOrganizeTableCellView& cell) {
        cell.folder_color_wheel.show_menu();
        auto* popover = popover_of(cell.folder_color_wheel);
        return popover && run_until([&] { return popover->get_mapped(); });
    });
}

// The pixels of a texture, row by row.
std::vector<std::uint8_t> pixels_of(const Glib::RefPtr<Gdk::Texture>& texture) {
    std::vector<std::uint8_t> out(
        static_cast<std::size_t>(texture->get_width() * texture->get_height() * 4));
    texture->download(out.data(), static_cast<gsize>(texture->get_width() * 4));
    return out;
}

TEST_F(OrganizePaneTest, SystemFoldersShowTheirOwnIconAndGmailsSystemLabelsAreAmongThem) {
    struct row {
        const char* path;
        bool system;
    };
    // CHAT has no folder type of its own; Gmail marks it a system label.
    const row rows[] = {
        {"STARRED", true}, {"SENT", true}, {"TRASH", true}, {"CHAT", true}, {"Work", false}};
    std::vector<std::vector<std::uint8_t>> icons;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        const long at = row_of(r.path);
        ASSERT_GE(at, 0);
        pane_->folder_controller->table_view().scroll_row_to_visible(at);
        VKOPrefOrganizeTableCellView* cell = nullptr;
        ASSERT_TRUE(run_until([&] { return (cell = shown_cell_of(at)) != nullptr; }));
        auto folder = std::dynamic_pointer_cast<VKOFolder>(cell->object_value);
        ASSERT_TRUE(folder);
        EXPECT_EQ(cell->folder_image.get_visible(), r.system);
        EXPECT_EQ(cell->folder_color_wheel.get_visible(), !r.system);
        EXPECT_EQ(cell->name_field.get_editable(), !r.system);
        if (!r.system) continue;
        auto shown = std::dynamic_pointer_cast<Gdk::Texture>(cell->folder_image.get_paintable());
        ASSERT_TRUE(shown) << "an icon of the folder's own";
        auto own = platform::image::named(VKOFolderUtility::folder_icon(*folder));
        ASSERT_TRUE(own);
        EXPECT_EQ(pixels_of(shown), pixels_of(platform::texture_from_image(*own)));
        icons.push_back(pixels_of(shown));
    }
    EXPECT_NE(icons.at(0), icons.at(1)) << "Starred and Sent look different";
}

// Each label made with the add button is selected and scrolled into view
// once the reloaded list holds it, below rows that fill the table.
TEST_F(OrganizePaneTest, EachNewLabelIsSelectedAndShownInTheTable) {
    auto& labels = *pane_->folder_controller;
    auto& scroll = labels.scroll_view();
    ASSERT_TRUE(run_until([&] { return scroll.get_height() > 0; }));
    const std::string names[] = {"new label",   "new label_1", "new label_2", "new label_3",
                                 "new label_4", "new label_5", "new label_6"};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        g_signal_emit_by_name(pane_->btn_org_add.gobj(), "clicked");
        long row = -1;
        ASSERT_TRUE(run_until(
            [&] {
                auto folder = std::dynamic_pointer_cast<VKOFolder>(labels.selected_item());
                if (!folder || folder->path() != name) return false;
                row = labels.table_view().selected_row();
                auto* cell = shown_cell_of(row);
                if (!cell) return false;
                graphene_rect_t box;
                if (!gtk_widget_compute_bounds(GTK_WIDGET(cell->gobj()), GTK_WIDGET(scroll.gobj()),
                                               &box))
                    return false;
                return box.origin.y >= 0 && box.origin.y + box.size.height <= scroll.get_height();
            },
            std::chrono::seconds(15)))
            << "selected row " << labels.table_view().selected_row() << " of "
            << labels.table_view().number_of_rows();
        pane_->model.op_queue.wait_until_all_operations_finished();
    }
    EXPECT_GT(labels.table_view().number_of_rows() * 20, scroll.get_height())
        << "the rows fill the table";
}

TEST_F(OrganizePaneTest, TheRefreshButtonKeepsToTheRightEdgeWhileTheSpinnerIsHidden) {
    auto& root = pane_->view();
    ASSERT_TRUE(run_until([&] { return pane_->btn_org_refresh.get_width() > 0; }));
    EXPECT_FALSE(pane_->btn_org_progress.get_visible());
    graphene_rect_t bounds;
    ASSERT_TRUE(gtk_widget_compute_bounds(GTK_WIDGET(pane_->btn_org_refresh.gobj()),
                                          GTK_WIDGET(root.gobj()), &bounds));
    EXPECT_NEAR(bounds.origin.x + bounds.size.width, root.get_width() - 20, 1);
}

}  // namespace
}  // namespace kova_test
