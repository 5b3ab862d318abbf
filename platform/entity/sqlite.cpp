/*
 * Turns SQLite's C handles into owning objects and its result codes into sqlite_error exceptions.
 * A connection keeps prepared statements in a list ordered by last use, with a map from SQL text
 * to list node. A cached statement is lent through a guard that counts the use and resets it
 * afterwards, while a directly prepared one belongs to the caller. Connections are opened without
 * SQLite's own mutex, so a connection and its statements must not be used by two threads at once.
 */
#include "platform/entity/sqlite.h"

#include <sqlite3.h>

namespace platform::entity {

namespace {
// The message is the connection's latest, so this must run directly after the call that returned
// the code.
void check(sqlite3* db, int rc) {
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) {
        throw sqlite_error(rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    }
}
}  // namespace

sqlite_error::sqlite_error(int code, const std::string& message)
    : std::runtime_error("sqlite " + std::to_string(code) + ": " + message), code_(code) {}

statement::~statement() {
    sqlite3_finalize(stmt_);
}

void statement::bind_null(int index) {
    check(db_, sqlite3_bind_null(stmt_, index));
}
void statement::bind_int(int index, std::int64_t value) {
    check(db_, sqlite3_bind_int64(stmt_, index, value));
}
void statement::bind_double(int index, double value) {
    check(db_, sqlite3_bind_double(stmt_, index, value));
}
// SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive this call.
void statement::bind_text(int index, std::string_view value) {
    check(db_, sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                   SQLITE_UTF8));
}
void statement::bind_blob(int index, const std::vector<std::uint8_t>& value) {
    check(db_, sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT));
}

void statement::bind(int index, const value& v) {
    struct visitor {
        statement& s;
        int i;
        void operator()(std::monostate) const { s.bind_null(i); }
        void operator()(std::int64_t x) const { s.bind_int(i, x); }
        void operator()(double x) const { s.bind_double(i, x); }
        void operator()(const std::string& x) const { s.bind_text(i, x); }
        void operator()(const blob& x) const { s.bind_blob(i, x); }
    };
    std::visit(visitor{*this, index}, v);
}

// With first = 3, values[0] goes to parameter 3 and values[1] to parameter 4.
void statement::bind_all(const std::vector<value>& values, int first) {
    for (std::size_t i = 0; i < values.size(); ++i) bind(first + static_cast<int>(i), values[i]);
}

bool statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw sqlite_error(rc, sqlite3_errmsg(db_));
}

void statement::run() {
    while (step()) {
    }
}

// sqlite3_reset repeats the error of the last step, which step() has thrown already, so its result
// is ignored. Clearing the bindings keeps one use's values out of the next.
void statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

int statement::column_count() const {
    return sqlite3_column_count(stmt_);
}
int statement::column_type(int index) const {
    return sqlite3_column_type(stmt_, index);
}
bool statement::column_is_null(int index) const {
    return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}
std::int64_t statement::column_int(int index) const {
    return sqlite3_column_int64(stmt_, index);
}
double statement::column_double(int index) const {
    return sqlite3_column_double(stmt_, index);
}
// The text is requested before its length, because converting to text can change the byte count.
// NULL reads as an empty string.
std::string statement::column_text(int index) const {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    return p ? std::string(p, sqlite3_column_bytes(stmt_, index)) : std::string();
}
std::vector<std::uint8_t> statement::column_blob(int index) const {
    auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
    return p ? std::vector<std::uint8_t>(p, p + sqlite3_column_bytes(stmt_, index))
             : std::vector<std::uint8_t>();
}
std::string statement::column_name(int index) const {
    return sqlite3_column_name(stmt_, index);
}
// Goes by the kind of the value in this row, not by the column's declared type; NULL takes the
// default branch.
value statement::column_value(int index) const {
    switch (sqlite3_column_type(stmt_, index)) {
        case SQLITE_INTEGER:
            return column_int(index);
        case SQLITE_FLOAT:
            return column_double(index);
        case SQLITE_TEXT:
            return column_text(index);
        case SQLITE_BLOB:
            return column_blob(index);
        default:
            return {};
    }
}

connection::connection(const std::filesystem::path& file, mode m) {
    int flags =
        m == mode::read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    flags |= SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(file.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually returns a handle even when opening fails. The message is copied before
        // that handle is closed, and it is closed here because a throwing constructor runs no
        // destructor.
        std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw sqlite_error(rc, message + " (" + file.string() + ")");
    }
    sqlite3_extended_result_codes(db_, 1);
    // A reader meeting a checkpoint waits instead of failing at once.
    sqlite3_busy_timeout(db_, 5000);
}

connection::~connection() {
    // The map's keys are views into strings held by the list, so it is emptied first; the
    // statements are then finalized before the connection closes.
    cache_.clear();
    lru_.clear();
    sqlite3_close_v2(db_);
}

void connection::exec(const std::string& sql) {
    char* error = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        std::string message = error ? error : sqlite3_errstr(rc);
        sqlite3_free(error);
        throw sqlite_error(rc, message);
    }
}

std::unique_ptr<statement> connection::prepare(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    check(db_, sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()),
                                  SQLITE_PREPARE_PERSISTENT, &stmt, nullptr));
    return std::make_unique<statement>(db_, stmt);
}

statement_use connection::cached(const std::string& sql) {
    if (auto it = cache_.find(sql); it != cache_.end()) {
        // splice moves the node without invalidating its iterator or its string, so the map entry
        // stays correct.
        lru_.splice(lru_.begin(), lru_, it->second);
        return statement_use(*it->second->second);
    }
    // Preparing comes before evicting, so bad SQL throws with the cache unchanged.
    auto made = prepare(sql);
    // Walks from the least recently used end and skips statements in use. If all are in use, the
    // cache grows past its capacity.
    for (auto victim = lru_.end(); cache_.size() >= capacity_ && victim != lru_.begin();) {
        --victim;
        if (victim->second->in_use()) continue;
        cache_.erase(victim->first);
        victim = lru_.erase(victim);
    }
    lru_.emplace_front(sql, std::move(made));
    // The key must view the node's own string, since the caller's may be gone by the next lookup.
    cache_.emplace(lru_.front().first, lru_.begin());
    return statement_use(*lru_.front().second);
}

void connection::release_memory() {
    sqlite3_db_release_memory(db_);
}

std::int64_t connection::changes() const {
    return sqlite3_changes64(db_);
}

std::optional<std::string> connection::pragma_text(const std::string& name) {
    auto s = prepare("PRAGMA " + name);
    if (!s->step() || s->column_is_null(0)) return std::nullopt;
    return s->column_text(0);
}

std::int64_t connection::pragma_int(const std::string& name) {
    auto s = prepare("PRAGMA " + name);
    return s->step() ? s->column_int(0) : 0;
}

// Embedded quotes are doubled: a"b becomes "a""b".
std::string quote_identifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace platform::entity
