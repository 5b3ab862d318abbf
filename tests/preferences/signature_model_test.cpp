// The Signature pane's save with a fake editor: Save follows unsaved edits
// through a failed save, an edit made while a save runs, and a switch of
// account, which asks first.
#include <gtest/gtest.h>

#include <future>

#include "composer/message/signature_proxy_sender.h"
#include "preferences/model/signature_model.h"
#include "store/in_transaction.h"
#include "tests/composer/composer_fixture.h"

namespace kova_test {
namespace {

// Records what the pane would show.
struct fake_pane {
    // Starts off, so a test that finds it on knows that the model switched it on.
    bool save_enabled = false;
    int errors = 0;
    int editor_loads = 0;
    // Keeps each question's callback unanswered, so that a test can look at the model while the
    // question is open and answer it later through questions.back().
    std::vector<std::function<void(VKOPrefSignatureModel::unsaved_answer)>> questions;

    // The callbacks hold a plain pointer to this object, so it must not be moved or copied once
    // attached, and it has to exist whenever the model calls them.
    void attach(VKOPrefSignatureModel& model) {
        model.set_save_enabled = [this](bool on) { save_enabled = on; };
        // Does nothing, since no test looks at the spinner, but gives the model something to call.
        model.set_spinner_visible = [](bool) {};
        model.show_error = [this](const VKOError&) { ++errors; };
        model.show_in_editor = [this](const std::shared_ptr<VKOSignatureProxySender>&) {
            ++editor_loads;
        };
        model.ask_unsaved = [this](auto answer) { questions.push_back(std::move(answer)); };
    }
};

// Starts each test with ann's signature in the editor and no edits. Both accounts own one stored
// signature, whose html is their address, so a switch has somewhere to go.
class SignatureModelTest : public ComposerTest {
  protected:
    void SetUp() override {
        ComposerTest::SetUp();
        write([&](transaction& tx) {
            ann_ = make_account(tx, "ann@example.com");
            bob_ = make_account(tx, "bob@example.com");
            // The list holds copies of the two pointers. They still compare equal to the members,
            // which is how the last line of the loop picks the member that receives the signature.
            for (auto& account : {ann_, bob_}) {
                auto s = tx.insert<VKOSignature>();
                s->set_account(account);
                s->set_signHtml("<p>" + *account->mail() + "</p>");
                (account == ann_ ? ann_signature_ : bob_signature_) = s;
            }
        });
        model_ = std::make_shared<VKOPrefSignatureModel>();
        pane_.attach(*model_);
        model_->render_account_signature(on_main(ann_));
        // The tests dereference the proxy without checking it; a fatal failure in SetUp keeps the
        // test body from running.
        ASSERT_TRUE(model_->proxy());
        settle();
    }

    // Lets the main queue run what was queued (flag changes, completions).
    void settle() {
        model_->op_queue.wait_until_all_operations_finished();
        // The order matters: operations that finish queue work for the main loop, so the loop runs
        // after the wait. The condition is never true, which makes run_until run for the whole 50
        // ms.
        run_until([] { return false; }, std::chrono::milliseconds(50));
    }

    void edit(const std::string& html) {
        model_->proxy()->html = html;
        model_->proxy()->mark_modified();
        settle();
    }

    // The signature must still exist in the store, because the entity found for this transaction
    // is dereferenced. A missing html reads as empty text, in which a search finds nothing.
    std::string stored_html(const std::shared_ptr<VKOSignature>& s) {
        return read<std::string>(
            [&](transaction& tx) { return in_transaction(tx, s)->signHtml().value_or(""); });
    }

