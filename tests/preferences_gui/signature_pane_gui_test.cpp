// The Signature pane on a display with the composer's real editor: the chosen
// account's signature in the page, an edit saved through "Save", and a
// switch of account over unsaved edits that asks first.
#include <gtest/gtest.h>

#include <gtkmm.h>
#include <gtkmm/init.h>

#include "composer/drafts/draft_utility.h"
#include "composer/message/signature_proxy_sender.h"
#include "content/html_manager.h"
#include "platform/foundation/user_defaults.h"
#include "preferences/ui/signature_pane.h"
#include "store/in_transaction.h"
#include "tests/composer/composer_fixture.h"
#include "tests/preferences_gui/signature_page.h"
#include "tests/preferences_gui/visible_alerts.h"

namespace kova_test {
namespace {

// Fixture for the pane in a real window over a store holding two accounts. Ann has order 0 and Bob
// order 1, and the tests rely on these as the chooser's indexes. Each account has one signature
// with its own address in it, so the text on the page tells whose signature is loaded.
class SignaturePaneTest : public ComposerTest {
  protected:
    // Runs once for the suite, before any SetUp, because GTK must be initialised before the pane
    // and window are built.
    static void SetUpTestSuite() {
        gtk_init();
        Gtk::init_gtkmm_internals();
    }

    void SetUp() override {
        ComposerTest::SetUp();
        std::filesystem::create_directories(root_ / "RenderSignature" / "Assets");
        VKOHtmlManager::shared().copy_composer_scripts(root_ / "RenderSignature" / "Assets");
        // The chosen account is kept under this key in shared defaults, and the account-switching
        // test changes it. Clearing it keeps a choice made in one test from deciding which account
        // the next one opens on.
        platform::user_defaults::shared().remove("pref_signature_account_key");
        write([&](transaction& tx) {
            ann_ = make_account(tx, "ann@example.com");
            bob_ = make_account(tx, "bob@example.com");
            ann_->set_order(0);
            bob_->set_order(1);
            for (auto& account : {ann_, bob_}) {
                auto s = tx.insert<VKOSignature>();
                s->set_account(account);
                s->set_signHtml("<p>Signed " + *account->mail() + "</p>");
                (account == ann_ ? ann_signature_ : bob_signature_) = s;
            }
        });
        // Built only after the accounts, signatures and scripts are in place, so that the pane
        // finds them when it starts.
        pane_ = std::make_shared<VKOPrefSignatureViewController>();
        window_ = new Gtk::Window();
        window_->set_default_size(500, 400);
        window_->set_child(pane_->view());
        window_->present();
    }

    // Runs even when an ASSERT has ended the test early, so a question may still be open. Each is
    // answered with 0, the Cancel answer, and has to disappear before the window and then the pane
    // go. Pending preference work is finished before the base fixture is torn down.
    void TearDown() override {
        for (auto* dialog : visible_alerts()) dialog->response(0);
        run_until([] { return visible_alerts().empty(); });
        window_->destroy();
        pane_.reset();
        VKOPreferenceData::shared().finish_pending();
        ComposerTest::TearDown();
    }

    // A new helper for each call is enough: it holds only a reference to the pane, and the mark
    // set by mark() lives in the page's document, where a later helper's shows() finds it.
    signature_page page() { return signature_page(*pane_); }
    platform::script_answer eval(const std::string& script) { return page().eval(script); }
    void mark_page() { page().mark(); }
    bool page_shows(const std::string& expected) { return page().shows(expected); }
    bool type(const std::string& text) { return page().type(text); }

    // Reads the stored value in a transaction of its own, not the object the test holds. A
    // signature without HTML gives an empty string.
    std::string stored_html(const std::shared_ptr<VKOSignature>& s) {
        return read<std::string>(
            [&](transaction& tx) { return in_transaction(tx, s)->signHtml().value_or(""); });
    }

