// Store write throughput: messages with their addresses, thread links and
// folder links, in one transaction and in transactions of 100; and the peak
// memory of a process that has stored 100,000 messages (run that one alone:
// --benchmark_filter=Store100k).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <unordered_map>

#include "store/model/model.h"
#include "store/setup/store_setup.h"

using namespace platform::entity;

namespace {

// The process id keeps two runs at the same time in separate folders. Calling it again is
// harmless, as create_directories accepts a folder that already exists.
std::filesystem::path bench_folder() {
    auto p =
        std::filesystem::temp_directory_path() / ("kova_store_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(p);
    return p;
}

// A database file with one account, two folders and 200 addresses, made in the constructor and
// deleted in the destructor. Only row ids are kept between transactions; store_messages looks the
// objects up again inside its own transaction.
struct bench_store {
    std::filesystem::path file;
    std::shared_ptr<stack> s;
    std::int64_t account_id = 0, inbox_id = 0, all_id = 0;
    std::vector<std::int64_t> address_ids;
    // Carries on across calls of store_messages, so messages of different transactions in one
    // store never share an id.
    std::int64_t next_gmail_id = 0x18c2f0a1b2c30000LL;

    explicit bench_store(const std::string& name) {
        file = bench_folder() / (name + ".sqlite");
        // The path is the same for each store of that name in this process, so anything left there
        // is deleted first. remove does nothing when the file is missing.
        std::filesystem::remove(file);
        std::filesystem::remove(file.string() + "-wal");
        s = std::make_shared<stack>(kova_model_ptr());
        STRCustomSQLiteStore storage(file, std::nullopt, {}, 1);
        s->add_store(storage.store_options());
        s->perform_write_and_wait([&](transaction& tx) {
            auto account = tx.insert<VKOAccount>();
            account->set_mail("bench@example.com");
            account_id = account->row_id();
            auto inbox = tx.insert<VKOFolder>();
            inbox->set_account(account);
            inbox->set_folderType(1);
            inbox_id = inbox->row_id();
            auto all = tx.insert<VKOFolder>();
            all->set_account(account);
            all->set_folderType(50);
            all_id = all->row_id();
            for (int i = 0; i < 200; ++i) {
                auto a = tx.insert<VKOAddress>();
                a->set_mail("person" + std::to_string(i) + "@example.com");
                a->set_uniqueAddressId("person" + std::to_string(i) + "@example.com_");
                address_ids.push_back(a->row_id());
            }
        });
    }
    ~bench_store() {
        // The reference to the stack goes before the files do; the -wal and -shm files are the
        // ones SQLite keeps beside a database in WAL mode.
        s.reset();
        std::filesystem::remove(file);
        std::filesystem::remove(file.string() + "-wal");
        std::filesystem::remove(file.string() + "-shm");
    }

    // One message as the message storage writes it: ids, headers, flags,
    // sender and two recipients, a thread (three messages each) and two folders.
    void store_messages(int count) {
        s->perform_write_and_wait([&](transaction& tx) {
            auto& model = tx.data_model();
            auto account = tx.object_with_id(model.entity("VKOAccount"), account_id);
            auto inbox = tx.object_with_id(model.entity("VKOFolder"), inbox_id);
            auto all = tx.object_with_id(model.entity("VKOFolder"), all_id);
            // These 200 lookups are made once per call, so they weigh more in small transactions:
            // 10,000 messages take 200 of them in one call but 20,000 in calls of 100.
            std::vector<std::shared_ptr<VKOAddress>> addresses;
            for (auto id : address_ids) {
                addresses.push_back(std::static_pointer_cast<VKOAddress>(
                    tx.object_with_id(model.entity("VKOAddress"), id)));
            }
            std::shared_ptr<VKOThread> thread;
            for (int i = 0; i < count; ++i) {
                auto id = static_cast<std::uint64_t>(next_gmail_id++);
                // 16 hex digits and the closing null.
                char hex[17];
                std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(id));
                // True at i = 0, so thread is set before its first use and no thread spans two
                // calls. A call for 100 messages makes 34 threads, the last with one message. The
                // thread takes the id of its first message.
                if (i % 3 == 0) {
                    thread = tx.insert<VKOThread>();
                    thread->set_account(account);
                    thread->set_gmailThreadId(std::string(hex));
                    thread->set_threadId(id);
                }
                auto m = tx.insert<VKOMessage>();
                m->set_messageType(1);
                m->set_gmailMessageId(std::string(hex));
                m->set_gmailId(id);
                m->set_gmailThreadId(thread->gmailThreadId());
                m->set_threadId(thread->threadId());
                m->set_historyId(id + 7);
                m->set_subject("Subject of message " + std::to_string(i));
                m->set_snippet("A snippet of the message text, as Gmail gives it");
                m->set_date(std::chrono::system_clock::now());
                m->set_internal_date(std::chrono::system_clock::now());
                m->set_size(4096 + i);
                m->set_unread(i % 2);
                m->set_account(account);
                m->set_thread(thread);
                // Sender and recipients are neighbours in the address list, wrapping at its end:
                // message 199 is from address 199, to addresses 0 and 1.
                m->set_from(addresses[i % addresses.size()]);
                m->add_to(addresses[(i + 1) % addresses.size()]);
                m->add_to(addresses[(i + 2) % addresses.size()]);
                m->add_folders(inbox);
                m->add_folders(all);
            }
        });
    }
};

// This clock adds up the time of all threads in the process, so work done away from the calling
// thread is counted too.
double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Reports messages per second of wall time (items_per_second) and per second
// of process CPU time (the writer thread's work, whatever else the machine runs).
void insert_in_transactions(benchmark::State& state, int per_transaction) {
    // per_transaction must divide this evenly, since each call stores a full batch: with 3,000,
    // four calls would store 12,000 messages and 10,000 would be reported.
    const int total = 10'000;
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto store = std::make_unique<bench_store>("throughput");
        state.ResumeTiming();
        // PauseTiming does not stop the processor clock, so it is read after the store is built
        // and again before it is torn down.
        double started = process_cpu_seconds();
        for (int done = 0; done < total; done += per_transaction)
            store->store_messages(per_transaction);
        cpu += process_cpu_seconds() - started;
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * total);
    // Both figures cover all iterations: 3 iterations using 1.5 s of processor time in all give
    // 30,000 / 1.5 = 20,000.
    state.counters["msgs_per_cpu_s"] = static_cast<double>(state.iterations() * total) / cpu;
}

void BM_Insert10000MessagesOneTransaction(benchmark::State& state) {
    insert_in_transactions(state, 10'000);
}
BENCHMARK(BM_Insert10000MessagesOneTransaction)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

void BM_Insert10000MessagesIn100Transactions(benchmark::State& state) {
    insert_in_transactions(state, 100);
}
BENCHMARK(BM_Insert10000MessagesIn100Transactions)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

void BM_Store100kMessagesPeakMemory(benchmark::State& state) {
    for (auto _ : state) {
        bench_store store("memory");
        for (int k = 0; k < 10; ++k) store.store_messages(10'000);
    }
    // ru_maxrss is the highest value over the process's whole life, in kB on Linux. Closing the
    // store does not lower it, and a benchmark run earlier in the same process can raise it.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_Store100kMessagesPeakMemory)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
