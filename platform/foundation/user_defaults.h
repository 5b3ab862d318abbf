// A small persistent key-value table for facts the program keeps between
// runs (window frames, the last selected account, the log run counter).
// Kept as one JSON object in a file; every change is written through at once
// and atomically into a private (0700) folder. All members are thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace platform {

class user_defaults {
  public:
    using value = std::variant<std::int64_t, std::string>;

    // The user's table: $XDG_CONFIG_HOME/KovaOSX7/defaults.json.
    static user_defaults& shared();

    // A table kept in the given file; the file is read now (a missing or
    // unreadable file starts an empty table).
    explicit user_defaults(std::filesystem::path file);
    ~user_defaults();

    // The stored value, else the registered default; 0 when neither exists
    // or the value is not a number.
    std::int64_t integer(std::string_view key) const;
    std::optional<std::string> string(std::string_view key) const;
    // The value only when it is stored (or registered) as text.
    std::optional<std::string> text(std::string_view key) const;

    void set_integer(std::string_view key, std::int64_t v);
    void set_string(std::string_view key, std::string v);
    void remove(std::string_view key);
    // Every key that holds a stored value (registered defaults left out).
    std::vector<std::string> keys() const;

    // Values answered for keys that were never set; kept in memory only.
    void register_defaults(const std::map<std::string, value>& defaults);

    // Writes what an earlier failed write left unsaved; true when the file
    // holds every change.
    bool synchronize();

    const std::filesystem::path& file() const { return file_; }

  private:
    const nlohmann::json* lookup(std::string_view key) const;
    void store(std::string_view key, nlohmann::json v);
    bool save_locked();

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    // Held apart so that the many includers of this header need not parse
    // the JSON library.
    struct tables;
    std::unique_ptr<tables> tables_;
    bool dirty_ = false;
};

}  // namespace platform