    std::shared_ptr<VKOAccount> ann_, bob_;
    std::shared_ptr<VKOSignature> ann_signature_, bob_signature_;
    std::shared_ptr<VKOPrefSignatureModel> model_;
    fake_pane pane_;
};

TEST_F(SignatureModelTest, ASavedEditDisablesSaveAndIsStored) {
    // Loading a signature into the editor does not count as an edit.
    EXPECT_FALSE(pane_.save_enabled);
    edit("<p>Ann, editor</p>");
    EXPECT_TRUE(pane_.save_enabled);
    model_->save_signature();
    settle();
    EXPECT_FALSE(pane_.save_enabled);
    EXPECT_FALSE(model_->has_unsaved_edits());
    EXPECT_NE(stored_html(ann_signature_).find("Ann, editor"), std::string::npos);
}

TEST_F(SignatureModelTest, ASavedSignatureGoesIntoNewBodiesExactlyWhenItShowsSomething) {
    struct row {
        const char* html;
        int use;
    };
    // Text or an image counts as showing something; white space and a line break do not. The
    // expected values alternate between 1 and 0, so each save has to change what the one before it
    // left.
    const row rows[] = {{"<p>Ann, signed</p>", 1},
                        {"<p> <br></p>", 0},
                        {"<p><img src=\"logo.png\"></p>", 1},
                        {"", 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.html);
        edit(r.html);
        model_->save_signature();
        settle();
        EXPECT_EQ(
            read<int>([&](transaction& tx) { return in_transaction(tx, ann_)->useSignature(); }),
            r.use);
    }
    // Only ann's signature was saved, so bob's flag has to keep its 0.
    EXPECT_EQ(read<int>([&](transaction& tx) { return in_transaction(tx, bob_)->useSignature(); }),
              0);
}

TEST_F(SignatureModelTest, AFailedSaveLeavesTheEditsUnsavedAndSaveEnabled) {
    edit("<p>Lost?</p>");
    // Removed behind the model's back after the edit, so the save finds no signature to write to.
    write([&](transaction& tx) { tx.remove(in_transaction(tx, ann_signature_)); });
    model_->save_signature();
    settle();
    EXPECT_EQ(pane_.errors, 1);
    // The edit exists only in the editor now. If the failed save cleared this mark, Save would go
    // off and the user could not try again.
    EXPECT_TRUE(model_->proxy()->is_modified());
    EXPECT_TRUE(pane_.save_enabled);
}

TEST_F(SignatureModelTest, AnEditDuringASaveKeepsSaveEnabledAfterIt) {
    // Hold the queue so that the edit lands while the save waits to run.
    std::promise<void> release;
    // A shared future can be copied, so the block holds its own copy of it.
    auto gate = release.get_future().share();
    auto hold = std::make_shared<VKOBaseOperation>();
    hold->set_execute_block([gate](const std::shared_ptr<VKOBaseOperation>& self) {
        gate.wait();
        self->finish({}, nullptr);
    });
    model_->op_queue.add_operation(hold);
    // From here until the release, edit() and settle() cannot be used: they wait for every
    // operation, and the held one finishes only after the release. So the edit is spelled out and
    // only the main loop is run.
    model_->proxy()->html = "<p>First</p>";
    model_->proxy()->mark_modified();
    run_until([] { return false; }, std::chrono::milliseconds(50));
    model_->save_signature();
    model_->proxy()->html = "<p>Second</p>";
    model_->proxy()->mark_modified();
    run_until([] { return false; }, std::chrono::milliseconds(50));
    release.set_value();
    settle();
    // The save that just ran was asked for before the second edit, so its success must not clear
    // the mark that this edit set.
    EXPECT_TRUE(model_->proxy()->is_modified());
    EXPECT_TRUE(pane_.save_enabled);
    model_->save_signature();
    settle();
    EXPECT_FALSE(pane_.save_enabled);
    EXPECT_NE(stored_html(ann_signature_).find("Second"), std::string::npos);
}

TEST_F(SignatureModelTest, SwitchingAccountWithUnsavedEditsAsksFirst) {
    struct row {
        const char* name;
        VKOPrefSignatureModel::unsaved_answer answer;
        bool switched;
        bool ann_stored;
    };
    const row rows[] = {
        {"cancel", VKOPrefSignatureModel::unsaved_answer::cancel, false, false},
        {"discard", VKOPrefSignatureModel::unsaved_answer::discard, true, false},
        {"save", VKOPrefSignatureModel::unsaved_answer::save, true, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Called directly and not through choose_account, which would ask about the edits that the
        // cancel row leaves behind.
        model_->render_account_signature(on_main(ann_));
        settle();
        // The row's name is part of the text, so html stored or left over from another row cannot
        // satisfy the search below.
        const std::string text = std::string("<p>Edit before ") + r.name + "</p>";
        edit(text);
        const auto before = pane_.questions.size();
        // Empty means that the callback has not run, which differs from running with false. The
        // check before the answer looks at that, not at the value inside.
        std::optional<bool> switched;
        model_->choose_account(on_main(bob_), [&](bool s) { switched = s; });
        ASSERT_EQ(pane_.questions.size(), before + 1) << "asked before anything is dropped";
        EXPECT_FALSE(switched);
        pane_.questions.back()(r.answer);
        settle();
        ASSERT_TRUE(switched);
        EXPECT_EQ(*switched, r.switched);
        EXPECT_EQ(stored_html(ann_signature_).find(text) != std::string::npos, r.ann_stored);
        if (!r.switched) {
            EXPECT_TRUE(model_->has_unsaved_edits());
        }
    }
    // Without edits the switch happens at once.
    const auto asked = pane_.questions.size();
    bool switched = false;
    // There is no settle() after this call, so the callback must run before it returns. The save
    // row left the model on bob, so this is a real change of account.
    model_->choose_account(on_main(ann_), [&](bool s) { switched = s; });
    EXPECT_TRUE(switched);
    EXPECT_EQ(pane_.questions.size(), asked);
}

TEST_F(SignatureModelTest, ASaveThatFailsWhileSwitchingKeepsTheAccountAndItsEdits) {
    edit("<p>Kept</p>");
    write([&](transaction& tx) { tx.remove(in_transaction(tx, ann_signature_)); });
    // Kept to show that the very same object stays in the editor, not one loaded again for ann,
    // which would lack the edit.
    const auto proxy = model_->proxy();
    std::optional<bool> switched;
    model_->choose_account(on_main(bob_), [&](bool s) { switched = s; });
    ASSERT_EQ(pane_.questions.size(), 1u);
    pane_.questions.back()(VKOPrefSignatureModel::unsaved_answer::save);
    settle();
    ASSERT_TRUE(switched) << "the pane learns the outcome";
    EXPECT_FALSE(*switched);
    EXPECT_EQ(model_->proxy(), proxy);
    EXPECT_TRUE(model_->has_unsaved_edits());
    EXPECT_EQ(pane_.errors, 1);
}

TEST_F(SignatureModelTest, AnAccountWithoutSignatureShowsTheErrorAndKeepsTheEditor) {
    std::shared_ptr<VKOAccount> bare;
    write([&](transaction& tx) { bare = make_account(tx, "bare@example.com"); });
    const auto loads = pane_.editor_loads;
    const auto proxy = model_->proxy();
    // The checks follow without settling, so the error has to be reported within this call.
    model_->render_account_signature(on_main(bare));
    EXPECT_EQ(pane_.errors, 1);
    EXPECT_EQ(pane_.editor_loads, loads);
    EXPECT_EQ(model_->proxy(), proxy);
}

}  // namespace
}  // namespace kova_test
