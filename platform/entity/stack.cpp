/*
 * Runs a SQLite store whose writing connection belongs to one thread, which works through a queue
 * of closures, so opening, writing and closing happen one after another. A write runs its body in
 * a transaction and stores a commit number with the rows; after-commit effects, commit listeners
 * and the completion then follow on that same thread. Opening a store creates its schema or
 * migrates it to the model's version. State shared with other threads is guarded by a mutex, which
 * is released before foreign code such as hooks and listeners is called.
 */
#include "platform/entity/stack.h"

#include <sqlite3.h>
#include <uuid/uuid.h>

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>
#include <set>
#include <string_view>

#include "platform/entity/predicate.h"
#include "platform/entity/sqlite.h"

namespace platform::entity {

namespace {
// Guards g_default, which any thread may read or replace.
std::mutex g_default_mutex;
std::shared_ptr<stack> g_default;

void fold_function(sqlite3_context* ctx, int, sqlite3_value** args) {
    auto* text = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
    if (!text) {
        sqlite3_result_null(ctx);
        return;
    }
    // The folded copy dies on return, so SQLite is told to take its own copy of the result.
    std::string folded = fold_text(std::string_view(text, sqlite3_value_bytes(args[0])));
    sqlite3_result_text64(ctx, folded.data(), folded.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// kova_contains_cd(text, needle): whether the folded text holds the needle,
// folded already; as instr(kova_fold(text), needle) > 0, NULL for no text. A
// search runs it on every row it ranks, and most addresses and names are
// ASCII: those are compared as they are read, without a folded copy.
void contains_folded_function(sqlite3_context* ctx, int, sqlite3_value** args) {
    auto* text = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
    auto* needle = reinterpret_cast<const char*>(sqlite3_value_text(args[1]));
    if (!text || !needle) {
        sqlite3_result_null(ctx);
        return;
    }
    const std::string_view haystack(text, static_cast<std::size_t>(sqlite3_value_bytes(args[0])));
    const std::string_view folded(needle, static_cast<std::size_t>(sqlite3_value_bytes(args[1])));
    // In UTF-8 every byte of a non-ASCII character has its high bit set, so one such byte sends
    // the whole text through fold_text.
    if (!std::all_of(haystack.begin(), haystack.end(), [](char c) { return (c & 0x80) == 0; })) {
        sqlite3_result_int(ctx, fold_text(haystack).find(folded) != std::string::npos);
        return;
    }
    // Only the text's side is lowered, because the needle arrives folded: "bo" is found at the
    // start of "Bob".
    auto same = [](char c, char n) {
        return (c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c) == n;
    };
    // For an empty text the search returns its end even when the needle is empty too; the last
    // test makes an empty needle match there as well.
    sqlite3_result_int(ctx, std::search(haystack.begin(), haystack.end(), folded.begin(),
                                        folded.end(), same) != haystack.end() ||
                                folded.empty());
}

// An attribute type without a case of its own is stored as INTEGER.
const char* sql_type(attribute_type t) {
    switch (t) {
        case attribute_type::real:
            return "REAL";
        case attribute_type::string:
            return "TEXT";
        case attribute_type::data:
            return "BLOB";
        default:
            return "INTEGER";
    }
}

// After an upgrade every table must hold exactly the model's columns with
// their types: adding columns is all the automatic step can do, so a changed
// type or relationship needs a migration step, and without one the open fails.
void check_schema(connection& c, const model& m) {
    for (auto& t : m.tables()) {
        std::map<std::string, std::string> stored;
        {
            // Column 1 of table_info is the column's name and column 2 its declared type.
            auto s = c.prepare("PRAGMA table_info(" + quote_identifier(t->name) + ")");
            while (s->step()) stored[s->column_text(1)] = s->column_text(2);
        }
        // These two columns are written by the CREATE TABLE statement itself and are not among the
        // model's columns.
        stored.erase("Z_PK");
        stored.erase("Z_ENT");
        for (auto& col : t->columns) {
            auto it = stored.find(col.name);
            std::string want = col.is_relationship ? "INTEGER" : sql_type(col.type);
            if (it == stored.end() || strcasecmp(it->second.c_str(), want.c_str()) != 0) {
                throw std::runtime_error("migration cannot change " + t->name + "." + col.name +
                                         " to " + want);
            }
            // Each column that matches is crossed off, so what is left after the loop is a column
            // the model does not have.
            stored.erase(it);
        }
        if (!stored.empty()) {
            throw std::runtime_error("migration cannot remove " + t->name + "." +
                                     stored.begin()->first);
        }
    }
}

// An integer default of 3 gives DEFAULT 3, which ADD COLUMN also applies to rows that exist
// already. Other kinds of default are not written into the schema, and such rows read NULL there.
std::string column_sql(const column_info& c) {
    std::string out =
        quote_identifier(c.name) + " " + (c.is_relationship ? "INTEGER" : sql_type(c.type));
    if (auto* i = std::get_if<std::int64_t>(&c.default_value))
        out += " DEFAULT " + std::to_string(*i);
    return out;
}
}  // namespace

std::string new_uuid_string() {
    // A version 4 UUID from a per-thread generator seeded once from the
    // system's random source: a system call per UUID costs more than the
    // insert it is made for.
    thread_local std::mt19937_64 generator = [] {
        uuid_t seed;
        uuid_generate_random(seed);
        std::seed_seq seq(std::begin(seed), std::end(seed));
        return std::mt19937_64(seq);
    }();
    uuid_t id;
    std::uint64_t hi = generator(), lo = generator();
    // Spreads the two numbers over 16 bytes, highest byte first: for i = 0 the shift is 56, for i
    // = 7 it is 0.
    for (int i = 0; i < 8; ++i) {
        id[i] = static_cast<unsigned char>(hi >> (56 - 8 * i));
        id[8 + i] = static_cast<unsigned char>(lo >> (56 - 8 * i));
    }
    // Overwrites six bits and leaves 122 random: a byte 0xAB here becomes 0x4B, and 0xFF in the
    // next line becomes 0xBF.
    id[6] = static_cast<unsigned char>((id[6] & 0x0f) | 0x40);  // version 4
    id[8] = static_cast<unsigned char>((id[8] & 0x3f) | 0x80);  // RFC 4122 variant
    // 36 characters and the terminating zero.
    char text[37];
    uuid_unparse_upper(id, text);
    return text;
}

// ---- transaction ----

transaction::transaction(stack& s)
    : context(s.data_model(), s.writer_connection(), access::read_write), stack_(s) {
    // IMMEDIATE takes the write lock at once, so a conflict with another writer shows here and not
    // halfway through the body.
    db().exec("BEGIN IMMEDIATE");
    open_ = true;
}

// Reached with open_ still set when the body or the commit threw. Nothing may escape a destructor,
// so a failed rollback is either harmless or fatal.
transaction::~transaction() {
    if (!open_) return;
    try {
        db().exec("ROLLBACK");
    } catch (const std::exception& e) {
        // SQLite may have rolled back already after the failure that brought
        // us here; a writer still inside the transaction can never write again.
        if (!sqlite3_get_autocommit(db().handle())) {
            stack_.log(log_level::fatal, std::string("rollback failed: ") + e.what());
        }
    }
}

change_set transaction::commit() {
    prepare_commit();
    auto out = changes();
    if (!out.empty()) {
        // The number of the commit travels with its notices and inside the
        // file, so a reader can tell which notices its snapshot includes.
        auto s = db().cached("UPDATE Z_COMMIT SET Z_SEQ = ?");
        // With the last commit at 41, the file gets 42 inside the transaction. The member follows
        // only after COMMIT succeeded, so a failed commit leaves both at 41.
        s->bind_int(1, stack_.commit_sequence_ + 1);
        s->run();
    }
    // A transaction without changes is committed too, but takes no number.
    db().exec("COMMIT");
    open_ = false;
    if (!out.empty()) out.sequence = ++stack_.commit_sequence_;
    return out;
}

// ---- stack ----

stack::stack(std::shared_ptr<const model> m, std::vector<migration_step> steps)
    : model_(std::move(m)), steps_(std::move(steps)), thread_([this] { run_queue(); }) {}

// Work still queued is run before the thread ends, as the loop stops only on an empty queue. The
// writer thread cannot join itself, so the stack must not be destroyed from there.
stack::~stack() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void stack::run_queue() {
    {
        // Recorded before the first piece of work runs, so on_writer_queue() answers correctly
        // inside it.
        std::lock_guard lock(mutex_);
        writer_id_ = std::this_thread::get_id();
    }
    while (true) {
        std::function<void()> work;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) break;
            // The work is taken out and the lock released before it runs, so it may dispatch more
            // work or call methods that lock.
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        // An exception that left this loop would end the process, so it is logged and the queue
        // goes on.
        guarded("writer queue work", work);
    }
    // Closes the connection on the thread that used it.
    writer_.reset();
}

// The work is always queued, even when called on the writer thread, so it runs after everything
// dispatched earlier and never inside the caller.
void stack::dispatch(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
    }
    wake_.notify_one();
}

// The callback runs on the writer thread, also when there is no store and nothing to release.
void stack::release_memory(std::function<void()> done) {
    dispatch([this, done = std::move(done)] {
        if (writer_) writer_->release_memory();
        if (done) done();
    });
}

bool stack::on_writer_queue() const {
    std::lock_guard lock(mutex_);
    return std::this_thread::get_id() == writer_id_;
}

// Reads writer_ without a lock, because only the writer thread touches it; call this from work on
// the queue.
connection& stack::writer_connection() {
    if (!writer_) throw std::logic_error("the data stack has no store");
    return *writer_;
}

bool stack::has_store() const {
    std::lock_guard lock(mutex_);
    return has_store_;
}

std::filesystem::path stack::file() const {
    std::lock_guard lock(mutex_);
    return options_.file;
}

// A missing file or any other failure gives no size instead of an exception.
std::optional<std::uintmax_t> stack::file_size() const {
    std::error_code ec;
    auto size = std::filesystem::file_size(file(), ec);
    if (ec) return std::nullopt;
    return size;
}

void stack::set_logger(log_hook hook) {
    std::lock_guard lock(mutex_);
    logger_ = std::move(hook);
}

// The hook is copied and called unlocked, so it may use the stack itself. For the same reason a
// caller must not hold mutex_ here. A fatal entry reaches the hook first and then aborts the
// process, even with no hook set.
void stack::log(log_level level, const std::string& text, const std::source_location& where) const {
    log_hook hook;
    {
        std::lock_guard lock(mutex_);
        hook = logger_;
    }
    if (hook) hook(level, text, where);
    if (level == log_level::fatal) {
        std::fprintf(stderr, "Fatal error: %s\n", text.c_str());
        std::abort();
    }
}

void stack::set_slow_transaction_threshold(std::chrono::milliseconds ms) {
    std::lock_guard lock(mutex_);
    slow_ = ms;
}

void stack::apply_pragmas(connection& c, bool writer) const {
    // SQL functions belong to one connection, so both are registered on each connection of the
    // stack, readers included; a statement naming them would not compile elsewhere.
    sqlite3_create_function_v2(c.handle(), "kova_fold", 1,
                               SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                               fold_function, nullptr, nullptr, nullptr);
    sqlite3_create_function_v2(c.handle(), "kova_contains_cd", 2,
                               SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                               contains_folded_function, nullptr, nullptr, nullptr);
    for (auto& [name, value] : options_.pragmas) {
        if (!writer && name == "journal_mode")
            continue;  // a property of the file, set by the writer
        // Pragma names and values come from the store description, never from data.
        c.exec("PRAGMA " + name + " = " + value);
    }
    if (writer) {
        c.exec("PRAGMA synchronous = NORMAL");
        // Freed pages are zeroed, so deleted mail and cleared secrets do not
        // linger in the file.
        c.exec("PRAGMA secure_delete = ON");
    }
}

// Returns at once. Any exception from opening is caught on the writer thread and handed to the
// completion.
void stack::add_store_async(store_options options, completion done) {
    dispatch([this, options = std::move(options), done = std::move(done)] {
        std::exception_ptr error;
        try {
            open_on_writer(options);
        } catch (...) {
            error = std::current_exception();
        }
        report(done, error);
    });
}

void stack::report(const completion& done, std::exception_ptr error) const {
    if (done) guarded("write completion", [&] { done(error); });
}

// Keeps an exception of foreign code from stopping the steps that follow it: one failing listener
// does not keep the others from being called.
void stack::guarded(const char* what, const std::function<void()>& f) const {
    try {
        f();
    } catch (const std::exception& e) {
        log(log_level::error, std::string(what) + " failed: " + e.what());
    } catch (...) {
        log(log_level::error, std::string(what) + " failed");
    }
}

namespace {
// Starts work that reports through a completion, and waits for the report;
// rethrows its error.
void wait_for(const std::function<void(stack::completion)>& start) {
    // The promise lives on this stack frame and is captured by reference. The started work has to
    // call the completion exactly once: without a call this waits forever, and a second one would
    // find the promise already satisfied or gone.
    std::promise<void> p;
    auto f = p.get_future();
    start([&p](std::exception_ptr e) {
        if (e)
            p.set_exception(e);
        else
            p.set_value();
    });
    f.get();
}
}  // namespace

// Blocks until the writer thread has opened the store, so it must not be called on that thread. An
// error from opening is thrown here.
void stack::add_store(store_options options) {
    wait_for([&](completion done) { add_store_async(std::move(options), std::move(done)); });
}

void stack::open_on_writer(const store_options& options) {
    {
        std::lock_guard lock(mutex_);
        options_ = options;
    }
    // A bare file name has an empty parent path, for which there is no folder to create.
    if (!options.file.parent_path().empty()) {
        std::filesystem::create_directories(options.file.parent_path());
    }
    auto c = std::make_unique<connection>(options.file);
    apply_pragmas(*c, true);
    create_or_migrate(*c, options);
    c->exec("CREATE TABLE IF NOT EXISTS Z_COMMIT (Z_SEQ INTEGER NOT NULL)");
    // Leaves exactly one row in a new table, which the UPDATE in commit() relies on, since it
    // would change nothing in an empty one.
    c->exec("INSERT INTO Z_COMMIT (Z_SEQ) SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM Z_COMMIT)");
    {
        auto s = c->prepare("SELECT Z_SEQ FROM Z_COMMIT");
        // Numbering continues from the file, so it does not start over when the store is reopened.
        commit_sequence_ = s->step() ? s->column_int(0) : 0;
    }
    // Set only after every step above succeeded; a failed open closes the new connection and
    // leaves writer_ as it was.
    writer_ = std::move(c);
    std::lock_guard lock(mutex_);
    has_store_ = true;
}

namespace {

void create_indexes(connection& c, const model& m) {
    for (auto& [table, columns] : m.indexes()) {
        // For table T and columns a and b the name is Z_T_a_b. IF NOT EXISTS goes by that name
        // alone, so an index whose name exists is not compared or rebuilt.
        std::string name = "Z_" + table, list;
        for (auto& column : columns) {
            name += "_" + column;
            list += (list.empty() ? "" : ", ") + quote_identifier(column);
        }
        // Single columns are indexed only where set: most to-one columns
        // of a row are empty, and an equality test implies a value.
        std::string partial =
            columns.size() == 1 ? " WHERE " + quote_identifier(columns[0]) + " IS NOT NULL" : "";
        c.exec("CREATE INDEX IF NOT EXISTS " + quote_identifier(name) + " ON " +
               quote_identifier(table) + " (" + list + ")" + partial);
    }
}

}  // namespace

// Chooses by the stored version: a newer store is refused, an equal one only gains missing
// indexes, an older one is migrated if both options allow it, and a file without tables is created
// from scratch. Creating and migrating share the code below.
void stack::create_or_migrate(connection& c, const store_options& options) {
    const model& m = *model_;
    std::int64_t stored_version = c.pragma_int("user_version");
    bool empty = true;
    {
        // A new file also reports version 0, so it is recognized by having no tables, not by its
        // version.
        auto s = c.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'");
        empty = s->step() && s->column_int(0) == 0;
    }
    if (!empty && stored_version > m.version()) {
        throw std::runtime_error("store version " + std::to_string(stored_version) +
                                 " is newer than the model's " + std::to_string(m.version()));
    }
    if (!empty && stored_version == m.version()) {
        // An index changes no stored value: one the model gained is built
        // in the store that lacks it, whatever the version it was written with.
        create_indexes(c, m);
        return;
    }
    if (!empty && !(options.migrate_automatically && options.infer_mapping_automatically)) {
        throw std::runtime_error("store version " + std::to_string(stored_version) +
                                 " needs a migration that is not allowed");
    }
    // One transaction covers tables, steps, metadata and user_version, so a failure at any point
    // leaves the store at its old version with its old schema.
    c.exec("BEGIN IMMEDIATE");
    try {
        c.exec("CREATE TABLE IF NOT EXISTS Z_PRIMARYKEY (Z_NAME TEXT PRIMARY KEY, Z_MAX INTEGER)");
        c.exec("CREATE TABLE IF NOT EXISTS Z_METADATA (Z_VERSION INTEGER, Z_MODEL TEXT)");
        for (auto& t : m.tables()) {
            std::set<std::string> existing;
            {
                // table_info returns no rows for a table that does not exist, so an empty set
                // means that it has to be created.
                auto s = c.prepare("PRAGMA table_info(" + quote_identifier(t->name) + ")");
                while (s->step()) existing.insert(s->column_text(1));
            }
            if (existing.empty()) {
                std::string sql = "CREATE TABLE " + quote_identifier(t->name) +
                                  " (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER NOT NULL";
                for (auto& col : t->columns) sql += ", " + column_sql(col);
                c.exec(sql + ")");
            } else {
                for (auto& col : t->columns) {
                    if (!existing.count(col.name)) {
                        c.exec("ALTER TABLE " + quote_identifier(t->name) + " ADD COLUMN " +
                               column_sql(col));
                    }
                }
            }
        }
        for (auto& j : m.joins()) {
            // The primary key refuses a pair stored twice and serves lookups by the first column;
            // the index after it holds the pair reversed, for lookups by the second.
            c.exec("CREATE TABLE IF NOT EXISTS " + quote_identifier(j.name) + " (" + j.a +
                   " INTEGER NOT NULL, " + j.b + " INTEGER NOT NULL, PRIMARY KEY (" + j.a + ", " +
                   j.b + ")) WITHOUT ROWID");
            c.exec("CREATE INDEX IF NOT EXISTS " + quote_identifier(j.name + "_" + j.b) + " ON " +
                   quote_identifier(j.name) + " (" + j.b + ", " + j.a + ")");
        }
        create_indexes(c, m);
        if (!empty) {
            // From version 3, the steps for 4 and 5 run and the one for 3 does not, in the order
            // they were given. They run after the new columns were added and before the check, so
            // a step can fill the former and remove what the latter would reject. A newly created
            // store runs none.
            for (auto& step : steps_) {
                if (stored_version < step.version) step.run(c);
            }
            check_schema(c, m);
        }
        // Cleared first, so the table holds one row, that of the current model.
        c.exec("DELETE FROM Z_METADATA");
        {
            auto s = c.prepare("INSERT INTO Z_METADATA (Z_VERSION, Z_MODEL) VALUES (?, ?)");
            s->bind_int(1, m.version());
            s->bind_text(2, m.name());
            s->run();
        }
        c.exec("PRAGMA user_version = " + std::to_string(m.version()));
        c.exec("COMMIT");
    } catch (...) {
        try {
            // SQLite may have ended the transaction itself, and ROLLBACK then fails.
            c.exec("ROLLBACK");
        } catch (const std::exception&) {
            // The failure that brought us here is the one to report.
        }
        throw;
    }
}

void stack::perform_write(std::function<void(transaction&)> body, completion done) {
    dispatch([this, body = std::move(body), done = std::move(done)] {
        std::exception_ptr error;
        change_set changes;
        std::vector<std::function<void()>> effects;
        auto started = std::chrono::steady_clock::now();
        try {
            // The transaction ends with this block, before any effect or listener runs. If the
            // body or the commit throws, its destructor rolls back, and changes and effects stay
            // empty.
            transaction tx(*this);
            body(tx);
            changes = tx.commit();
            effects = tx.take_after_commit();
        } catch (...) {
            error = std::current_exception();
        }
        for (auto& effect : effects) guarded("after-commit effect", effect);
        // The time covers the body, the commit and the effects, but neither the wait in the queue
        // nor the listeners.
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        std::chrono::milliseconds slow;
        {
            std::lock_guard lock(mutex_);
            slow = slow_;
        }
        if (took > slow) {
            log(log_level::warn, "slow_transaction " + std::to_string(took.count()) + " ms, " +
                                     std::to_string(changes.size()) + " rows");
        }
        // Listeners are called before the completion, so when perform_write_and_wait returns they
        // have already been told of the commit.
        if (!error && !changes.empty()) publish(changes);
        report(done, error);
    });
}

void stack::perform_write_and_wait(std::function<void(transaction&)> body) {
    // On the writer thread the wait would block the very queue that has to run the write.
    if (on_writer_queue()) throw std::logic_error("perform_write_and_wait on the writer queue");
    wait_for([&](completion done) { perform_write(std::move(body), std::move(done)); });
}

int stack::add_commit_listener(commit_listener l) {
    std::lock_guard lock(mutex_);
    // Ids only count up, so removing with an old id cannot hit a listener added later.
    int id = next_listener_++;
    listeners_.emplace(id, std::move(l));
    return id;
}

void stack::remove_commit_listener(int id) {
    std::lock_guard lock(mutex_);
    listeners_.erase(id);
}

void stack::publish(const change_set& changes) {
    std::vector<commit_listener> listeners;
    {
        std::lock_guard lock(mutex_);
        // Calls a copy, so a listener may add or remove listeners. One removed during the pass can
        // still be called once more.
        for (auto& [id, l] : listeners_) listeners.push_back(l);
    }
    for (auto& l : listeners) guarded("commit listener", [&] { l(changes); });
}

std::unique_ptr<connection> stack::open_read_connection() const {
    auto c = std::make_unique<connection>(file(), connection::mode::read_write_create);
    apply_pragmas(*c, false);
    c->exec("PRAGMA query_only = 1");
    return c;
}

// Queued like any other work, so writes dispatched earlier finish first. It waits for the result
// and must not be called on the writer thread.
void stack::finalize() {
    std::promise<void> p;
    auto f = p.get_future();
    dispatch([this, &p] {
        try {
            auto path = file();
            // The journal mode can leave WAL only when no other connection has the file open, so
            // the stack's own goes first.
            writer_.reset();
            bool left_wal = true;
            {
                connection c(path);
                // Readers do not go away by waiting: don't hold up the exit.
                c.exec("PRAGMA busy_timeout = 100");
                try {
                    c.exec("PRAGMA journal_mode = DELETE");
                } catch (const sqlite_error&) {
                    // Another connection of the process (the interface's
                    // live lists) still has the store open: fold the journal
                    // in and stay in WAL rather than fail the exit.
                    c.exec("PRAGMA wal_checkpoint(TRUNCATE)");
                    left_wal = false;
                }
            }
            std::error_code ec;
            // The connection above is closed by now. While the store stays in WAL, other
            // connections still use this file, so it is left alone.
            if (left_wal) std::filesystem::remove(path.string() + "-shm", ec);
            std::lock_guard lock(mutex_);
            // From here on a write fails with "the data stack has no store", reported through its
            // completion.
            has_store_ = false;
            p.set_value();
        } catch (...) {
            p.set_exception(std::current_exception());
        }
    });
    f.get();
}

std::shared_ptr<stack> stack::default_stack() {
    std::lock_guard lock(g_default_mutex);
    return g_default;
}

void stack::set_default_stack(std::shared_ptr<stack> s) {
    std::lock_guard lock(g_default_mutex);
    g_default = std::move(s);
}

void erase_store(const std::filesystem::path& file, const std::filesystem::path& trash_folder,
                 std::function<void(std::function<void()>)> background) {
    namespace fs = std::filesystem;
    // Opening would create a missing file, hence the test. Leaving WAL folds the journal into the
    // main file; if that fails, it throws before anything was moved.
    if (fs::exists(file)) {
        connection c(file);
        c.exec("PRAGMA journal_mode = DELETE");
    }
    std::vector<fs::path> companions{file.string() + "-wal", file.string() + "-shm"};
    std::error_code ec;
    fs::create_directories(trash_folder, ec);
    fs::path moved_store;
    if (!ec) {
        // A random name keeps stores erased one after another from overwriting each other in the
        // folder.
        moved_store = trash_folder / new_uuid_string();
        fs::rename(file, moved_store, ec);
    }
    // Covers both a folder that could not be created and a rename that failed, for example onto
    // another volume; the files are then deleted in place.
    if (ec) {
        fs::remove(file);  // throws: the erase failed
        for (auto& p : companions) fs::remove(p, ec);
        return;
    }
    std::vector<fs::path> moved;
    for (auto& p : companions) {
        auto target = trash_folder / new_uuid_string();
        std::error_code move_error;
        fs::rename(p, target, move_error);
        moved.push_back(move_error ? p : target);
    }
    // Holds copies of the paths, so it can run after this function has returned. If the moved
    // store cannot be removed, its companions are left beside it.
    auto remove_all = [moved_store, moved] {
        std::error_code e;
        if (!fs::remove(moved_store, e) || e) return;
        for (auto& p : moved) fs::remove(p, e);
    };
    // With a runner the slow deletion happens wherever it puts the work; without one it is done
    // before returning.
    if (background)
        background(remove_all);
    else
        remove_all();
}

}  // namespace platform::entity
