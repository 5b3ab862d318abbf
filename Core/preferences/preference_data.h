// The user's preferences: a dictionary from "pref_..." keys to values, kept in
// memory for the life of the process and mirrored in Preferences/
// preference.plist (an XML property list).
//
// Reads are synchronous, writes asynchronous. Every `set` is announced on the
// default notification centre by a notification named after the key, with the
// store as its object and the new value under "pref_info", and then the whole
// dictionary is saved. Both happen on the "preference_save" queue, never on
// the main thread; observers that touch the interface hop there themselves.
//
// Values are kept in canonical types (see preference_value.h): integers read
// back as std::int64_t, texts as std::string. Booleans are written as the
// integers 0 and 1.
#pragma once

#include <any>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/preferences/preference_value.h"
#include "platform/dispatch/queue.h"

class VKOPreferenceData {
  public:
    // Posted through post_noty when the accounts change (added, removed,
    // updated or reordered).
    static constexpr std::string_view pref_ordigno = "pref_ordigno";

    static VKOPreferenceData& shared();

    VKOPreferenceData();
    // Work already queued (the last saves included) still runs afterwards.
    ~VKOPreferenceData();
    VKOPreferenceData(const VKOPreferenceData&) = delete;
    VKOPreferenceData& operator=(const VKOPreferenceData&) = delete;

    // Boot: remembers the file in `folder` and reads it, then registers the
    // defaults. Without a folder the store works in memory only and every save
    // fails with an error line. Nothing is written here.
    void load(const std::optional<std::filesystem::path>& folder);
    void read_file();
    void register_defaults();
    // Stores the value only when the key has none; no notification, no save.
    void set_default(const std::string& key, const std::any& value);

    // The value under the key, empty when there is none. Blocks until earlier
    // sets are stored, so a get after a set from the same thread sees it.
    // Must not be called from `queue` itself.
    std::any get(const std::string& key) const;
    // The integer under the key; 0 when it is missing or not an integer.
    std::int64_t get_int(const std::string& key) const;
    // The text under the key; nothing when it is missing or not a text.
    std::optional<std::string> get_string(const std::string& key) const;

    // Stores, announces and saves, in the order of the calls; returns at once.
    // An empty key, or a value with no property-list form, is refused with a
    // log line and changes nothing: kept, such a value would make every later
    // save fail.
    void set(const std::string& key, const std::any& value);

    // Every key that holds a value, the registered defaults included.
    std::vector<std::string> keys() const;
    // Gives the key its registered default again, or removes it when it has
    // none; announced and saved like a set (a removal announces no value).
    void reset(const std::string& key);

    // Posts a notification with that name, the store as object and no user
    // information, asynchronously on `queue_noty`.
    void post_noty(std::string_view name);

    // Writes the whole dictionary to `path`, replacing the file; a failure is
    // logged ("save pref ...") and the in-memory values stay.
    void save();

    // Returns once every set made before the call is stored, announced and
    // saved, and every earlier post_noty is posted. The process calls it
    // before it ends: work still queued then would run while the process
    // tears down what it uses, or not at all.
    void finish_pending() const;

    const platform::dispatch_queue queue;       // every access to the dictionary
    const platform::dispatch_queue queue_save;  // change notifications and saving
    const platform::dispatch_queue queue_noty;  // post_noty

    // Full path of preference.plist; empty until load.
    const std::string& path() const;

  private:
    // The dictionary and the file, shared with the work queued on the three
    // queues so that it never outlives them.
    struct state;
    std::shared_ptr<state> state_;
};
