// The preference window on a display, opened through the application's
// "preferences" action over a small store: its pages, one window at a time,
// panes rebuilt from what is stored, errors and questions as dialogs.
#include <gtest/gtest.h>

#include <gtkmm.h>

#include <gtkmm/init.h>
#include <fstream>

#include "Core/config/config.h"
#include "Core/preferences/preference_data.h"
#include "content/html_manager.h"
#include "mainwindow/presenters/gtk_presenter_backend.h"
#include "people/image_manager.h"
#include "platform/dispatch/queue.h"
#include "platform/entity/main_context.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/user_defaults.h"
#include "preferences/ui/accounts_pane.h"
#include "preferences/ui/general_panes.h"
#include "preferences/ui/organize_pane.h"
#include "preferences/ui/preference_window.h"
#include "preferences/ui/signature_pane.h"
#include "store/in_transaction.h"
#include "tests/preferences_gui/signature_page.h"
#include "tests/preferences_gui/visible_alerts.h"
#include "tests/support/display_input.h"
#include "tests/support/fresh_folder.h"
#include "tests/support/mail_fixture.h"
#include "tests/support/main_loop.h"
#include "tests/support/toolkit_complaints.h"

namespace {

using kova_test::run_until;
using kova_test::transaction;
using kova_test::visible_alerts;

// Runs every block the main queue holds now, and those they post before it.
void flush_main_queue() {
    bool flushed = false;
    platform::main_queue().async([&] { flushed = true; });
    ASSERT_TRUE(run_until([&] { return flushed; }));
}

void close_alerts() {
    for (auto* dialog : visible_alerts()) dialog->response(Gtk::ResponseType::DELETE_EVENT);
    run_until([] { return visible_alerts().empty(); });
}

class PreferenceWindowTest : public kova_test::MailStoreTest {
  protected:
    static void SetUpTestSuite() {
        gtk_init();
        Gtk::init_gtkmm_internals();
    }
    void SetUp() override {
        MailStoreTest::SetUp();
        VKOPreferenceData::shared().load(
            kova_test::fresh_folder("window_prefs_" + std::to_string(++n_)));
        write([&](transaction& tx) {
            for (int i = 0; i < accounts_; ++i) {
                auto a = make_account(tx, "user" + std::to_string(i) + "@example.com");
                a->set_order(static_cast<std::int16_t>(i));
                a->set_alias(0);
                a->set_zguid("zguid-" + std::to_string(i));
                if (i == 0) make_folder(tx, a, folder_type::generic, "Work");
            }
        });
        platform::entity::stack::set_default_stack(store_);
        VKOPreferenceServices::shared().context = platform::entity::main_context::create(store_);
        VKOPresenterUtility::set_backend(std::make_shared<VKOGtkPresenterBackend>(nullptr));
        app = Gtk::Application::create("org.kova.PreferenceWindowTest",
                                       Gio::Application::Flags::NON_UNIQUE);
        ASSERT_TRUE(app->register_application());
        opener = std::make_shared<VKOPreferenceWindowOpener>();
        opener->install(app);
    }
    void TearDown() override {
        close_alerts();
        if (opener->controller()) {
            opener->controller()->cancel();
            run_until([&] { return !opener->controller(); });
        }
        opener.reset();
        VKOPreferenceServices::shared() = VKOPreferenceServices();
        VKOPresenterUtility::set_backend(nullptr);
        platform::entity::stack::set_default_stack(nullptr);
        MailStoreTest::TearDown();
    }

    VKOPreferenceContentController& content() { return *opener->controller()->content(); }

    template <class Pane>
    std::shared_ptr<Pane> pane() {
        return std::dynamic_pointer_cast<Pane>(content().pane());
    }

    std::vector<std::string> page_names() {
        std::vector<std::string> out;
        auto pages = content().stack().get_pages();
        auto* list = G_LIST_MODEL(pages->gobj());
        for (guint i = 0; i < g_list_model_get_n_items(list); ++i) {
            auto* page = static_cast<GtkStackPage*>(g_list_model_get_item(list, i));
            out.push_back(gtk_stack_page_get_name(page));
            g_object_unref(page);
        }
        return out;
    }

