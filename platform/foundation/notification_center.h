// In-process notifications: a poster names an event, observers registered for
// that name receive it synchronously on the posting thread.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

using notification_info = std::map<std::string, std::any>;

struct notification {
    std::string name;
    // The poster's identity; observers may filter on it. Never dereferenced by
    // the centre, and it does not keep the poster alive.
    const void* object = nullptr;
    notification_info user_info;

    // The user-info value under `key` as T, or nullptr when it is missing or of
    // another type.
    template <typename T>
    const T* info(const std::string& key) const {
        auto it = user_info.find(key);
        return it == user_info.end() ? nullptr : std::any_cast<T>(&it->second);
    }
};

class notification_center;

// Keeps one observer registered. Destroying or resetting it removes the
// observer; when that returns, the observer's block is not running on any
// other thread and is never called again. A token may outlive its centre.
class observer_token {
  public:
    observer_token() = default;
    observer_token(observer_token&& other) noexcept = default;
    observer_token& operator=(observer_token&& other) noexcept;
    observer_token(const observer_token&) = delete;
    observer_token& operator=(const observer_token&) = delete;
    ~observer_token();

    void reset();
    explicit operator bool() const { return !centre_.expired(); }

  private:
    friend class notification_center;
    struct state;
    observer_token(std::weak_ptr<state> centre, std::uint64_t id)
        : centre_(std::move(centre)), id_(id) {}

    std::weak_ptr<state> centre_;
    std::uint64_t id_ = 0;
};

class notification_center {
  public:
    using block = std::function<void(const notification&)>;

    notification_center();
    ~notification_center();
    notification_center(const notification_center&) = delete;
    notification_center& operator=(const notification_center&) = delete;

    // The process-wide centre; lives until the process ends.
    static notification_center& default_center();

    // Calls `handler` for every later notification named `name` whose object
    // is `object`, or for any object when `object` is null. Observers are
    // called in the order they were added.
    [[nodiscard]] observer_token add_observer(std::string name, const void* object, block handler);

    // Delivers to the matching observers before returning. Observers may post,
    // add or remove observers from inside their block; one added during a
    // delivery first hears the next post.
    void post(std::string_view name, const void* object = nullptr,
              notification_info user_info = {});
    void post(const notification& note);

  private:
    std::shared_ptr<observer_token::state> state_;
};

}  // namespace platform
