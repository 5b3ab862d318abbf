/*
 * Keeps settings in memory as two JSON objects, the stored values and the registered defaults, and
 * writes the stored ones to disk. The constructor loads the file. A read by key goes through
 * lookup(), which prefers a stored value; a change goes through store() or remove(), which mark
 * the table dirty and call save_locked() at once. Public methods that touch the tables take the
 * mutex, while lookup() and save_locked() expect the caller to hold it.
 */
#include "platform/foundation/user_defaults.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "platform/foundation/file_system.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace platform {

struct user_defaults::tables {
    json stored = json::object();
    json registered = json::object();
};

user_defaults& user_defaults::shared() {
    static user_defaults instance(xdg_config_home() / std::string(application_folder) /
                                  "defaults.json");
    return instance;
}

user_defaults::user_defaults(fs::path file)
    : file_(std::move(file)), tables_(std::make_unique<tables>()) {
    try {
        json parsed = json::parse(read_file(file_));
        // Valid JSON of another kind, such as [1], is ignored, so stored stays an object and
        // lookups by key keep working.
        if (parsed.is_object()) tables_->stored = std::move(parsed);
    } catch (const std::exception&) {
        // First run, or a damaged file: start empty; the next change
        // replaces it.
    }
}

// Defined here because destroying the unique_ptr needs the complete tables type.
user_defaults::~user_defaults() = default;

// The pointer leads into the tables, so use it only while holding the mutex and before they
// change.
const json* user_defaults::lookup(std::string_view key) const {
    std::string k(key);
    if (auto it = tables_->stored.find(k); it != tables_->stored.end()) return &*it;
    if (auto it = tables_->registered.find(k); it != tables_->registered.end()) return &*it;
    return nullptr;
}

std::int64_t user_defaults::integer(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const json* v = lookup(key);
    if (!v) return 0;
    if (v->is_number_integer()) return v->get<std::int64_t>();
    if (v->is_number_float()) return static_cast<std::int64_t>(v->get<double>());
    if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
    if (v->is_string()) {
        const auto& s = v->get_ref<const std::string&>();
        std::int64_t n = 0;
        // Reads a leading number and ignores the rest: "42px" gives 42, while "px" or a number
        // past the 64-bit range gives 0.
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        return ec == std::errc() ? n : 0;
    }
    return 0;
}

std::optional<std::string> user_defaults::string(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const json* v = lookup(key);
    if (!v) return std::nullopt;
    if (v->is_string()) return v->get<std::string>();
    // Integers become text here, which text() refuses; a fraction or a flag gives none in both.
    if (v->is_number_integer()) return std::to_string(v->get<std::int64_t>());
    return std::nullopt;
}

std::optional<std::string> user_defaults::text(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const json* v = lookup(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

void user_defaults::set_integer(std::string_view key, std::int64_t v) {
    store(key, v);
}

void user_defaults::set_string(std::string_view key, std::string v) {
    store(key, std::move(v));
}

void user_defaults::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    // A registered default for the key shows through again after this.
    tables_->stored.erase(std::string(key));
    dirty_ = true;
    save_locked();
}

std::vector<std::string> user_defaults::keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& item : tables_->stored.items()) out.push_back(item.key());
    return out;
}

void user_defaults::register_defaults(const std::map<std::string, value>& defaults) {
    std::lock_guard lock(mutex_);
    for (const auto& [key, v] : defaults) {
        std::visit([&](const auto& x) { tables_->registered[key] = x; }, v);
    }
}

bool user_defaults::synchronize() {
    std::lock_guard lock(mutex_);
    return !dirty_ || save_locked();
}

void user_defaults::store(std::string_view key, json v) {
    std::lock_guard lock(mutex_);
    tables_->stored[std::string(key)] = std::move(v);
    dirty_ = true;
    save_locked();
}

bool user_defaults::save_locked() {
    try {
        ensure_private_directory(file_.parent_path());
        // Text that is not UTF-8 is written with replacement characters; the default handler would
        // make dump() throw a type_error, which the catch below does not take.
        write_file_atomically(
            file_, tables_->stored.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
        dirty_ = false;
        return true;
    } catch (const fs::filesystem_error&) {
        // Kept in memory; synchronize() tries again.
        return false;
    }
}

}  // namespace platform
