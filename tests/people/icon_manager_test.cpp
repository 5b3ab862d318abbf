/*
 * Checks the manager that sits between callers and the look-up and fetch operations: its two
 * answer caches, the joining and dropping of waiting look-ups, the single fetch per address, the
 * notice after a new picture, and the reset. A request goes to a cache or the look-up queue first;
 * a fetch follows only if a caller allowed it and the row has not been fetched. Answers may arrive
 * later, so tests pump the main loop until they come, and a gate operation stops the look-up queue
 * when requests have to pile up.
 */
#include "people/icon_manager.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "platform/foundation/notification_center.h"
#include "tests/people/icon_fixture.h"

namespace fs = std::filesystem;

namespace kova_test {
namespace {

using type = icon_module_type;

class IconManagerTest : public IconTest {
  protected:
    void SetUp() override {
        IconTest::SetUp();
        // Made after the base set-up, because start() needs the icons folder that is created
        // there.
        manager = std::make_shared<VKOIconManager>();
        manager->start(icons);
    }
    void TearDown() override {
        // A running fetch may still use the module factory, so the queue is drained before the
        // base class resets it. A fetch that never ends would block here, so a test that hangs a
        // module has to end it first.
        manager->fetch_icon_queue.wait_until_all_operations_finished();
        IconTest::TearDown();
    }

    // The answer of icon_for_row, pumping the main loop until it comes.
    std::optional<VKOGetIconResult> ask(const std::string& mail, bool fetch,
                                        std::optional<std::string> requester = std::nullopt) {
        // Kept apart from the answer, because an empty answer is a proper outcome and must not
        // look like no answer yet.
        bool answered = false;
        std::optional<VKOGetIconResult> answer;
        manager->icon_for_row(mail, "", false, fetch, requester.value_or(mail),
                              [&](std::optional<VKOGetIconResult> r) {
                                  answer = std::move(r);
                                  answered = true;
                              });
        // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_TRUE(run_until([&] { return answered; }));
        return answer;
    }

    // Holds the look-up queue until release() so requests pile up behind it.
    void hold_look_ups() {
        // The gate's block stores the operation and returns without finishing it, so it occupies
        // the queue until release() finishes it. Waiting until it is stored guarantees that the
        // gate is running, not merely queued, before a test adds requests.
        auto gate = std::make_shared<VKOBaseOperation>();
        gate->set_execute_block([this](const std::shared_ptr<VKOBaseOperation>& op) {
            std::lock_guard lock(gate_mutex);
            held = op;
        });
        manager->get_icon_queue.add_operation(gate);
        ASSERT_TRUE(run_until([&] {
            std::lock_guard lock(gate_mutex);
            return held != nullptr;
        }));
    }
    void release() {
        std::lock_guard lock(gate_mutex);
        // Does nothing when no gate is held, and the reset below makes a second call harmless too.
        if (held) held->finish({}, nullptr);
        held.reset();
    }

    // Answers of icon_for_row collected from any thread.
    struct answers {
        std::mutex mutex;
        std::map<std::string, std::vector<std::optional<VKOGetIconResult>>> by_mail;
        // Counts callbacks, including those that brought no result, so a test can wait until each
        // request was answered in some way.
        std::size_t count() {
            std::lock_guard lock(mutex);
            std::size_t n = 0;
            for (const auto& [mail, list] : by_mail) n += list.size();
            return n;
        }
        std::vector<std::optional<VKOGetIconResult>> of(const std::string& mail) {
            std::lock_guard lock(mutex);
            // Returns a copy made under the lock; an address without answers gives an empty list.
            return by_mail[mail];
        }
    };
    // Exactly one callback without a result. An empty list means the callback has not come and
    // does not qualify.
    static bool answered_nothing(const std::vector<std::optional<VKOGetIconResult>>& list) {
        return list.size() == 1 && !list.front();
    }
    void ask_async(const std::string& mail, bool fetch, answers& into) {
        manager->icon_for_row(mail, "", false, fetch, mail,
                              [&into, mail](std::optional<VKOGetIconResult> r) {
                                  std::lock_guard lock(into.mutex);
                                  into.by_mail[mail].push_back(std::move(r));
                              });
    }

