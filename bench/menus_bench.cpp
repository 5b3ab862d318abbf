// The Messages menu for a large selection, built as the menu bar rebuilds it
// (selection read on the main context's live rows), and a single key from
// the press to the command handed on (the key table on a 1,000-thread
// selection, the "s" key, which asks whether any thread is starred).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "mainwindow/keys/key_table.h"
#include "mainwindow/menus/app_menu.h"
#include "platform/entity/main_context.h"
#include "store/account_folder_utility.h"
#include "store/message_utility.h"
#include "store/model/model.h"
#include "store/setup/store_setup.h"
#include "store/thread_utility.h"

namespace {

using platform::entity::transaction;

// Times two reactions to a large thread selection: rebuilding a menu and turning a key into a
// command. Both benchmarks share one selection, built on first use and kept until the process
// ends. It is written in a single transaction on the store, then read back by row id as objects of
// the shared main context, which are what the timed code receives. The struct holds the store and
// the context together with the threads that come from them.
struct selection {
    std::shared_ptr<platform::entity::stack> store;
    std::shared_ptr<platform::entity::main_context> main;
    std::vector<std::shared_ptr<VKOThread>> threads;
};

selection& thousand_threads() {
    static selection s = [] {
        auto dir = std::filesystem::temp_directory_path() / "kova_menus_bench";
        // Clears what an earlier run left, so that the store starts with no rows.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        selection s;
        s.store = std::make_shared<platform::entity::stack>(kova_model_ptr());
        STRCustomSQLiteStore storage(dir / "KovaOSX.sqlite", std::nullopt, {},
                                     STRCustomSQLiteStore::allow_synchronous_lightweight_migration);
        s.store->add_store(storage.store_options());
        std::vector<std::int64_t> ids;
        s.store->perform_write_and_wait([&](transaction& tx) {
            auto account = tx.insert<VKOAccount>();
            account->set_mail("bench@example.com");
            account->set_accountType(raw_value(account_type::gmail));
            for (auto type : {folder_type::inbox, folder_type::starred, folder_type::unread,
                              folder_type::trash, folder_type::all_mail, folder_type::generic}) {
                auto f = tx.insert<VKOFolder>();
                f->set_account(account);
                f->set_folderType(raw_value(type));
                f->set_path(std::to_string(raw_value(type)));
            }
            // Looked up through the account, so it has to follow the loop that creates the
            // folders.
            auto inbox = VKOAccountFolderUtility::folder_of_type(*account, folder_type::inbox);
            for (int i = 0; i < 1000; ++i) {
                auto m = tx.insert<VKOMessage>();
                m->set_account(account);
                // A different thread id for each message gives 1,000 threads of one message, not
                // one long thread.
                m->set_gmailThreadId("t" + std::to_string(i));
                m->set_date(std::chrono::system_clock::now());
                // The messages go into the inbox alone. None is put in the starred folder, so a
                // search of the selection for a starred thread has no early hit to stop at.
                m->add_folders(inbox);
                // Runs after the folder is added, since the flags are worked out from the
                // message's folders, and before the message joins its thread.
                VKOMessageUtility::update_flags_from_folders(*m, tx);
                // Row ids are carried out of the transaction instead of objects, because the main
                // context looks up its own object for each id.
                ids.push_back(
                    VKOThreadUtility::attach_message_to_thread(account, m, tx).first->row_id());
            }
        });
        // The window's selection lives in the shared main context.
        platform::entity::stack::set_default_stack(s.store);
        // This call takes no store as an argument, so the default stack has to be set before it.
        s.main = platform::entity::main_context::shared();
        for (auto id : ids)
            s.threads.push_back(std::static_pointer_cast<VKOThread>(
                s.main->objects().object_with_id(VKOThread::entity_description(), id)));
        return s;
    }();
    return s;
}

void BM_MessagesMenuFor1000Threads(benchmark::State& state) {
    auto& s = thousand_threads();
    VKOAppMenu menus;
    // Returns the vector by value, so a call copies 1,000 shared pointers, and a rebuild that asks
    // for the selection includes that cost.
    menus.selected_threads = [&] { return s.threads; };
    for (auto _ : state) benchmark::DoNotOptimize(menus.rebuild_messages_menu());
}
BENCHMARK(BM_MessagesMenuFor1000Threads)->Unit(benchmark::kMillisecond);

// Stops at the command: it is counted when there is one and is never carried out, so the selection
// is the same for each pass.
void BM_KeyToCommandOn1000Threads(benchmark::State& state) {
    auto& s = thousand_threads();
    int issued = 0;
    for (auto _ : state) {
        auto command = command_for_key({'s'}, s.threads);
        if (command) ++issued;
    }
    // Makes the count an observed result, so the compiler cannot drop it as unused.
    benchmark::DoNotOptimize(issued);
}
BENCHMARK(BM_KeyToCommandOn1000Threads)->Unit(benchmark::kMicrosecond);

}  // namespace
