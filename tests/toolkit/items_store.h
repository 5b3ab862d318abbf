// A small store of ranked items and a table controller over it, for tests
// of the road from a commit to the rows on screen.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "platform/entity/main_context.h"
#include "platform/entity/monitor.h"
#include "platform/entity/stack.h"
#include "tests/support/main_loop.h"
#include "tests/support/test_env.h"
#include "toolkit/controllers/table_view_controller.h"
#include "toolkit/layers/label_view.h"

namespace kova_test {

// How many item objects have been made: each is a row read from the store.
inline std::atomic<int> items_made{0};

// Each call builds a separate model with one entity. The factory adds to items_made every time it
// makes an object. That counter is shared by the whole process and nothing here resets it, so a
// test should compare its value before and after a step.
inline std::shared_ptr<platform::entity::model> items_model() {
    using namespace platform::entity;
    auto m = std::make_shared<model>("Items", 1);
    m->add({"Item",
            "",
            1,
            {{"title", attribute_type::string}, {"rank", attribute_type::int32}},
            {},
            [] {
                ++items_made;
                return std::make_shared<object>();
            }});
    m->finish();
    return m;
}

// The store in its own folder, with `count` items ranked 0, 10, 20, …
class items_store {
  public:
    // The listeners go in before the first write, because write waits on the two numbers they
    // record. Both capture this, so the store must stay at one address for as long as they can
    // run.
    explicit items_store(const std::string& folder, int count) {
        using namespace platform::entity;
        store = std::make_shared<stack>(items_model());
        store_options o;
        o.file = test_root() / folder / "items.sqlite";
        o.pragmas = {{"journal_mode", "WAL"}};
        o.migrate_automatically = true;
        o.infer_mapping_automatically = true;
        store->add_store(o);
        store->add_commit_listener([this](const change_set& c) { committed = c.sequence; });
        ctx = main_context::create(store);
        // applied is a plain integer while committed is atomic, so this observer has to run on the
        // thread that waits in write.
        watch = ctx->add_observer([this](const change_set& c) { applied = c.sequence; });
        // Going through write means the constructor returns only after waiting for the main
        // context to take in the first rows. A count of 3 gives ranks 0, 10 and 20, and a count of
        // 0 inserts nothing.
        write([count](transaction& tx) {
            for (int i = 0; i < count; ++i) add(tx, i * 10);
        });
    }
    // The title is derived from the rank, so rank 20 reads "item 20". Nothing here keeps ranks
    // unique.
    static std::int64_t add(platform::entity::transaction& tx, int rank) {
        auto o = tx.insert("Item");
        o->set_raw("rank", std::int64_t{rank});
        o->set_raw("title", "item " + std::to_string(rank));
        return o->row_id();
    }
    // Returns null when no item has the rank. The fetch names no sort order, so among items of
    // equal rank the one returned is not fixed.
    static std::shared_ptr<platform::entity::object> item(platform::entity::transaction& tx,
                                                          std::int64_t rank) {
        using namespace platform::entity;
        auto found = tx.fetch(fetch_request{"Item", platform::entity::key("rank") == rank, {}});
        return found.empty() ? nullptr : found.front();
    }
    // Commits and waits until the main context has told its monitors.
    bool write(std::function<void(platform::entity::transaction&)> body) {
        store->perform_write_and_wait(std::move(body));
        // A write that produces no change set leaves both numbers as they were, so if they were
        // equal the wait ends at once.
        return run_until([&] { return applied == committed.load(); });
    }

    std::shared_ptr<platform::entity::stack> store;
    std::shared_ptr<platform::entity::main_context> ctx;
    std::atomic<std::int64_t> committed{0};
    std::int64_t applied = 0;
    // Declared last and so destroyed first, while the applied field its observer writes still
    // exists.
    platform::entity::subscription watch;
};

// A row's content: the item's title, and a blue background while selected.
class titled_cell : public LMNCellView {
  public:
    std::shared_ptr<LMNLabelView> title = LMNView::make<LMNLabelView>();
    static constexpr platform::color selected_color{0.2, 0.4, 0.9, 1};

    void build_layers() override {
        title->set_frame({12, 8, 300, 20});
        title->text_layer->set_font_size(14);
        attach_subview(title);
    }
    void fill() override {
        auto* o = object_as<std::shared_ptr<platform::entity::object>>();
        // Three cases end in an empty string: no object of this type, a null pointer, or a title
        // that holds no string. Setting it even then keeps a reused cell from showing its former
        // title.
        const auto* text = o && *o ? std::get_if<std::string>(&(*o)->raw("title")) : nullptr;
        title->text_layer->set_string(text ? *text : std::string());
    }
    void set_selected(bool flag) override {
        LMNCellView::set_selected(flag);
        set_background(flag ? std::optional(selected_color)
                            : std::optional(platform::color{1, 1, 1, 1}));
    }
};

class items_controller : public VKOLMNTableViewController {
  public:
    std::shared_ptr<platform::entity::main_context> ctx;
    bool changing_key = false;
    int key_calls = 0;
    int did_update = 0;
    int reloads = 0;

    // ctx must be set before this runs. The empty condition takes in every item, and the sort on
    // rank fixes the row order as long as ranks differ.
    std::shared_ptr<platform::entity::list_monitor> make_monitor() override {
        return std::make_shared<platform::entity::list_monitor>(
            ctx, platform::entity::fetch_request{"Item", {}, {{"rank", true}}});
    }
    // Calls are counted even while changing_key is off. If it is switched on after three calls,
    // the next key is "4", and every later call gives yet another one.
    std::string updater_guid() override {
        ++key_calls;
        return changing_key ? std::to_string(key_calls) : VKOLMNTableViewController::updater_guid();
    }
    void updater_did_update(VKOLMNTableMonitorUpdater&) override { ++did_update; }
    std::shared_ptr<LMNCellView> table_view_make_cell_view(LMNTableView&) override {
        return LMNView::make<titled_cell>();
    }
    // Counts full reloads and still performs them, so a test can tell a reload from an update
    // applied row by row.
    void reload() override {
        ++reloads;
        VKOLMNTableViewController::reload();
    }
};

}  // namespace kova_test
