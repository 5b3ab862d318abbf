/*
 * Delivers each posted notification on the posting thread to the records that match it. The centre
 * owns the state that maps ids to records, and tokens refer to it weakly, so a token that outlives
 * its centre does nothing. The state's mutex guards the map, a record's own mutex guards its
 * `removed` flag and running list, and delivery holds neither while a handler runs. Removal takes
 * the record out of the map first and then waits for calls on other threads.
 */
#include "platform/foundation/notification_center.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

namespace {

// One registration. `running` lists the threads currently inside `handler`, so
// that a removal can wait for calls on other threads to end while a removal
// from inside the handler itself does not wait for its own call.
struct record {
    std::string name;
    const void* object;
    notification_center::block handler;

    std::mutex mutex;
    std::condition_variable idle;
    bool removed = false;
    std::vector<std::thread::id> running;

    bool matches(const notification& note) const {
        return name == note.name && (object == nullptr || object == note.object);
    }

    void call(const notification& note) {
        const auto self = std::this_thread::get_id();
        {
            std::lock_guard lock(mutex);
            // A post may still hold this record in its snapshot after the removal; the flag turns
            // such a call away.
            if (removed) return;
            running.push_back(self);
        }
        struct leave {
            record& r;
            std::thread::id self;
            ~leave() {
                std::lock_guard lock(r.mutex);
                // Takes out one entry only: a handler that posts to itself lists the same thread
                // twice, and its outer call is still running.
                r.running.erase(std::find(r.running.begin(), r.running.end(), self));
                r.idle.notify_all();
            }
        } guard{*this, self};
        handler(note);
    }

    void remove() {
        const auto self = std::this_thread::get_id();
        std::unique_lock lock(mutex);
        // Set before the wait, so no new call can start while the running ones finish. The caller
        // must hold no lock that the handler needs, or the wait would not end.
        removed = true;
        idle.wait(lock, [&] {
            return std::all_of(running.begin(), running.end(),
                               [&](std::thread::id t) { return t == self; });
        });
    }
};

}  // namespace

struct observer_token::state {
    std::mutex mutex;
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::shared_ptr<record>> observers;  // by id = registration order
};

observer_token& observer_token::operator=(observer_token&& other) noexcept {
    if (this != &other) {
        reset();
        centre_ = std::move(other.centre_);
        id_ = other.id_;
    }
    return *this;
}

observer_token::~observer_token() {
    reset();
}

void observer_token::reset() {
    auto centre = centre_.lock();
    centre_.reset();
    if (!centre) return;
    std::shared_ptr<record> removed;
    {
        // This lock ends before the wait below: a handler still running may post or add observers,
        // which needs the same mutex.
        std::lock_guard lock(centre->mutex);
        auto it = centre->observers.find(id_);
        if (it == centre->observers.end()) return;
        removed = std::move(it->second);
        centre->observers.erase(it);
    }
    removed->remove();
}

notification_center::notification_center() : state_(std::make_shared<observer_token::state>()) {}

notification_center::~notification_center() = default;

notification_center& notification_center::default_center() {
    static notification_center centre;
    return centre;
}

observer_token notification_center::add_observer(std::string name, const void* object,
                                                 block handler) {
    auto r = std::make_shared<record>();
    r->name = std::move(name);
    r->object = object;
    r->handler = std::move(handler);
    std::lock_guard lock(state_->mutex);
    const auto id = state_->next_id++;
    state_->observers.emplace(id, std::move(r));
    return observer_token(state_, id);
}

void notification_center::post(std::string_view name, const void* object,
                               notification_info user_info) {
    post(notification{std::string(name), object, std::move(user_info)});
}

void notification_center::post(const notification& note) {
    // Deliver from a snapshot so that handlers can add, remove and post
    // without the centre's lock held.
    std::vector<std::shared_ptr<record>> targets;
    {
        std::lock_guard lock(state_->mutex);
        for (const auto& [id, r] : state_->observers) {
            if (r->matches(note)) targets.push_back(r);
        }
    }
    for (const auto& r : targets) r->call(note);
}

}  // namespace platform
