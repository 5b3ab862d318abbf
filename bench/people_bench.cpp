// Contacts: the address-book import of 10,000 persons (1.5 addresses each)
// into an empty store and again over it; ranking a sent message with five
// recipients among 50,000 contacts; and the main thread's share of a commit
// that ranks 100 of 50,000 contacts while the contact manager is alive.
#include <benchmark/benchmark.h>
#include <glib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "content/address_utility.h"
#include "people/contact_manager.h"
#include "people/contact_system_operations.h"
#include "platform/entity/main_context.h"
#include "platform/entity/stack.h"
#include "platform/operation/operation_queue.h"
#include "store/model/model.h"
#include "store/setup/store_setup.h"

namespace {

using platform::entity::transaction;

// Opens a new store in a temporary folder named after the benchmark. The folder is wiped first, so
// a second call with the same name, as BM_ImportIntoEmptyStore makes on each pass, starts without
// rows from the pass before.
std::shared_ptr<platform::entity::stack> fresh_store(const std::string& name) {
    auto dir = std::filesystem::temp_directory_path() / ("kova_people_bench_" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto s = std::make_shared<platform::entity::stack>(kova_model_ptr());
    // The storage object lives only for this call. Its one use is to supply the options with which
    // the stack opens the database.
    STRCustomSQLiteStore storage(dir / "KovaOSX.sqlite", std::nullopt, {},
                                 STRCustomSQLiteStore::allow_synchronous_lightweight_migration);
    s->add_store(storage.store_options());
    return s;
}

// Builds the same book on every call, so an import can be repeated over equal data. The identifier
// comes from the index alone, which lets a later import meet the persons of an earlier one.
std::shared_ptr<platform::memory_address_book> book_of(int persons) {
    auto book = std::make_shared<platform::memory_address_book>();
    for (int i = 0; i < persons; ++i) {
        platform::address_book_person p;
        p.identifier = "p" + std::to_string(i);
        p.given_name = "Given" + std::to_string(i);
        p.family_name = "Family";
        p.emails = {"person" + std::to_string(i) + "@example.org"};
        if (i % 2 == 0) p.emails.push_back("Person" + std::to_string(i) + "@Work.Example.com");
        book->people.push_back(std::move(p));
    }
    return book;
}

// The operation is given no store, so the default stack is set around it. The true makes the call
// wait for the operation, and the reset that follows depends on that wait.
void import_once(const std::shared_ptr<platform::entity::stack>& store) {
    platform::entity::stack::set_default_stack(store);
    auto op = std::make_shared<VKOContactSystemDataOperation>();
    platform::operation_queue queue;
    queue.add_operations({op}, true);
    platform::entity::stack::set_default_stack(nullptr);
}

// The address book is built once before the loop, and the store of each pass is opened with the
// clock paused, so neither counts as import time.
void BM_ImportIntoEmptyStore(benchmark::State& state) {
    platform::set_current_address_book(book_of(10'000));
    for (auto _ : state) {
        state.PauseTiming();
        auto store = fresh_store("empty");
        state.ResumeTiming();
        import_once(store);
    }
}
BENCHMARK(BM_ImportIntoEmptyStore)->Unit(benchmark::kMillisecond)->Iterations(3);

// The first import runs before the loop and is not timed. Each timed pass then meets 10,000
// persons that are already stored.
void BM_ImportAgain(benchmark::State& state) {
    platform::set_current_address_book(book_of(10'000));
    auto store = fresh_store("again");
    import_once(store);
    for (auto _ : state) import_once(store);
}
BENCHMARK(BM_ImportAgain)->Unit(benchmark::kMillisecond)->Iterations(3);

// 50,000 contacts, one of each for recipients 0..4.
std::shared_ptr<platform::entity::stack> ranked_store(const std::string& name) {
    auto store = fresh_store(name);
    // All 50,000 contacts go into one transaction, so the setup pays for a single commit.
    store->perform_write_and_wait([](transaction& tx) {
        for (int i = 0; i < 50'000; ++i) {
            VKOContactUtility::contact_fields f;
            f.address = "contact" + std::to_string(i) + "@example.org";
            f.first_name = "Contact";
            f.last_name = std::to_string(i);
            f.provider = "Contacts";
            f.address_type = 1;
            VKOContactUtility::update_contact(f, tx);
        }
    });
    return store;
}

void BM_RankSentMessage(benchmark::State& state) {
    auto store = ranked_store("rank");
    // The timed loop runs inside one open transaction. The figure is therefore the ranking alone,
    // without opening or committing a transaction.
    store->perform_write_and_wait([&](transaction& tx) {
        auto message = tx.insert<VKOMessage>();
        // The recipients are contacts 0, 997, 1994, 2991 and 3988, spread over the table and all
        // among the 50,000 that ranked_store made.
        for (int i = 0; i < 5; ++i)
            message->add_to(VKOAddressUtility::find_or_create_address(
                "contact" + std::to_string(i * 997) + "@example.org", "", tx));
        // Pushes out the pending inserts before the loop, so that the first ranking does not carry
        // them.
        tx.flush();
        for (auto _ : state)
            benchmark::DoNotOptimize(
                VKOContactUtility::rank_contacts(*message, contact_rank::rank_sent, tx));
    });
}
BENCHMARK(BM_RankSentMessage)->Unit(benchmark::kMicrosecond);

// Turns the monitor's change callback into a flag that the benchmark's loop can wait for.
struct cycle_seen : platform::entity::list_monitor_observer {
    bool changed = false;
    void list_did_change(platform::entity::list_monitor&) override { changed = true; }
};

// The default stack is set before the context and the manager are made, and the observer is
// attached before the first commit, so no change cycle is missed.
void BM_ManagerFollowsARankingCommit(benchmark::State& state) {
    auto store = ranked_store("manager");
    platform::entity::stack::set_default_stack(store);
    auto context = platform::entity::main_context::create(store);
    VKOContactManager manager(context);
    cycle_seen seen;
    auto watching = manager.contacts_monitor().add_observer(&seen);
    int round = 0;
    for (auto _ : state) {
        ++round;
        store->perform_write_and_wait([round](transaction& tx) {
            // Picks every 499th contact, from 0 up to 99 * 499 = 49,401, so each address exists
            // and the fetched object can be used directly.
            for (int i = 0; i < 100; ++i) {
                auto c =
                    tx.fetch_one<VKOContact>(platform::entity::key("mail") ==
                                             "contact" + std::to_string(i * 499) + "@example.org");
                // round starts at 1, so every pass really changes the rank. After three passes a
                // contact has gained 1 + 2 + 3 = 6.
                c->set_rank(c->rank() + round);
            }
        });
        // The flag is cleared and the clock started only after the commit has returned. The time
        // of the write is left out, and what remains is the turning of the main loop until the
        // list reports its change.
        seen.changed = false;
        const auto start = std::chrono::steady_clock::now();
        while (!seen.changed) g_main_context_iteration(nullptr, TRUE);
        // Manual time is given in seconds, whatever unit the report is printed in.
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    platform::entity::stack::set_default_stack(nullptr);
}
BENCHMARK(BM_ManagerFollowsARankingCommit)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
