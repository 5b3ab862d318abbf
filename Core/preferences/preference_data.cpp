/*
 * Keeps the preferences in a map that is touched on one serial queue, and announces and saves
 * changes on a second. A set or reset changes the map on queue and from there puts post_change on
 * queue_save, which posts the notification and then writes the whole map. Reads wait on queue and
 * so see earlier writes. The map and the path live in a state block shared with the queued work.
 * load has to come before other use, because it sets the path without going through a queue.
 */
#include "Core/preferences/preference_data.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "Core/logging/log.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/notification_center.h"

namespace {

constexpr std::string_view kFileName = "preference.plist";
constexpr std::string_view kSelectedAccount = "pref_selected_accont";

// What a key without a stored value holds.
const std::vector<std::pair<std::string, std::any>>& registered_defaults() {
    static const std::vector<std::pair<std::string, std::any>> defaults = {
        {"pref_notification_sound", std::int64_t{1}},
        {"pref_mark_as_read", std::int64_t{0}},
        {"pref_open_link_in_bg", std::int64_t{0}},
        {"pref_send_and_archive", std::int64_t{0}},
        {"pref_always_reply_all", std::int64_t{0}},
        {"pref_auto_load_remote_images", std::int64_t{1}},
        {"pref_show_icons", std::int64_t{0}},
        {"pref_default_sender", std::string(kSelectedAccount)},
        {"pref_global_reply", std::string(kSelectedAccount)},
    };
    return defaults;
}

}  // namespace

struct VKOPreferenceData::state {
    platform::dispatch_queue queue;
    const void* owner;           // the object of the notifications
    preference_dict dictionary;  // touched only on `queue` (and by load, before any other use)
    std::string path;            // set by load, before any other use

    void post_change(const std::string& key, const std::any& value) {
        platform::notification_center::default_center().post(key, owner, {{"pref_info", value}});
        save();
    }

    void save() {
        preference_dict copy;
        // Copies the map on queue and writes it outside, so slow file work does not hold up reads.
        // The copy is the newest map, not the one of the change that asked for the save: after two
        // quick sets, the first save may already hold both values. Must not run on queue itself.
        queue.sync([&] { copy = dictionary; });
        try {
            // The path stays empty when load got no folder; the throw sends that case to the same
            // log line as a failed write.
            if (path.empty()) throw std::runtime_error("no preferences folder");
            platform::write_file_atomically(path, to_plist_xml(copy));
        } catch (const std::exception& e) {
            log_error(std::string("save pref ") + e.what());
        }
    }
};

VKOPreferenceData& VKOPreferenceData::shared() {
    static VKOPreferenceData store;
    return store;
}

// The queues are declared before state_, so queue is already built when the state takes its copy.
// The state keeps this only as an address that identifies the sender.
VKOPreferenceData::VKOPreferenceData()
    : queue(platform::serial_queue("preference")),
      queue_save(platform::serial_queue("preference_save")),
      queue_noty(platform::serial_queue("noty")),
      state_(std::make_shared<state>(state{queue, this, {}, {}})) {}

VKOPreferenceData::~VKOPreferenceData() = default;

const std::string& VKOPreferenceData::path() const {
    return state_->path;
}

void VKOPreferenceData::load(const std::optional<std::filesystem::path>& folder) {
    if (!folder) {
        log_warn("preference missing path");
        return;
    }
    state_->path = (*folder / kFileName).string();
    read_file();
}

void VKOPreferenceData::read_file() {
    std::optional<preference_dict> stored;
    try {
        stored = dict_from_plist_data(platform::read_file(state_->path));
    } catch (const std::exception&) {
        // A missing or unreadable file is an empty one.
    }
    if (stored) {
        queue.sync([&] {
            // A value from the file replaces one already in memory under the same key; keys the
            // file lacks stay as they are.
            for (auto& [key, value] : *stored) {
                state_->dictionary.insert_or_assign(key, std::move(value));
            }
        });
    }
    // Has to follow the merge, since defaults only fill gaps: a stored pref_notification_sound of
    // 0 stays 0 although its default is 1.
    register_defaults();
}

void VKOPreferenceData::register_defaults() {
    for (const auto& [key, value] : registered_defaults()) set_default(key, value);
}

void VKOPreferenceData::set_default(const std::string& key, const std::any& value) {
    auto canonical = canonical_preference_value(value);
    if (!canonical) return;
    queue.sync([&] { state_->dictionary.try_emplace(key, std::move(*canonical)); });
}

std::any VKOPreferenceData::get(const std::string& key) const {
    std::any out;
    queue.sync([&] {
        if (auto it = state_->dictionary.find(key); it != state_->dictionary.end()) {
            out = it->second;
        }
    });
    return out;
}

std::int64_t VKOPreferenceData::get_int(const std::string& key) const {
    const std::any v = get(key);
    // The cast needs the exact type, so a stored boolean true also reads as 0 here.
    const auto* i = std::any_cast<std::int64_t>(&v);
    return i ? *i : 0;
}

std::optional<std::string> VKOPreferenceData::get_string(const std::string& key) const {
    std::any v = get(key);
    if (auto* s = std::any_cast<std::string>(&v)) return std::move(*s);
    return std::nullopt;
}

void VKOPreferenceData::set(const std::string& key, const std::any& value) {
    if (key.empty()) {
        log_warn("preference set void");
        return;
    }
    auto canonical = canonical_preference_value(value);
    if (!canonical || !is_plist_text(key)) {
        log_error("preference set refused " + key + ": no property-list form");
        return;
    }
    // The save is queued from inside this task, so saves keep the order of the stores even when
    // several threads call set. The task holds the state and not the store, which may be destroyed
    // before it runs.
    queue.async([s = state_, save_queue = queue_save, key, v = std::move(*canonical)] {
        s->dictionary.insert_or_assign(key, v);
        save_queue.async([s, key, v] { s->post_change(key, v); });
    });
}

std::vector<std::string> VKOPreferenceData::keys() const {
    std::vector<std::string> out;
    queue.sync([&] {
        for (const auto& [key, value] : state_->dictionary) out.push_back(key);
    });
    return out;
}

void VKOPreferenceData::reset(const std::string& key) {
    // A registered key goes through set, so its notification carries the default value. Other keys
    // are erased below, and that is announced and saved even when the key held nothing.
    for (const auto& [registered, value] : registered_defaults())
        if (registered == key) return set(key, value);
    queue.async([s = state_, save_queue = queue_save, key] {
        s->dictionary.erase(key);
        save_queue.async([s, key] { s->post_change(key, std::any{}); });
    });
}

void VKOPreferenceData::save() {
    state_->save();
}

void VKOPreferenceData::finish_pending() const {
    // A set queues its save from `queue`, so `queue` is waited for first.
    queue.sync([] {});
    queue_save.sync([] {});
    queue_noty.sync([] {});
}

void VKOPreferenceData::post_noty(std::string_view name) {
    // The name is copied because the caller's view may no longer be valid when the task runs.
    queue_noty.async([owner = static_cast<const void*>(this), n = std::string(name)] {
        platform::notification_center::default_center().post(n, owner);
    });
}