    Glib::RefPtr<Gtk::Application> app;
    std::shared_ptr<VKOPreferenceWindowOpener> opener;
    int accounts_ = 2;
    static inline int n_ = 0;
};

// No account is signed in yet.
class PreferenceWindowWithoutAccountTest : public PreferenceWindowTest {
  protected:
    PreferenceWindowWithoutAccountTest() { accounts_ = 0; }
};

// Each account has a signature, which the Signature page edits.
class PreferenceWindowSignatureTest : public PreferenceWindowTest {
  protected:
    void SetUp() override {
        PreferenceWindowTest::SetUp();
        root_ = kova_test::fresh_folder("window_signature_" + std::to_string(n_));
        auto& config = VKOConfig::shared();
        config.app_file_path = root_ / "Files";
        config.app_html_signature_path = root_ / "RenderSignature";
        std::filesystem::create_directories(root_ / "RenderSignature" / "Assets");
        VKOHtmlManager::shared().copy_composer_scripts(root_ / "RenderSignature" / "Assets");
        platform::user_defaults::shared().remove("pref_signature_account_key");
        write([&](transaction& tx) {
            for (auto& account : tx.fetch<VKOAccount>()) {
                auto s = tx.insert<VKOSignature>();
                s->set_account(account);
                s->set_signHtml("<p>Signed " + account->mail().value_or("") + "</p>");
                if (account->order() == 0) signature_ = s;
            }
        });
    }
    void TearDown() override {
        PreferenceWindowTest::TearDown();
        auto& config = VKOConfig::shared();
        config.app_file_path.reset();
        config.app_html_signature_path.reset();
    }

    // The Signature page, chosen, with its signature in the editor.
    std::shared_ptr<VKOPrefSignatureViewController> open_signature_page() {
        app->activate_action("preferences");
        content().stack().set_visible_child("signature");
        auto signature = pane<VKOPrefSignatureViewController>();
        if (signature) {
            EXPECT_TRUE(kova_test::signature_page(*signature).shows("Signed user0"));
        }
        return signature;
    }

    std::string stored_html() {
        std::string html;
        write([&](transaction& tx) {
            html = in_transaction(tx, signature_)->signHtml().value_or("");
        });
        return html;
    }

