// The Organize pane on a display against the fake of Google: a removal that
// Gmail refuses ends in one error dialog and the label stays.
#include <gtest/gtest.h>

#include <gtkmm.h>
#include <gtkmm/init.h>

#include "mainwindow/presenters/gtk_presenter_backend.h"
#include "platform/entity/main_context.h"
#include "preferences/ui/organize_pane.h"
#include "preferences/ui/preference_window.h"
#include "tests/preferences_gui/visible_alerts.h"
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

    std::shared_ptr<VKOPrefOrganizeViewController> pane_;
    Gtk::Window* window_ = nullptr;
};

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

}  // namespace
}  // namespace kova_test