    std::shared_ptr<VKOIconManager> manager;
    std::mutex gate_mutex;
    std::shared_ptr<VKOBaseOperation> held;
};

TEST_F(IconManagerTest, AnInactiveManagerAnswersNothingAtOnce) {
    manager->set_active(false);
    bool answered = false;
    manager->icon_for_row("ann@x.com", "", false, true, "ann@x.com",
                          [&](std::optional<VKOGetIconResult> r) {
                              EXPECT_FALSE(r);
                              answered = true;
                          });
    // Checked without pumping the loop: the callback has to run before icon_for_row returns, with
    // no operation queued and no row inserted.
    EXPECT_TRUE(answered);
    EXPECT_EQ(manager->get_icon_queue.operation_count(), 0u);
    EXPECT_FALSE(row("ann@x.com"));
}

TEST_F(IconManagerTest, CachedAnswersGoOnlyToTheSameRequester) {
    set_row("ann@x.com", 2, 1);
    write_png(icons / "Contact" / "ann@x.com.png", picture(64, 64));
    auto first = ask("ann@x.com", false);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->ir_person);
    EXPECT_TRUE(manager->gir_cache.get("ann@x.com"));
    // The same address is asked for by a requester that differs only in one capital letter. The
    // cache holds the picture, yet the answer is empty.
    EXPECT_FALSE(ask("ann@x.com", false, "Ann@x.com"));
    EXPECT_FALSE(ask(" ann@x.com", false, " ann@x.com"))
        << "the key matched, the requester did not";
}

TEST_F(IconManagerTest, ARowWithoutPictureIsCachedAndFetchedOnceWhenAllowed) {
    use_modules({{type::icon_contacts, nullptr}});
    auto first = ask("ann@x.com", false);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->ir_person);
    EXPECT_TRUE(manager->failed_cache.get("ann@x.com")) << "answered from memory next time";
    EXPECT_TRUE(ask("ann@x.com", false));
    EXPECT_TRUE(runs->empty()) << "no fetch without leave";

    // Both requests may fetch, but the module runs once: the first fetch marks the row with 2 even
    // though it found no picture, and that stops another.
    EXPECT_TRUE(ask("ann@x.com", true));
    EXPECT_TRUE(ask("ann@x.com", true));
    manager->fetch_icon_queue.wait_until_all_operations_finished();
    EXPECT_EQ(runs->size(), 1u);
    EXPECT_EQ(row("ann@x.com")->fetched(), 2);
}

// The hanging module keeps the first fetch pending while the other two requests arrive. The second
// one differs in case, so the pending check has to use the normalised address.
TEST_F(IconManagerTest, RequestsWhileAFetchIsPendingQueueOneFetch) {
    set_row("ann@x.com", 0);
    use_modules({{type::icon_contacts, nullptr}}, /*hang_first=*/true);
    manager->request_icon_fetch("ann@x.com");
    manager->request_icon_fetch("ANN@x.com");
    manager->request_icon_fetch("ann@x.com");
    ASSERT_TRUE(run_until([&] { return runs->size() == 1; }));
    EXPECT_EQ(manager->fetch_icon_queue.operation_count(), 1u);
    // Ends the hanging fetch, which would otherwise block TearDown. The pending mark must go with
    // it, or the address could not be fetched again.
    manager->app_moved_to_background();
    ASSERT_TRUE(run_until([&] { return manager->fetch_icon_queue.operation_count() == 0; }));
    ASSERT_TRUE(run_until([&] { return !manager->fetch_check.get("ann@x.com"); }));
}

TEST_F(IconManagerTest, AStoredPictureClearsTheCachesAndIsAnnounced) {
    use_modules({{type::icon_gravatar, picture(64, 64, 0xFF00FF00u)}});
    std::vector<std::string> posted;
    std::mutex mutex;
    auto token = platform::notification_center::default_center().add_observer(
        std::string(VKOIconManager::icon_downloaded_noty), manager.get(),
        [&](const platform::notification& note) {
            // The observer may be called on another thread than the one polling the list.
            std::lock_guard lock(mutex);
            if (auto mail = note.info<std::string>("mail")) posted.push_back(*mail);
        });
    // The initials come at once, and the fetch allowed by this request runs on behind them.
    auto first = ask("ann@x.com", true);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->ir_person);
    ASSERT_TRUE(run_until([&] {
        std::lock_guard lock(mutex);
        return !posted.empty();
    }));
    EXPECT_EQ(posted, std::vector<std::string>{"ann@x.com"});
    // By the time the notice is seen both caches have forgotten the address; a leftover entry
    // would keep answering initials.
    EXPECT_FALSE(manager->failed_cache.get("ann@x.com"));
    EXPECT_FALSE(manager->gir_cache.get("ann@x.com"));

    // Asking without leave to fetch is enough now, because the picture is read from the stored
    // file and then cached.
    auto again = ask("ann@x.com", false);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->ir_person);
    EXPECT_EQ(again->ir_image->pixel(3, 3), 0xFF00FF00u);
    EXPECT_TRUE(manager->gir_cache.get("ann@x.com"));
}

