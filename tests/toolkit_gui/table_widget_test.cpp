// The layer table in a window: a store commit reaches the rows on screen as
// an animated insert and delete, and the selection stays on its item.
#include <gtest/gtest.h>

#include <gtkmm.h>
#include <gtkmm/init.h>

#include "platform/operation/operation_queue.h"
#include "platform/ui/layer_widget.h"
#include "tests/toolkit/items_store.h"

namespace kova_test {
namespace {

class TableWidgetTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        gtk_init();
        Gtk::init_gtkmm_internals();
    }
    void SetUp() override {
        platform::font::set_system_family("DejaVu Sans");
        platform::set_appearance_override(platform::appearance::light);
        data = std::make_unique<items_store>("table_widget", 50);
        window = std::make_unique<Gtk::Window>();
        widget = Gtk::make_managed<platform::layer_widget>();
        window->set_child(*widget);
        window->set_default_size(400, 300);
        items = std::make_shared<items_controller>();
        items->ctx = data->ctx;
        items->table_view()->use_cells = true;
        items->load_view(widget->host());
        widget->set_receiver(items);
        window->present();
        ASSERT_TRUE(
            run_until([&] { return widget->frames_painted() > 0 && widget->get_width() == 400; }));
        items->post_load_interface();
    }
    void TearDown() override {
        ASSERT_TRUE(
            run_until([] { return platform::main_operation_queue().operation_count() == 0; }));
        window->destroy();
        window.reset();
        platform::clear_appearance_override();
    }

    std::unique_ptr<items_store> data;
    std::unique_ptr<Gtk::Window> window;
    platform::layer_widget* widget = nullptr;
    std::shared_ptr<items_controller> items;
};

TEST_F(TableWidgetTest, ACommitAnimatesAnInsertAndADelete) {
    auto& table = *items->table_view();
    ASSERT_TRUE(run_until([&] { return table.row_view_at(0) != nullptr; }));
    table.set_row_selected(3, true, true, true, true);
    const auto chosen = items->object_at_row(3)->row_id();
    auto leaving = table.row_view_at(1);
    ASSERT_TRUE(data->write([](platform::entity::transaction& tx) {
        items_store::add(tx, 15);
        tx.remove(items_store::item(tx, 10));
    }));
    auto arriving = table.row_view_at(1);
    ASSERT_NE(arriving, leaving);
    EXPECT_EQ(leaving->row, -1);
    // Both rows move on screen: the deleted one out to the left, the new one
    // down into its place.
    bool saw_motion = false;
    ASSERT_TRUE(run_until([&] {
        const auto out = leaving->presented().position.x;
        const auto in = arriving->presented().position.y;
        if (out < 200 && out > -200 && in > 1 * 60 + 30 - 20 && in < 1 * 60 + 30) saw_motion = true;
        return platform::main_operation_queue().operation_count() == 0 &&
               !widget->host()->animating();
    }));
    EXPECT_TRUE(saw_motion);
    EXPECT_EQ(leaving->position().x, -200);
    EXPECT_EQ(arriving->position().y, 90);
    EXPECT_EQ(items->object_at_row(*table.selected_rows.begin())->row_id(), chosen);
    for (const auto& l : table.row_views) {
        if (l->row < 0) continue;
        EXPECT_EQ(l->position().y, l->row * 60.0 + 30) << l->row;
        auto* o = l->object_as<std::shared_ptr<platform::entity::object>>();
        ASSERT_TRUE(o);
        EXPECT_EQ(*o, items->object_at_row(l->row)) << l->row;
    }
}

}  // namespace
}  // namespace kova_test
