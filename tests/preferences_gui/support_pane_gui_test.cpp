// The Support pane on a display: the page comes only from a usable address
// (a loopback page stands in for the support site), and a file the page asks
// for is answered from the chooser, a cancel telling the page that nothing
// was chosen.
#include <gtest/gtest.h>

#include <gtkmm.h>
#include <gtkmm/init.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "platform/web/web_view.h"
#include "preferences/ui/support_pane.h"
#include "tests/net/loopback_server.h"
#include "tests/support/fresh_folder.h"
#include "tests/support/main_loop.h"

namespace kova_test {
namespace {

constexpr const char* k_page =
    "<html><head><title>Kova Support</title></head><body>"
    "<input type='file' id='f'><a id='out' href='https://example.com/faq'>FAQ</a>"
    "<script>document.title = 'script ran';</script></body></html>";

// The chooser the page's request opened, once it is shown.
GtkWidget* shown_chooser() {
    for (Gtk::Window* w : Gtk::Window::list_toplevels()) {
        if (GTK_IS_FILE_CHOOSER(w->gobj()) && w->get_visible()) return GTK_WIDGET(w->gobj());
    }
    return nullptr;
}

class SupportPaneTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        gtk_init();
        Gtk::init_gtkmm_internals();
    }

    void SetUp() override {
        server_.server.Get("/support", [this](const httplib::Request&, httplib::Response& res) {
            ++requests_;
            res.set_content(k_page, "text/html");
        });
        server_.start();
    }

    void TearDown() override {
        if (auto* chooser = shown_chooser())
            gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
        if (window_) window_->destroy();
        pane_.reset();
        unsetenv("KOVA_SUPPORT_PAGE_URL");
    }

    // The pane in a window of its own, with the address setting given.
    void open(const char* address) {
        if (address)
            setenv("KOVA_SUPPORT_PAGE_URL", address, 1);
        else
            unsetenv("KOVA_SUPPORT_PAGE_URL");
        pane_ = std::make_shared<VKOPrefSupportViewController>();
        window_ = new Gtk::Window();
        window_->set_default_size(500, 600);
        window_->set_child(pane_->view());
        window_->present();
    }

    std::string title() {
        const char* t = webkit_web_view_get_title(pane_->support_web_view().view());
        return t ? t : "";
    }

    platform::web::ScriptResult eval(const std::string& script) {
        std::optional<platform::web::ScriptResult> result;
        pane_->support_web_view().evaluate(script, [&](auto r) { result = std::move(r); });
        EXPECT_TRUE(run_until([&] { return result.has_value(); }));
        return result.value_or(platform::web::ScriptResult{});
    }

    loopback_server server_;
    std::atomic<int> requests_{0};
    std::shared_ptr<VKOPrefSupportViewController> pane_;
    Gtk::Window* window_ = nullptr;
};

TEST_F(SupportPaneTest, OnlyAUsableAddressLoadsAndThePagesOwnScriptNeverRuns) {
    const std::string page = server_.url("/support");
    struct row {
        const char* name;
        std::string address;
        bool loads;
    };
    const row rows[] = {
        {"no setting", "", false},
        {"not an address", "support", false},
        {"another scheme", "ftp://127.0.0.1:" + std::to_string(server_.port()) + "/support", false},
        {"plain http to another host", "http://example.com/support", false},
        {"a password in the address",
         "http://user:secret@127.0.0.1:" + std::to_string(server_.port()) + "/support", false},
        {"loopback", page, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        if (window_) window_->destroy();
        open(r.address.empty() ? nullptr : r.address.c_str());
        if (!r.loads) {
            run_until([] { return false; }, std::chrono::milliseconds(200));
            EXPECT_FALSE(pane_->address());
            EXPECT_EQ(webkit_web_view_get_uri(pane_->support_web_view().view()), nullptr);
            continue;
        }
        EXPECT_EQ(pane_->address(), page);
        ASSERT_TRUE(run_until([&] { return title() == "Kova Support"; })) << title();
    }
    EXPECT_EQ(requests_.load(), 1);
}

TEST_F(SupportPaneTest, TheFileThePageAsksForComesFromTheChooserAndACancelGivesNone) {
    const auto folder = fresh_folder("support_files");
    const auto note = folder / "note.txt";
    std::ofstream(note) << "hello";
    open(server_.url("/support").c_str());
    ASSERT_TRUE(run_until([&] { return title() == "Kova Support"; }));

    struct row {
        const char* name;
        bool choose;
        const char* files;
    };
    const row rows[] = {
        {"cancel", false, "0"}, {"choose", true, "1 note.txt"}, {"cancel again", false, "0"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Clearing first: a cancel must leave no earlier choice behind.
        eval("document.getElementById('f').value = ''; document.getElementById('f').click(); true");
        ASSERT_TRUE(run_until([] { return shown_chooser() != nullptr; }));
        auto* chooser = shown_chooser();
        if (r.choose) {
            GFile* file = g_file_new_for_path(note.c_str());
            gtk_file_chooser_set_file(GTK_FILE_CHOOSER(chooser), file, nullptr);
            g_object_unref(file);
            // The chooser shows the file once its folder is read.
            ASSERT_TRUE(run_until([&] {
                GFile* chosen = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(chooser));
                if (chosen) g_object_unref(chosen);
                return chosen != nullptr;
            }));
        }
        gtk_dialog_response(GTK_DIALOG(chooser),
                            r.choose ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
        ASSERT_TRUE(run_until([] { return shown_chooser() == nullptr; }));
        std::string files;
        ASSERT_TRUE(run_until([&] {
            auto result = eval(
                "var f = document.getElementById('f').files;"
                "f.length + (f.length ? ' ' + f[0].name : '')");
            files = result.ok && result.value.is_string() ? result.value.get<std::string>() : "";
            return files == r.files;
        })) << files;
    }
}

}  // namespace
}  // namespace kova_test
