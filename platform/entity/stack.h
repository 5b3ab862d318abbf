// The data stack: one SQLite store file, its schema (created or migrated to
// the model's version), a single writer queue that runs one write
// transaction at a time inside a real SQLite transaction, and the change
// notices each commit sends to its listeners.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <thread>

#include "platform/entity/context.h"
#include "platform/entity/model.h"

namespace platform::entity {

class connection;
class stack;

// One write transaction: a read-write context on the writer connection.
// Rolls back in its destructor unless committed.
class transaction : public context {
  public:
    explicit transaction(stack& s);
    ~transaction() override;
    // Runs the save hooks, writes everything and commits; returns the merged
    // changes. Throws when SQLite refuses the commit (the guard then rolls back).
    change_set commit();
    stack& owner_stack() { return stack_; }

  private:
    stack& stack_;
    bool open_ = false;
};

// How the store file is opened.
struct store_options {
    std::filesystem::path file;
    // PRAGMA name -> value, applied on every connection ("journal_mode": "WAL").
    std::map<std::string, std::string> pragmas;
    // Lets an older store be brought to the model (added tables and columns).
    bool migrate_automatically = false;
    bool infer_mapping_automatically = false;
};

// A migration step run inside the upgrade transaction after the automatic
// changes, for a store older than `version`.
struct migration_step {
    int version;
    std::function<void(connection&)> run;
};

// fatal: the store cannot go on (its writer is stuck inside a transaction);
// the hook reports it and ends the process.
enum class log_level { verbose, info, warn, error, fatal };

class stack : public std::enable_shared_from_this<stack> {
  public:
    using log_hook =
        std::function<void(log_level, const std::string&, const std::source_location&)>;
    using commit_listener = std::function<void(const change_set&)>;
    using completion = std::function<void(std::exception_ptr)>;

    explicit stack(std::shared_ptr<const model> m, std::vector<migration_step> steps = {});
    stack(const stack&) = delete;
    stack& operator=(const stack&) = delete;
    // Finishes the queued work, then stops the writer queue.
    ~stack();

    const model& data_model() const { return *model_; }
    std::shared_ptr<const model> shared_model() const { return model_; }

    // Opens (creating or migrating) the store on the writer queue; `done`
    // runs there with no error or the failure.
    void add_store_async(store_options options, completion done);
    // The same, waiting for the result; throws the failure.
    void add_store(store_options options);
    bool has_store() const;
    std::filesystem::path file() const;
    std::optional<std::uintmax_t> file_size() const;

    // Queues one write transaction. `done` runs on the writer queue after the
    // commit (no error) or the rollback (the body's or SQLite's error). The
    // transaction's after-commit effects run after a commit, before `done`;
    // one that throws is logged and the others still run.
    void perform_write(std::function<void(transaction&)> body, completion done = {});
    // Queues a write and waits for it; throws its error. Not on the writer queue.
    void perform_write_and_wait(std::function<void(transaction&)> body);
    // Runs any work on the writer queue, in order with the transactions.
    void dispatch(std::function<void()> work);
    bool on_writer_queue() const;

    // Listeners run on the writer queue after each commit that changed rows,
    // in commit order; the change set carries the commit's sequence number.
    // What a listener throws is logged.
    int add_commit_listener(commit_listener l);
    void remove_commit_listener(int id);

    // Queues the release of the writer's page cache; `done` runs on the
    // writer queue once it is given back.
    void release_memory(std::function<void()> done = {});

    // A connection of its own for reading (the main context reads through one).
    std::unique_ptr<connection> open_read_connection() const;

    void set_logger(log_hook hook);
    // A fatal report ends the process, with or without a hook.
    void log(log_level level, const std::string& text,
             const std::source_location& where = std::source_location::current()) const;
    // Transactions slower than this are logged as a warning.
    void set_slow_transaction_threshold(std::chrono::milliseconds ms);

    // Folds the journal back into the main file and closes the store; the
    // "-shm" file is removed. Waits for queued work first.
    void finalize();

    // The stack every data operation, fetch and monitor uses by default.
    static std::shared_ptr<stack> default_stack();
    static void set_default_stack(std::shared_ptr<stack> s);

    connection& writer_connection();

  private:
    friend class transaction;
    void run_queue();
    // Calls a write's completion; what it throws is logged, never let loose
    // on the writer thread.
    void report(const completion& done, std::exception_ptr error) const;
    // Runs `f`; what it throws is logged as the failure of `what`.
    void guarded(const char* what, const std::function<void()>& f) const;
    void open_on_writer(const store_options& options);
    void apply_pragmas(connection& c, bool writer) const;
    void create_or_migrate(connection& c, const store_options& options);
    void publish(const change_set& changes);

    std::shared_ptr<const model> model_;
    std::vector<migration_step> steps_;
    std::unique_ptr<connection> writer_;
    store_options options_;
    bool has_store_ = false;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::thread::id writer_id_;
    std::map<int, commit_listener> listeners_;
    int next_listener_ = 1;
    std::int64_t commit_sequence_ = 0;  // writer queue only
    log_hook logger_;
    std::chrono::milliseconds slow_ = std::chrono::milliseconds(500);
    std::thread thread_;  // last: starts after every member above exists
};

// Moves the store file and its companions to `trash_folder` under new UUID
// names and deletes them through `background` (inline when empty); deletes in
// place when the trash cannot be used. Folds the journal in first.
void erase_store(const std::filesystem::path& file, const std::filesystem::path& trash_folder,
                 std::function<void(std::function<void()>)> background = {});

// A new UUID in its 36-character upper-case form.
std::string new_uuid_string();

}  // namespace platform::entity
