// Archiving a selection: from the call to the commit of the one transaction
// that stores the action rows and hides the threads from the inbox (both
// become visible together), for 100 and 1,000 threads, a tenth of them
// unread so that mark-as-read rows are made too.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "actions/action_create_data_operation.h"
#include "platform/entity/predicate.h"
#include "platform/operation/operation_queue.h"
#include "store/account_folder_utility.h"
#include "store/message_utility.h"
#include "store/model/model.h"
#include "store/setup/store_setup.h"
#include "store/thread_utility.h"

namespace {

using platform::entity::transaction;

// The order of threads matters: threads[i] belongs to message i, and the benchmark uses that index
// to know which ones were unread.
struct selection {
    std::shared_ptr<platform::entity::stack> store;
    std::shared_ptr<VKOFolder> inbox, unread;
    std::vector<std::shared_ptr<VKOThread>> threads;
};

// Each count has a folder of its own, emptied on every call, so a run never starts from the rows
// of an earlier one.
selection make_selection(int count) {
    auto dir =
        std::filesystem::temp_directory_path() / ("kova_actions_bench_" + std::to_string(count));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    selection s;
    s.store = std::make_shared<platform::entity::stack>(kova_model_ptr());
    STRCustomSQLiteStore storage(dir / "KovaOSX.sqlite", std::nullopt, {},
                                 STRCustomSQLiteStore::allow_synchronous_lightweight_migration);
    s.store->add_store(storage.store_options());
    s.store->perform_write_and_wait([&](transaction& tx) {
        auto account = tx.insert<VKOAccount>();
        account->set_mail("bench@example.com");
        account->set_accountType(raw_value(account_type::gmail));
        // The folders must exist before folder_of_type looks for them below, in the same
        // transaction.
        for (auto type : {folder_type::inbox, folder_type::unread, folder_type::all_mail}) {
            auto f = tx.insert<VKOFolder>();
            f->set_account(account);
            f->set_folderType(raw_value(type));
            f->set_gmailLabelId(std::to_string(raw_value(type)));
        }
        s.inbox = VKOAccountFolderUtility::folder_of_type(*account, folder_type::inbox);
        s.unread = VKOAccountFolderUtility::folder_of_type(*account, folder_type::unread);
        for (int i = 0; i < count; ++i) {
            auto m = tx.insert<VKOMessage>();
            m->set_account(account);
            m->set_gmailThreadId("t" + std::to_string(i));
            m->set_date(std::chrono::system_clock::now());
            m->add_folders(s.inbox);
            // Messages 0, 10, 20 and so on are unread: 10 of 100, or 100 of 1,000.
            if (i % 10 == 0) m->add_folders(s.unread);
            // The flags are derived from the folders, so this has to follow the last add_folders.
            VKOMessageUtility::update_flags_from_folders(*m, tx);
            s.threads.push_back(VKOThreadUtility::attach_message_to_thread(account, m, tx).first);
        }
    });
    return s;
}

void BM_ArchiveSelection(benchmark::State& state) {
    auto s = make_selection(static_cast<int>(state.range(0)));
    // The operation below is given only its info and no store, so the default stack is set before
    // it is made.
    platform::entity::stack::set_default_stack(s.store);
    platform::operation_queue queue("bench", 1);
    for (auto _ : state) {
        auto op = std::make_shared<VKOActionCreateDataOperation>();
        op->info = std::make_shared<VKORunActionInfo>(s.inbox);
        op->info->action_type = vko_action_type::archive;
        op->info->threads = s.threads;
        // The error is read straight after this call, and the time taken ends here, so the call
        // must not return before the operation has ended.
        queue.add_operations({op}, true);
        if (op->error()) state.SkipWithError("creation failed");

        // Undoing the archive is as large a write as the thing measured, so it is kept out of the
        // time.
        state.PauseTiming();
        // Back to the unarchived selection for the next round.
        s.store->perform_write_and_wait([&](transaction& tx) {
            // Without this, action rows would pile up and each round would write to a larger store
            // than the last.
            for (auto& row : tx.fetch<VKOAction>()) tx.remove(row);
            for (std::size_t i = 0; i < s.threads.size(); ++i) {
                // The selection's objects come from an earlier transaction, so each is brought
                // into this one before it is read or changed.
                auto thread = VKOActionUtility::in_transaction(tx, s.threads[i]);
                for (auto& m : thread->messages()) {
                    m->add_folders(VKOActionUtility::in_transaction(tx, s.inbox));
                    // The same rule as in make_selection, so every round starts with the same
                    // tenth unread.
                    if (i % 10 == 0) m->add_folders(VKOActionUtility::in_transaction(tx, s.unread));
                    VKOMessageUtility::update_flags_from_folders(*m, tx);
                }
            }
        });
        state.ResumeTiming();
    }
    // The default is global, so it is cleared before this run's selection goes away.
    platform::entity::stack::set_default_stack(nullptr);
}
// Real time, because the work runs through a queue and this thread's CPU time could leave it out.
BENCHMARK(BM_ArchiveSelection)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