    std::shared_ptr<VKOAccount> ann_, bob_;
    std::shared_ptr<VKOSignature> ann_signature_, bob_signature_;
    std::shared_ptr<VKOPrefSignatureViewController> pane_;
    Gtk::Window* window_ = nullptr;
};

TEST_F(SignaturePaneTest, TheEditorShowsTheAccountsSignatureAndSaveStoresAnEdit) {
    ASSERT_TRUE(pane_->signature_editor_controller);
    ASSERT_TRUE(page_shows("Signed ann@example.com"));
    EXPECT_FALSE(pane_->btn_org_update.get_sensitive());

    ASSERT_TRUE(type(" and edited"));
    pane_->act_update_signature();
    ASSERT_TRUE(run_until(
        [&] { return stored_html(ann_signature_).find("and edited") != std::string::npos; }));
    // Waited for separately from the stored text, since the model may drop its unsaved state only
    // after the store has the edit.
    EXPECT_TRUE(run_until([&] { return !pane_->model->has_unsaved_edits(); }));
    EXPECT_FALSE(pane_->btn_org_update.get_sensitive());
    EXPECT_EQ(stored_html(bob_signature_), "<p>Signed bob@example.com</p>");
}

TEST_F(SignaturePaneTest, ASavedSignatureGoesIntoANewMessageAndAReplyOfItsAccount) {
    std::shared_ptr<VKOMessage> received;
    write([&](transaction& tx) {
        auto ann = in_transaction(tx, ann_);
        received = add_message(tx, ann, "18c0ffee", at(), {folder_type::inbox});
        received->set_from(address(tx, "bob@example.com", "Bob"));
        received->set_subject("Lunch");
    });
    ASSERT_TRUE(page_shows("Signed ann@example.com"));
    ASSERT_TRUE(type(" and typed here"));
    pane_->act_update_signature();
    ASSERT_TRUE(run_until(
        [&] { return stored_html(ann_signature_).find("and typed here") != std::string::npos; }));

    // A new message has no original, so only reply and forward get the received one.
    for (const auto type : {composer_type::new_, composer_type::reply, composer_type::forward}) {
        SCOPED_TRACE(static_cast<int>(type));
        const auto body = read<std::string>([&](transaction& tx) {
            VKOComposerInfo info;
            info.type = type;
            info.selected_folder = folder(in_transaction(tx, ann_), folder_type::inbox);
            if (type != composer_type::new_) info.reply_message = in_transaction(tx, received);
            return VKODraftUtility::create_draft(info, tx)->html().value_or("");
        });
        // The search for the edit starts at the signature block's offset, so the same words
        // earlier in the body would not count.
        const auto block = body.find("<div class=\"gmail_signature\">");
        ASSERT_NE(block, std::string::npos) << body;
        EXPECT_NE(body.find("and typed here", block), std::string::npos) << body;
    }
}

TEST_F(SignaturePaneTest, ChoosingAnotherAccountOverUnsavedEditsAsksFirst) {
    // One round per answer. The name also goes into the typed text, as in "Before save", so an
    // edit stored in one round can't be mistaken for that of another.
    struct row {
        const char* name;
        int answer;  // Cancel, Don't Save, Save
        bool switched;
        bool ann_stored;
    };
    // Cancel last: it leaves edits that the next round would be asked about.
    const row rows[] = {
        {"discard", 1, true, false}, {"save", 2, true, true}, {"cancel", 0, false, false}};
    auto& chooser = *pane_->choose_account_controller;
    auto& defaults = platform::user_defaults::shared();
    ASSERT_TRUE(page_shows("Signed ann@example.com"));
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Back on Ann without edits: no question.
        mark_page();
        // In the first round Ann is already chosen, yet the marked page must still be replaced:
        // choosing an account again reloads its signature. Later rounds come back from Bob.
        chooser.pop_up_button.choose(0);
        ASSERT_TRUE(page_shows("Signed ann@example.com"));
        ASSERT_TRUE(visible_alerts().empty());
        const std::string edit = std::string("Before ") + r.name;
        ASSERT_TRUE(type(edit));

        chooser.pop_up_button.choose(1);
        ASSERT_TRUE(run_until([] { return visible_alerts().size() == 1; }));
        // Marked while the question is open, so the mark tells the outcomes apart: a switch loads
        // a page without it, and Cancel leaves it in place.
        mark_page();
        visible_alerts().front()->response(r.answer);
        if (r.switched) {
            EXPECT_TRUE(page_shows("Signed bob@example.com"));
            EXPECT_EQ(chooser.pop_up_button.selected_index(), 1u);
            EXPECT_EQ(defaults.text("pref_signature_account_key"), "bob@example.com");
        } else {
            // Nothing signals that a switch did not happen, so the loop runs for a fixed time to
            // let a wrong one show itself.
            run_until([] { return false; }, std::chrono::milliseconds(300));
            EXPECT_TRUE(eval("document.body.hasAttribute('data-old')").value == true)
                << "the page with the edits stays";
            EXPECT_NE(pane_->model->proxy()->html.find(edit), std::string::npos);
            // The button had already been moved to 1 by the choice above, so Cancel has to put it
            // back to 0.
            EXPECT_EQ(chooser.pop_up_button.selected_index(), 0u);
            ASSERT_TRUE(chooser.model->selected_account());
            EXPECT_EQ(chooser.model->selected_account()->mail(), "ann@example.com");
            EXPECT_EQ(defaults.text("pref_signature_account_key"), "ann@example.com");
            EXPECT_TRUE(pane_->btn_org_update.get_sensitive());
        }
        // For "discard" and "cancel" the edit must be missing from Ann's stored HTML, and for
        // "save" it must be there, although Bob is the one shown by then.
        EXPECT_EQ(stored_html(ann_signature_).find(edit) != std::string::npos, r.ann_stored);
    }
}

}  // namespace
}  // namespace kova_test
