// The detail pane on a real store and real page renders, with a fake web
// view that records what the pane evaluates, loads and pops up, and
// recorders in place of the action manager, the browser and the file
// manager.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mainwindow/detail/detail_full_web_view_controller.h"
#include "platform/dispatch/queue.h"
#include "platform/entity/main_context.h"
#include "tests/content/render_fixture.h"
#include "tests/support/main_loop.h"

namespace kova_test {

// Stands in for the page and the services around the detail pane, so a test can act on the pane
// and then compare what was recorded. DetailTest passes one FakeWebView and a set of recording
// callbacks to the pane through VKODetailServices. The fake answers scripts and, by default,
// commits loads inside the call itself; anything the pane defers still needs the main loop, which
// show and drain run. The callbacks capture the fixture, so the pane is released before the rest
// is torn down.
class FakeWebView : public VKODetailWebViewProtocol {
  public:
    std::vector<std::string> scripts;
    // Grows in step with remote_loads: the same index in both describes one load.
    std::vector<std::filesystem::path> loads;
    // Whether each load allowed remote content.
    std::vector<bool> remote_loads;
    std::vector<platform::menu> menus;
    // The page answers every evaluation with this.
    std::function<VKOScriptAnswer(const std::string&)> answer = [](const std::string&) {
        return VKOScriptAnswer{};
    };
    // A load replaces the page at once unless told to wait.
    bool commit_loads = true;

    // The script is recorded before the answer is made, and done runs before this returns, so code
    // that evaluates a script must be ready for its completion at once.
    void evaluate(const std::string& script, std::function<void(VKOScriptAnswer)> done) override {
        scripts.push_back(script);
        done(answer(script));
    }
    void load_page(const std::filesystem::path& page, bool remote_images) override {
        loads.push_back(page);
        remote_loads.push_back(remote_images);
        // The load is already recorded here, so a commit handler sees it. With commit_loads off,
        // the test calls commit itself when the page should change.
        if (commit_loads) commit(page);
    }
    void commit(const std::optional<std::filesystem::path>& page) {
        // The handler is an empty function until someone sets it, and calling an empty
        // std::function throws.
        if (on_page_committed) on_page_committed(page);
    }
    bool popup_menu(const platform::menu& menu) override {
        menus.push_back(menu);
        return true;
    }
    void style(bool) override {}
    Gtk::Widget* widget() override { return nullptr; }

    // Evaluated scripts that call the function.
    std::vector<std::string> calls_of(const std::string& function) const {
        std::vector<std::string> out;
        // The opening bracket belongs to the prefix, so asking for "vko_set" does not also return
        // calls of "vko_set_icon".
        for (const auto& s : scripts)
            if (s.rfind(function + "(", 0) == 0) out.push_back(s);
        return out;
    }
};

// The JSON parameter of a call text "f('<base64>')".
inline nlohmann::json call_parameter(const std::string& call) {
    // In f('e30=') the opening pair is at 1 and the closing one at 7, so 7 - 1 - 2 = 4 characters
    // are taken from 3. A call without a quoted argument, such as f();, gives JSON null.
    const auto open = call.find("('");
    const auto close = call.rfind("')");
    if (open == std::string::npos || close == std::string::npos) return nullptr;
    const std::string encoded = call.substr(open + 2, close - open - 2);
    gsize size = 0;
    // GLib allocates the decoded bytes, so they must be released with g_free. The length comes
    // from size, as the data is not a text ending in a zero byte.
    std::unique_ptr<guchar, decltype(&g_free)> bytes(g_base64_decode(encoded.c_str(), &size),
                                                     g_free);
    return nlohmann::json::parse(std::string(reinterpret_cast<const char*>(bytes.get()), size));
}

class DetailTest : public RenderTest {
  protected:
    void SetUp() override {
        RenderTest::SetUp();
        // The store has to exist first, which RenderTest::SetUp sees to, and the main context is
        // then created on it.
        platform::entity::stack::set_default_stack(store_);
        main_ = platform::entity::main_context::create(store_);
        VKODetailServices services;
        services.account_manager = manager_;
        services.main_context = main_;
        services.run_action = [this](const std::shared_ptr<VKORunActionInfo>& info) {
            ran_.push_back(info);
        };
        services.perform_action = [this](vko_action_type type, VKOActionManager::arguments args) {
            performed_.emplace_back(type, std::move(args));
        };
        // The pane gets the very object the test holds, so its records can be read and its answer
        // changed at any point.
        services.make_web_view = [this] { return view_; };
        services.open_url = [this](const std::string& url) {
            opened_.push_back(url);
            return true;
        };
        services.reveal = [this](const std::filesystem::path& file) { revealed_.push_back(file); };
        // Read at each call, so a test can set downloads_ after SetUp; left unset, it means no
        // folder.
        services.downloads_folder = [this] { return downloads_; };
        services.inbox_kova_image = [] { return std::optional<std::filesystem::path>(); };
        pane_ = VKODetailFullWebViewController::make(std::move(services));
    }
    void TearDown() override {
        // The pane goes first because its services hold the main context and callbacks into this
        // fixture. Resetting main_ alone would not release the context.
        pane_.reset();
        main_.reset();
        platform::entity::stack::set_default_stack(nullptr);
        RenderTest::TearDown();
    }