    std::filesystem::path root_;
    std::shared_ptr<VKOSignature> signature_;
};

// The label in the widget's tree that shows the text; none when no label does.
Gtk::Label* label_showing(Gtk::Widget& widget, const std::string& text) {
    if (auto* label = dynamic_cast<Gtk::Label*>(&widget); label && label->get_text().raw() == text)
        return label;
    for (auto* child = widget.get_first_child(); child; child = child->get_next_sibling())
        if (auto* found = label_showing(*child, text)) return found;
    return nullptr;
}

TEST_F(PreferenceWindowTest, OpensOnGeneralWithFivePagesAndOneWindowAtATime) {
    app->activate_action("preferences");
    ASSERT_TRUE(opener->controller());
    auto* window = opener->controller()->window();
    EXPECT_EQ(window->get_title(), "Preferences");
    EXPECT_FALSE(window->get_resizable());
    EXPECT_EQ(page_names(), (std::vector<std::string>{"general", "accounts", "signature",
                                                      "organize", "advanced"}));
    EXPECT_EQ(content().current_page(), "general");
    EXPECT_TRUE(pane<VKOPrefGeneralViewController>());

    content().stack().set_visible_child("advanced");
    EXPECT_TRUE(pane<VKOPrefAdvancedViewController>());
    app->activate_action("preferences");
    EXPECT_EQ(opener->controller()->window(), window) << "the same window comes forward";
    EXPECT_EQ(content().current_page(), "advanced");

    window->close();
    ASSERT_TRUE(run_until([&] { return !opener->controller(); }));
    app->activate_action("preferences");
    ASSERT_TRUE(opener->controller());
    EXPECT_EQ(content().current_page(), "general");
}

TEST_F(PreferenceWindowTest, ATickedRowIsStoredAndTheRebuiltPaneShowsIt) {
    app->activate_action("preferences");
    auto general = pane<VKOPrefGeneralViewController>();
    ASSERT_TRUE(general);
    auto* background = dynamic_cast<VKOPrefCheckRow*>(general->rows.at(1));
    ASSERT_TRUE(background);
    EXPECT_FALSE(background->button.get_active());
    background->button.set_active(true);
    EXPECT_EQ(VKOPreferenceData::shared().get_int("pref_open_link_in_bg"), 1);

    auto* mark = dynamic_cast<VKOPrefPopUpRow*>(general->rows.at(2));
    ASSERT_TRUE(mark);
    mark->pop_up_button.activate_action("popup.choose", Glib::Variant<Glib::ustring>::create("3"));
    EXPECT_EQ(VKOPreferenceData::shared().get_int("pref_mark_as_read"), 3);

    content().stack().set_visible_child("accounts");
    content().stack().set_visible_child("general");
    auto rebuilt = pane<VKOPrefGeneralViewController>();
    ASSERT_TRUE(rebuilt);
    EXPECT_NE(rebuilt, general);
    EXPECT_TRUE(dynamic_cast<VKOPrefCheckRow*>(rebuilt->rows.at(1))->button.get_active());
    auto* mark_again = dynamic_cast<VKOPrefPopUpRow*>(rebuilt->rows.at(2));
    EXPECT_EQ(mark_again->pop_up_button.get_label(), "Mark on Click Delay 3s");
}

TEST_F(PreferenceWindowTest, AFailingIconResetShowsOneErrorDialog) {
    int resets = 0;
    VKOPreferenceServices::shared().reset_icons = [&](VKOPreferenceServices::completion done) {
        ++resets;
        done(VKOError(data_error::missing_account));
    };
    app->activate_action("preferences");
    content().stack().set_visible_child("advanced");
    auto advanced = pane<VKOPrefAdvancedViewController>();
    ASSERT_TRUE(advanced);
    // As a click does: at once. activate() clicks 250 ms later, and only once
    // the button is realized, which a loaded machine may not have done yet.
    g_signal_emit_by_name(advanced->reset_button.gobj(), "clicked");
    ASSERT_TRUE(run_until([] { return !visible_alerts().empty(); }));
    run_until([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(visible_alerts().size(), 1u);
    EXPECT_EQ(resets, 1);
}

TEST_F(PreferenceWindowTest, RemovingAnAccountAsksFirst) {
    app->activate_action("preferences");
    content().stack().set_visible_child("accounts");
    auto accounts = pane<VKOPrefAccountViewController>();
    ASSERT_TRUE(accounts);
    ASSERT_TRUE(run_until([&] { return accounts->table_view().number_of_rows() == 2; }));
    EXPECT_FALSE(accounts->btn_del.get_sensitive());
    accounts->table_view().select_row(0);
    EXPECT_TRUE(accounts->btn_del.get_sensitive());
    // As a click does: at once (activate() would click 250 ms later).
    g_signal_emit_by_name(accounts->btn_del.gobj(), "clicked");
    ASSERT_TRUE(run_until([] { return visible_alerts().size() == 1; }));
    // Cancelled: the account stays.
    visible_alerts().front()->response(0);
    run_until([] { return visible_alerts().empty(); });
    run_until([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(accounts->accounts().size(), 2u);
}

TEST_F(PreferenceWindowTest, RemovingALabelAsksFirst) {
    app->activate_action("preferences");
    content().stack().set_visible_child("organize");
    auto organize = pane<VKOPrefOrganizeViewController>();
    ASSERT_TRUE(organize);
    auto& labels = *organize->folder_controller;
    long work = -1;
    ASSERT_TRUE(run_until([&] {
        for (long row = 0; row < labels.table_view().number_of_rows(); ++row) {
            auto folder = std::dynamic_pointer_cast<VKOFolder>(labels.object_at_row(row));
            if (folder && folder->path() == "Work") work = row;
        }
        return work >= 0;
    }));
    labels.table_view().select_row(work);
    ASSERT_TRUE(organize->btn_org_del.get_sensitive());
    g_signal_emit_by_name(organize->btn_org_del.gobj(), "clicked");
    ASSERT_TRUE(run_until([] { return visible_alerts().size() == 1; }));
    // Cancelled: nothing goes to Gmail.
    visible_alerts().front()->response(0);
    run_until([] { return visible_alerts().empty(); });
    EXPECT_EQ(organize->model.op_queue.operation_count(), 0u);
    EXPECT_FALSE(organize->btn_org_progress.get_visible());
}

// A PNG of one colour, as a chosen file holds it.
std::string flat_png(int width, int height, guint32 rgba) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    gdk_pixbuf_fill(pixbuf, rgba);
    gchar* buffer = nullptr;
    gsize size = 0;
    const bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    std::string png = saved ? std::string(buffer, size) : std::string();
    g_free(buffer);
    return png;
}

TEST_F(PreferenceWindowTest, TheDetailDialogSavesTheNameWithoutAPictureWhenNothingChanged) {
    app->activate_action("preferences");
    content().stack().set_visible_child("accounts");
    auto accounts = pane<VKOPrefAccountViewController>();
    ASSERT_TRUE(run_until([&] { return accounts->table_view().number_of_rows() == 2; }));
    accounts->table_view().select_row(1);
    accounts->edit_account();
    ASSERT_TRUE(accounts->detail);
    auto detail = accounts->detail;
    EXPECT_EQ(detail->mail_edit.get_text(), "user1@example.com");
    EXPECT_TRUE(detail->mail_edit.get_selectable());

    // Bytes that are no picture change nothing.
    EXPECT_FALSE(detail->take_picture("not a picture"));
    std::shared_ptr<VKOAccountDetailUpdate> handed;
    detail->save_done = [&](std::shared_ptr<VKOAccountDetailUpdate> u) { handed = std::move(u); };
    detail->name_edit.set_text("Ann");
    detail->save();
    ASSERT_TRUE(handed);
    EXPECT_EQ(handed->name, "Ann");
    EXPECT_FALSE(handed->image);
    EXPECT_EQ(handed->account->mail(), "user1@example.com");
    EXPECT_TRUE(run_until([&] { return !accounts->detail; }));
}

TEST_F(PreferenceWindowTest, TheDetailDialogKeepsThePictureWhenTheChooserIsCancelled) {
    app->activate_action("preferences");
    content().stack().set_visible_child("accounts");
    auto accounts = pane<VKOPrefAccountViewController>();
    ASSERT_TRUE(run_until([&] { return accounts->table_view().number_of_rows() == 2; }));
    accounts->table_view().select_row(0);
    accounts->edit_account();
    ASSERT_TRUE(accounts->detail);
    auto detail = accounts->detail;

    const auto png = flat_png(30, 20, 0x3366ccff);
    ASSERT_TRUE(detail->take_picture(png));
    const auto chosen = detail->picture;
    ASSERT_TRUE(chosen);

    auto shown_chooser = [] {
        for (Gtk::Window* w : Gtk::Window::list_toplevels())
            if (GTK_IS_FILE_CHOOSER(w->gobj()) && w->get_visible()) return GTK_WIDGET(w->gobj());
        return static_cast<GtkWidget*>(nullptr);
    };
    detail->pick_picture();
    ASSERT_TRUE(run_until([&] { return shown_chooser() != nullptr; }));
    gtk_dialog_response(GTK_DIALOG(shown_chooser()), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(run_until([&] { return shown_chooser() == nullptr; }));
    EXPECT_EQ(detail->picture, chosen);

    std::shared_ptr<VKOAccountDetailUpdate> handed;
    detail->save_done = [&](std::shared_ptr<VKOAccountDetailUpdate> u) { handed = std::move(u); };
    detail->save();
    ASSERT_TRUE(handed);
    EXPECT_TRUE(handed->image);
}

// The picture button is the same 48 × 48 circle whether the account has a
// picture or not: the picture fills it, its corners stay outside.
TEST_F(PreferenceWindowTest, TheDetailDialogShowsARoundPictureButtonWithAndWithoutAPicture) {
    const auto picture = flat_png(300, 200, 0xcc3333ff);
    ASSERT_FALSE(picture.empty());
    write([&](transaction& tx) {
        auto a = tx.fetch_one<VKOAccount>(platform::entity::key("mail") == "user1@example.com");
        a->set_imageData(platform::entity::blob(picture.begin(), picture.end()));
    });
    // The cache that draws an account's avatar from its picture.
    VKOResizedImageCache::set_shared(std::make_shared<VKOImageManager>());
    struct cache_reset {
        ~cache_reset() { VKOResizedImageCache::set_shared(nullptr); }
    } reset_cache;
    app->activate_action("preferences");
    content().stack().set_visible_child("accounts");
    auto accounts = pane<VKOPrefAccountViewController>();
    ASSERT_TRUE(run_until([&] { return accounts->table_view().number_of_rows() == 2; }));
    struct row {
        const char* name;
        long account_row;
    };
    for (const auto& r : {row{"without a picture", 0}, row{"with a picture", 1}}) {
        SCOPED_TRACE(r.name);
        accounts->table_view().select_row(r.account_row);
        accounts->edit_account();
        ASSERT_TRUE(accounts->detail);
        auto detail = accounts->detail;
        auto& button = detail->image_btn;
        auto* around = button.get_parent();
        ASSERT_TRUE(around);
        auto* dialog = dynamic_cast<Gtk::Window*>(button.get_root());
        ASSERT_TRUE(dialog);
        kova_test::display_input input(*dialog);
        ASSERT_TRUE(run_until([&] { return input.ready() && button.get_width() > 0; }));
        // The button with its border, in the coordinates of the box around it.
        graphene_rect_t box;
        ASSERT_TRUE(gtk_widget_compute_bounds(GTK_WIDGET(button.gobj()), around->gobj(), &box));
        EXPECT_EQ(box.size.width, 48);
        EXPECT_EQ(box.size.height, 48);
        std::vector<unsigned long> shown;
        const int width = around->get_width();
        ASSERT_TRUE(run_until([&] {
            shown = input.pixels(*around);
            return !shown.empty() && shown.size() == std::size_t(width) * around->get_height();
        }));
        const auto at = [&](int x, int y) {
            return shown[static_cast<std::size_t>((int(box.origin.y) + y) * width +
                                                  int(box.origin.x) + x)];
        };
        // Beside the button: the dialog's own background.
        const auto background = at(60, 24);
        EXPECT_EQ(at(0, 0), background) << "the corners lie outside the round button";
        EXPECT_EQ(at(47, 47), background);
        EXPECT_NE(at(24, 0), background) << "a border marks where the picture goes";
        EXPECT_NE(at(0, 24), background);
        if (r.account_row == 1) {
            const auto middle = at(24, 24);
            EXPECT_GT((middle >> 16) & 0xff, 150u) << std::hex << middle;
            EXPECT_LT(middle & 0xff, 100u) << std::hex << middle;
        }
        detail->cancel();
        ASSERT_TRUE(run_until([&] { return !accounts->detail; }));
    }
}

// A file that cannot be the picture says why under the button; the picture
// shown stays, and a file that can be clears the reason.
TEST_F(PreferenceWindowTest, TheDetailDialogSaysWhyAChosenFileIsNotThePicture) {
    app->activate_action("preferences");
    content().stack().set_visible_child("accounts");
    auto accounts = pane<VKOPrefAccountViewController>();
    ASSERT_TRUE(run_until([&] { return accounts->table_view().number_of_rows() == 2; }));
    accounts->table_view().select_row(0);
    accounts->edit_account();
    ASSERT_TRUE(accounts->detail);
    auto detail = accounts->detail;
    const auto folder = kova_test::fresh_folder("detail_picture_files");
    platform::write_new_file(folder / "face.png", flat_png(40, 40, 0x3366ccff));
    platform::write_new_file(folder / "notes.png", "a shopping list");
    // Pictures past one bound each, told by their header (width and height
    // at bytes 16 and 20) or by the file's size (a sparse file of 70 MB).
    const auto declared = [&](const char* name, std::uint32_t width, std::uint32_t height) {
        auto png = flat_png(40, 40, 0x3366ccff);
        for (auto [at, value] : {std::pair{16, width}, {20, height}})
            for (int i = 0; i < 4; ++i)
                png[std::size_t(at + i)] = char((value >> (24 - 8 * i)) & 0xff);
        platform::write_new_file(folder / name, png);
    };
    declared("wall.png", 9000, 9000);
    declared("strip.png", 20000, 40);
    {
        std::ofstream out(folder / "scan.png", std::ios::binary);
        out << flat_png(40, 40, 0x3366ccff);
        out.seekp(70ll << 20);
        out.put('\0');
    }
    struct row {
        const char* name;
        std::filesystem::path file;
        const char* said;  // none: taken
    };
    const row rows[] = {
        {"text named as a picture", folder / "notes.png", "\u201cnotes.png\u201d is not a"},
        {"a file gone meanwhile", folder / "gone.jpg", "\u201cgone.jpg\u201d is no longer there"},
        {"a picture", folder / "face.png", nullptr},
        {"text again, after a picture", folder / "notes.png", "\u201cnotes.png\u201d is not a"},
        {"too many pixels", folder / "wall.png",
         "\u201cwall.png\u201d is too large for a picture: at most 64 megapixels"},
        {"a side too long", folder / "strip.png",
         "\u201cstrip.png\u201d is too wide or too tall for a picture: at most 16384 pixels"},
        {"a file of 70 MB", folder / "scan.png",
         "\u201cscan.png\u201d is too large for a picture file: at most 64 MB"},
    };
    std::optional<std::vector<std::uint8_t>> taken;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::optional<bool> done;
        detail->load_picture(r.file, [&](bool ok) { done = ok; });
        ASSERT_TRUE(run_until([&] { return done.has_value(); }));
        EXPECT_EQ(*done, r.said == nullptr);
        EXPECT_EQ(detail->picture_refused.get_visible(), r.said != nullptr);
        if (r.said) {
            EXPECT_EQ(detail->picture_refused.get_text().raw().rfind(r.said, 0), 0u)
                << detail->picture_refused.get_text().raw();
            EXPECT_EQ(detail->picture, taken) << "the picture shown stays";
        } else {
            ASSERT_TRUE(detail->picture);
            taken = detail->picture;
        }
    }
}

TEST_F(PreferenceWindowTest, TheAccountsTableKeepsAChosenAccountWhenItsPaneRedraws) {
    app->activate_action("preferences");
    content().stack().set_visible_child("accounts");
    auto accounts = pane<VKOPrefAccountViewController>();
    ASSERT_TRUE(accounts);
    ASSERT_TRUE(run_until([&] { return accounts->table_view().number_of_rows() == 2; }));
    // Chosen as the pane first fills, and again after a change of light or
    // dark appearance: each redraw of the pane reloads the table.
    const std::vector<std::pair<const char*, std::function<void()>>> redraws = {
        {"first fill", [] {}},
        {"appearance change", [&] { accounts->view_did_change_effective_appearance(); }},
    };
    for (const auto& [when, redraw] : redraws) {
        accounts->table_view().select_row(1);
        redraw();
        flush_main_queue();
        EXPECT_EQ(accounts->table_view().selected_row(), 1) << when;
        EXPECT_TRUE(accounts->btn_edit.get_sensitive()) << when;
        auto selected = std::dynamic_pointer_cast<VKOAccount>(accounts->selected_item());
        ASSERT_TRUE(selected) << when;
        EXPECT_EQ(selected->mail(), "user1@example.com") << when;
        accounts->table_view().deselect_all();
    }
}

TEST_F(PreferenceWindowTest, EveryPaneComesAndGoesWithoutAToolkitComplaint) {
    kova_test::toolkit_complaints complaints;
    app->activate_action("preferences");
    auto* window = opener->controller()->window();
    for (const auto& page : VKOPreferenceContentController::pages()) {
        content().stack().set_visible_child(page.identifier);
        // The Signature page reads its editor before it lets the next page in.
        ASSERT_TRUE(run_until([&] { return content().current_page() == page.identifier; }));
        flush_main_queue();
    }
    // Back to the first page, whose rows were taken down once already.
    content().stack().set_visible_child("general");
    flush_main_queue();
    window->close();
    ASSERT_TRUE(run_until([&] { return !opener->controller(); }));
    flush_main_queue();
    EXPECT_TRUE(complaints.heard().empty()) << complaints.heard().front();
}

TEST_F(PreferenceWindowWithoutAccountTest, ItsPagesOpenByAClickWhileTheWelcomeWindowIsModal) {
    int adds = 0;
    VKOPreferenceServices::shared().add_account = [&](VKOPreferenceServices::completion) {
        ++adds;
    };
    // As the welcome screen is, before any account is signed in.
    Gtk::Window welcome;
    welcome.set_default_size(300, 200);
    welcome.set_modal(true);
    welcome.present();
    app->activate_action("preferences");
    auto* window = opener->controller()->window();
    kova_test::display_input input(*window);
    ASSERT_TRUE(run_until([&] { return input.ready() && window->get_width() > 0; }));
    ASSERT_TRUE(input.focus());

    const std::vector<std::pair<std::string, std::string>> pages = {{"Accounts", "accounts"},
                                                                    {"Organize", "organize"}};
    for (const auto& [title, identifier] : pages) {
        auto* entry = label_showing(content().sidebar(), title);
        ASSERT_TRUE(entry) << title;
        input.click_middle(*entry);
        EXPECT_TRUE(run_until([&] { return content().current_page() == identifier; })) << title;
    }
    ASSERT_TRUE(pane<VKOPrefOrganizeViewController>());
    EXPECT_EQ(
        pane<VKOPrefOrganizeViewController>()->folder_controller->table_view().number_of_rows(), 0);

    input.click_middle(*label_showing(content().sidebar(), "Accounts"));
    ASSERT_TRUE(run_until([&] { return content().current_page() == "accounts"; }));
    auto accounts = pane<VKOPrefAccountViewController>();
    ASSERT_TRUE(accounts);
    EXPECT_EQ(accounts->table_view().number_of_rows(), 0);
    EXPECT_FALSE(accounts->btn_del.get_sensitive());
    ASSERT_TRUE(run_until([&] { return accounts->btn_add.get_width() > 0; }));
    input.click_middle(accounts->btn_add);
    EXPECT_TRUE(run_until([&] { return adds == 1; }));
    welcome.destroy();
}

TEST_F(PreferenceWindowSignatureTest, LeavingTheSignaturePageWithItsEditorFocusedKeepsTheWindow) {
    auto signature = open_signature_page();
    ASSERT_TRUE(signature);
    auto* window = opener->controller()->window();
    kova_test::display_input input(*window);
    ASSERT_TRUE(run_until([&] { return input.ready() && window->get_width() > 0; }));
    ASSERT_TRUE(input.focus());
    auto& editor = *kova_test::signature_page(*signature).view().widget();
    const auto type_into_editor = [&] {
        auto page = kova_test::signature_page(*signature);
        // The click reaches the page through the display, behind anything
        // run in it directly: the caret is placed once the page has seen it.
        page.eval(
            "window.kova_clicked = false; document.addEventListener('mouseup', "
            "() => { window.kova_clicked = true; }, {once: true, capture: true}); true");
        input.click_middle(editor);
        ASSERT_TRUE(run_until([&] { return editor.has_focus(); }));
        ASSERT_TRUE(run_until([&] {
            auto clicked = page.eval("window.kova_clicked === true");
            return clicked.value && clicked.value->is_boolean() && clicked.value->get<bool>();
        }));
        // The caret into the signature, wherever the click fell.
        page.eval("vko_focus(); true");
        input.type("typed");
        // A click on Save comes behind the keys in the display's queue; the
        // click below is emitted directly, so it waits until they are in.
        ASSERT_TRUE(run_until([&] {
            auto text = page.eval("document.getElementById('vko_editor').innerText");
            return text.value && text.value->is_string() &&
                   text.value->get<std::string>().find("typed") != std::string::npos;
        }));
    };
    type_into_editor();
    ASSERT_TRUE(run_until([&] { return signature->btn_org_update.get_sensitive(); }));
    // As a click does: at once (activate() would click 250 ms later).
    g_signal_emit_by_name(signature->btn_org_update.gobj(), "clicked");
    ASSERT_TRUE(run_until([&] { return stored_html().find("typed") != std::string::npos; }));
    ASSERT_TRUE(run_until([&] { return !signature->model->has_unsaved_edits(); }));
    // Back in the editor, with nothing left unsaved: the page goes at once.
    input.click_middle(editor);
    ASSERT_TRUE(run_until([&] { return editor.has_focus(); }));
    signature.reset();

    // Chosen as the keyboard does, the editor keeping the focus until its
    // pane goes.
    content().stack().set_visible_child("general");
    ASSERT_TRUE(run_until([&] { return content().current_page() == "general"; }));
    flush_main_queue();
    EXPECT_TRUE(visible_alerts().empty());
    // The window still answers the user.
    input.click_middle(*label_showing(content().sidebar(), "Advanced"));
    EXPECT_TRUE(run_until([&] { return content().current_page() == "advanced"; }));
}

TEST_F(PreferenceWindowSignatureTest, UnsavedEditsAskBeforeThePageIsLeftOrTheWindowClosed) {
    struct row {
        const char* name;
        bool close_window;  // else another page is chosen
        int answer;         // Cancel, Don't Save, Save
        bool gone;
        bool stored;
    };
    // Each round edits the signature shown then; Cancel keeps the edits for
    // the next round, which adds its own.
    const row rows[] = {
        {"page, cancel", false, 0, false, false},  {"page, save", false, 2, true, true},
        {"window, cancel", true, 0, false, false}, {"window, don't save", true, 1, true, false},
        {"window, save", true, 2, true, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        if (!opener->controller() || content().current_page() != "signature") {
            ASSERT_TRUE(open_signature_page());
        }
        auto signature = pane<VKOPrefSignatureViewController>();
        const std::string edit = std::string("[") + r.name + "]";
        ASSERT_TRUE(kova_test::signature_page(*signature).type(edit));
        const auto before = stored_html();

        if (r.close_window)
            opener->controller()->window()->close();
        else
            content().stack().set_visible_child("organize");
        ASSERT_TRUE(run_until([] { return visible_alerts().size() == 1; }));
        EXPECT_EQ(content().current_page(), "signature");
        EXPECT_EQ(content().stack().get_visible_child_name(), "signature");
        visible_alerts().front()->response(r.answer);
        if (r.gone && r.close_window) {
            EXPECT_TRUE(run_until([&] { return !opener->controller(); }));
        } else if (r.gone) {
            EXPECT_TRUE(run_until([&] { return content().current_page() == "organize"; }));
        } else {
            run_until([] { return false; }, std::chrono::milliseconds(300));
            ASSERT_TRUE(opener->controller());
            EXPECT_EQ(content().pane(), signature) << "the pane with the edits stays";
            EXPECT_EQ(content().stack().get_visible_child_name(), "signature");
            EXPECT_TRUE(signature->model->has_unsaved_edits());
        }
        if (r.stored)
            EXPECT_TRUE(run_until([&] { return stored_html().find(edit) != std::string::npos; }))
                << stored_html();
        else
            EXPECT_EQ(stored_html(), before);
    }
    // Without edits, nothing is asked.
    ASSERT_TRUE(open_signature_page());
    content().stack().set_visible_child("accounts");
    EXPECT_TRUE(run_until([&] { return content().current_page() == "accounts"; }));
    EXPECT_TRUE(visible_alerts().empty());
}

}  // namespace
