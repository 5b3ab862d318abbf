// A small RAII layer over the SQLite C API: a connection that caches its
// prepared statements, and statements that bind, step and read columns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/entity/model.h"

struct sqlite3;
struct sqlite3_stmt;

namespace platform::entity {

// A failure reported by SQLite: its result code and message.
class sqlite_error : public std::runtime_error {
  public:
    sqlite_error(int code, const std::string& message);
    int code() const noexcept { return code_; }

  private:
    int code_;
};

class statement {
  public:
    statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    statement(const statement&) = delete;
    statement& operator=(const statement&) = delete;
    ~statement();

    // Binding is 1-based as in SQLite.
    void bind_null(int index);
    void bind_int(int index, std::int64_t value);
    void bind_double(int index, double value);
    void bind_text(int index, std::string_view value);
    void bind_blob(int index, const std::vector<std::uint8_t>& value);
    // Binds a value by its kind (none binds NULL).
    void bind(int index, const value& v);
    // Binds values from `first` on.
    void bind_all(const std::vector<value>& values, int first = 1);

    // True while a row is available.
    bool step();
    // Steps a statement that returns no row.
    void run();
    void reset();

    int column_count() const;
    int column_type(int index) const;  // SQLITE_INTEGER ... (0-based)
    bool column_is_null(int index) const;
    std::int64_t column_int(int index) const;
    double column_double(int index) const;
    std::string column_text(int index) const;
    std::vector<std::uint8_t> column_blob(int index) const;
    std::string column_name(int index) const;
    // A column as the value of its stored kind.
    value column_value(int index) const;

    bool in_use() const { return uses_ > 0; }

  private:
    friend class statement_use;
    sqlite3* db_;
    sqlite3_stmt* stmt_;
    int uses_ = 0;
};

// Resets a cached statement when the user is done with it, so a failure in
// the middle of a step never leaves it busy.
class statement_use {
  public:
    explicit statement_use(statement& s) : s_(&s) { ++s_->uses_; }
    statement_use(const statement_use&) = delete;
    statement_use& operator=(const statement_use&) = delete;
    ~statement_use() {
        s_->reset();
        --s_->uses_;
    }
    statement* operator->() const { return s_; }
    statement& operator*() const { return *s_; }

  private:
    statement* s_;
};

class connection {
  public:
    enum class mode { read_write_create, read_only };
    connection(const std::filesystem::path& file, mode m = mode::read_write_create);
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;
    ~connection();

    void exec(const std::string& sql);
    // A statement prepared once and kept while it is among the most recently
    // used ones (statements in use are never let go).
    statement_use cached(const std::string& sql);
    void set_cache_capacity(std::size_t n) { capacity_ = n; }
    std::size_t cached_count() const { return cache_.size(); }
    // A statement used once.
    std::unique_ptr<statement> prepare(const std::string& sql);
    std::int64_t changes() const;
    std::optional<std::string> pragma_text(const std::string& name);
    std::int64_t pragma_int(const std::string& name);
    sqlite3* handle() const { return db_; }
    // Gives the page cache's unused pages back to the allocator; what is
    // read next comes from the file again. On the thread that uses it.
    void release_memory();

  private:
    using cache_entry = std::pair<std::string, std::unique_ptr<statement>>;
    sqlite3* db_ = nullptr;
    std::size_t capacity_ = 256;
    // Most recently used first.
    std::list<cache_entry> lru_;
    std::unordered_map<std::string_view, std::list<cache_entry>::iterator> cache_;
};

// Quotes an identifier for SQL ("order", "from" and "group" are attribute
// names of the model).
std::string quote_identifier(std::string_view name);

}  // namespace platform::entity