    template <class E>
    std::shared_ptr<E> live(const std::shared_ptr<E>& row) {
        // Finds the main context's object for the same row, since rows made in a transaction are
        // not the ones the pane works with. The cast is unchecked and relies on the lookup by E's
        // own entity.
        return std::static_pointer_cast<E>(
            main_->objects().object_with_id(E::entity_description(), row->row_id()));
    }

    // A thread of `count` inbox messages an hour apart, oldest first.
    std::vector<std::shared_ptr<VKOMessage>> thread_of(int count, const std::string& id = "t") {
        std::vector<std::shared_ptr<VKOMessage>> rows;
        write([&](transaction& tx) {
            for (int i = 0; i < count; ++i)
                rows.push_back(message(tx, id, i, "message " + std::to_string(i),
                                       "<p>body " + std::to_string(i) + "</p>"));
        });
        std::vector<std::shared_ptr<VKOMessage>> out;
        // Looked up after the write block, once the rows have been stored.
        for (auto& r : rows) out.push_back(live(r));
        return out;
    }

    // Selects the threads and waits for their page to load.
    void show(const std::vector<std::shared_ptr<VKOThread>>& threads) {
        // Counted before the selection, so a load that happens inside select_threads is noticed
        // too.
        const auto before = view_->loads.size();
        pane_->select_threads(threads);
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_TRUE(run_until([&] { return view_->loads.size() > before; }));
    }
    void show(const std::shared_ptr<VKOThread>& thread) { show(std::vector{thread}); }

    void drain() {
        bool flushed = false;
        // The block lines up behind what the main queue already holds. Work on other queues, or
        // queued later, is not waited for.
        platform::main_queue().async([&] { flushed = true; });
        ASSERT_TRUE(run_until([&] { return flushed; }));
    }

    static std::string page_id(const std::shared_ptr<VKOMessage>& m) {
        // The page writes ids with underscores, so "a-b" becomes "a_b". The message must have a
        // zguid, as the optional is read unchecked.
        std::string id = *m->zguid();
        std::replace(id.begin(), id.end(), '-', '_');
        return id;
    }

    std::shared_ptr<platform::entity::main_context> main_;
    std::shared_ptr<VKOAccountManager> manager_ = std::make_shared<VKOAccountManager>();
    // Created with the fixture, before SetUp hands it to the pane, and still readable after the
    // pane is gone.
    std::shared_ptr<FakeWebView> view_ = std::make_shared<FakeWebView>();
    std::shared_ptr<VKODetailFullWebViewController> pane_;
    std::vector<std::shared_ptr<VKORunActionInfo>> ran_;
    std::vector<std::pair<vko_action_type, VKOActionManager::arguments>> performed_;
    std::vector<std::string> opened_;
    std::vector<std::filesystem::path> revealed_;
    std::optional<std::filesystem::path> downloads_;
};

}  // namespace kova_test