// Four requests for two addresses wait behind the gate. They make two pending entries and one
// batch, and each caller still gets its own callback.
TEST_F(IconManagerTest, CallersOfAPendingLookUpJoinItAndAreAllAnswered) {
    set_row("ann@x.com", 2, 1);
    write_png(icons / "Contact" / "ann@x.com.png", picture(64, 64));
    use_modules({{type::icon_contacts, nullptr}});
    hold_look_ups();
    answers got;
    ask_async("ann@x.com", false, got);
    ask_async("ANN@x.com ", false, got);
    ask_async("bob@x.com", false, got);
    // Joins the look-up of the line before and adds leave to fetch, which the first caller did not
    // give.
    ask_async("bob@x.com", true, got);
    EXPECT_EQ(manager->pending_count(), 2u);
    EXPECT_EQ(manager->get_icon_queue.operation_count(), 2u) << "the gate and one batch";
    release();
    ASSERT_TRUE(run_until([&] { return got.count() == 4; }));

    auto ann = got.of("ann@x.com");
    ASSERT_EQ(ann.size(), 1u);
    ASSERT_TRUE(ann[0] && ann[0]->ir_image);
    EXPECT_FALSE(ann[0]->ir_person);
    EXPECT_TRUE(answered_nothing(got.of("ANN@x.com ")))
        << "answered, with nothing for a requester that differs";
    auto bob = got.of("bob@x.com");
    ASSERT_EQ(bob.size(), 2u);
    EXPECT_TRUE(bob[0] && bob[1] && bob[0]->ir_person && bob[0]->ir_image == bob[1]->ir_image)
        << "one look-up, one picture for both";
    manager->fetch_icon_queue.wait_until_all_operations_finished();
    // Ann's row is already fetched and nobody allowed a fetch for it, so the single run belongs to
    // bob.
    EXPECT_EQ(*runs, std::vector<std::string>{"Contact"}) << "the joined caller's fetch leave counts";
    EXPECT_EQ(manager->pending_count(), 0u);
}

TEST_F(IconManagerTest, OnlyTheNewestWaitingLookUpsAreKeptAndADroppedRowAsksAgain) {
    hold_look_ups();
    answers got;
    // Three more than may wait, so p0, p1 and p2 are pushed out by the last three requests.
    const std::size_t asked = VKOIconManager::waiting_limit + 3;
    for (std::size_t i = 0; i < asked; ++i) ask_async("p" + std::to_string(i) + "@x.com", false, got);
    EXPECT_EQ(manager->pending_count(), VKOIconManager::waiting_limit);
    // The gate is still closed here, so these answers come from the dropping itself and not from a
    // look-up.
    ASSERT_TRUE(run_until([&] { return got.count() == 3; })) << "the oldest three, at once";
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(answered_nothing(got.of("p" + std::to_string(i) + "@x.com")));
    release();
    ASSERT_TRUE(run_until([&] { return got.count() == asked; }));
    auto last = got.of("p" + std::to_string(asked - 1) + "@x.com");
    ASSERT_EQ(last.size(), 1u);
    EXPECT_TRUE(last[0] && last[0]->ir_image);

    // Being dropped leaves no trace: the address is looked up like a new one.
    auto again = ask("p0@x.com", false);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->ir_image) << "a row shown again gets its picture";
}

TEST_F(IconManagerTest, ResetLeavesFiveEmptyFoldersAndNoRows) {
    set_row("ann@x.com", 2, 1);
    write_png(icons / "Contact" / "ann@x.com.png", picture(64, 64));
    write_png(icons / "Other" / "x.png", picture(64, 64));
    // Fills the cache, so that its size of 0 at the end shows that the reset emptied it.
    ASSERT_TRUE(ask("ann@x.com", false));
    bool done = false;
    std::optional<VKOError> error;
    manager->reset_icons([&](std::optional<VKOError> e) {
        error = e;
        done = true;
    });
    // The manager is inactive from the call until the callback, so requests made in between are
    // answered with nothing.
    EXPECT_FALSE(manager->active());
    ASSERT_TRUE(run_until([&] { return done; }));
    EXPECT_FALSE(error);
    EXPECT_TRUE(manager->active());
    std::set<std::string> entries;
    // The walk is recursive, so a file left in a folder would appear as an extra entry; five names
    // alone mean five empty folders, with Other removed.
    for (const auto& entry : fs::recursive_directory_iterator(icons))
        entries.insert(fs::relative(entry.path(), icons).string());
    EXPECT_EQ(entries,
              (std::set<std::string>{"Contact", "Gmail", "Gravatar", "Person", "Storage"}));
    EXPECT_FALSE(row("ann@x.com"));
    EXPECT_EQ(manager->gir_cache.size(), 0u);
}

// The raw value is also the folder name on disk, so reading it back is case-sensitive.
TEST(IconModuleType, RawValuesNameTheFolders) {
    EXPECT_EQ(raw_value(icon_module_type::icon_storage), "Storage");
    EXPECT_EQ(icon_module_type_from_raw("Gmail"), icon_module_type::icon_gmail);
    EXPECT_FALSE(icon_module_type_from_raw("gmail"));
}

}  // namespace
}  // namespace kova_test
