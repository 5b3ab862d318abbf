/*
 * Answers icon requests from rows and cells, out of memory where possible and otherwise through
 * batched look-ups, and starts a fetch when no source picture is stored. A request passes the
 * caches, then joins a pending look-up of the same address and variant or becomes a new one, which
 * a batch operation takes when it starts. The end of the batch fills the caches, calls the waiters
 * and may queue a fetch, whose success clears the cached answers and posts a notification.
 * pending_mutex_ guards the pending look-ups, paths_mutex_ the folders and fetch_mutex_ the marks
 * of running fetches. start() must run before requests are answered with pictures.
 */
#include "people/icon_manager.h"

#include "Core/logging/log.h"
#include "Core/operations/data_operation.h"
#include "Core/utilities/address_text.h"
#include "people/icon_fetch.h"
#include "people/icon_lookup.h"
#include "people/person_module_icon.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/notification_center.h"
#include "store/model/address.h"
#include "store/model/icon.h"
#include "store/model/message.h"

namespace fs = std::filesystem;

namespace {

// Deletes the icons folder with everything in it, then every VKOIcon row. A
// folder that cannot be deleted fails the reset before any row goes.
class VKOResetIconDataOperation : public VKODataOperation<std::monostate> {
  public:
    std::optional<std::string> icon_path;

    std::monostate data(platform::entity::transaction& tx) override {
        if (!icon_path) throw VKOError(operation_error::invalid_input);
        platform::remove_recursively(*icon_path);
        for (const auto& row : tx.fetch<VKOIcon>()) tx.remove(row);
        return {};
    }
};

}  // namespace

// The manager has to be owned by a shared_ptr, because its operation blocks reach it through
// weak_from_this() and do nothing if that is empty.
std::shared_ptr<VKOIconManager> VKOIconManager::shared() {
    static const auto instance = std::make_shared<VKOIconManager>();
    return instance;
}

VKOIconManager::VKOIconManager() : person_module_(std::make_shared<VKOPersonModuleIcon>()) {}

VKOIconManager::~VKOIconManager() = default;

// The getters return copies made under the lock, as start() or a finished reset may rewrite the
// paths meanwhile.
std::string VKOIconManager::icon_path() const {
    std::lock_guard lock(paths_mutex_);
    return icon_path_;
}
std::string VKOIconManager::contacts_path() const {
    std::lock_guard lock(paths_mutex_);
    return contacts_path_;
}
std::string VKOIconManager::gravatar_path() const {
    std::lock_guard lock(paths_mutex_);
    return gravatar_path_;
}
std::string VKOIconManager::gmail_path() const {
    std::lock_guard lock(paths_mutex_);
    return gmail_path_;
}
std::string VKOIconManager::storage_path() const {
    std::lock_guard lock(paths_mutex_);
    return storage_path_;
}
std::string VKOIconManager::person_path() const {
    std::lock_guard lock(paths_mutex_);
    return person_path_;
}
void VKOIconManager::set_icon_path(std::string path) {
    std::lock_guard lock(paths_mutex_);
    icon_path_ = std::move(path);
}

// active_ is set last, so no look-up gets through before the paths have been prepared.
void VKOIconManager::start(const fs::path& icons_folder) {
    set_icon_path(icons_folder.string());
    prepare_paths();
    active_ = true;
}

void VKOIconManager::prepare_paths() {
    const fs::path root = icon_path();
    std::pair<const char*, std::string VKOIconManager::*> folders[] = {
        {"Contact", &VKOIconManager::contacts_path_}, {"Gravatar", &VKOIconManager::gravatar_path_},
        {"Gmail", &VKOIconManager::gmail_path_},      {"Storage", &VKOIconManager::storage_path_},
        {"Person", &VKOIconManager::person_path_},
    };
    for (const auto& [name, field] : folders) {
        const fs::path folder = root / name;
        {
            // Held for one field at a time and released before the folder is created, so readers
            // of the paths do not wait for the disk.
            std::lock_guard lock(paths_mutex_);
            this->*field = folder.string();
        }
        std::error_code ec;
        fs::create_directories(folder, ec);
        // The first folder that cannot be made ends the work: the fields after it keep their
        // former values and the person module is not given a path.
        if (ec) {
            log_error("cannot create path " + ec.message());
            return;
        }
    }
    person_module_->set_path(person_path());
}

// Looks for a source picture first, then for an earlier answer without one. The second cache also
// holds the initials pictures, so its entries can still carry an image.
std::optional<VKOGetIconResult> VKOIconManager::cached(const std::string& key, bool fetch) {
    if (auto hit = gir_cache.get(key)) return hit;
    auto failed = failed_cache.get(key);
    if (!failed) return std::nullopt;
    // An address first asked without fetching is fetched once a caller that
    // may fetch shows it.
    if (fetch && !failed->fetch_requested) {
        // The mark is stored back in the cache, so later callers with `fetch` do not ask again
        // while the entry lasts.
        failed->fetch_requested = true;
        failed_cache.set(key, *failed);
        request_icon_fetch(failed->result.ir_mail);
    }
    return failed->result;
}

struct VKOIconManager::pending_lookup {
    // waiting means still in waiting_, started means taken by a batch. ended means answered or
    // dropped, after which the entry must not be answered again.
    enum class phase { waiting, started, ended };
    // The pending_ key: the variant, then the address.
    std::string key;
    std::string mail;
    std::string name;
    bool bw = false;
    phase state = phase::waiting;
    // Some caller allows a fetch when no source picture is found.
    bool fetch = false;
    // Each caller's requester address with its callback; they are answered together when the
    // look-up ends.
    std::vector<std::pair<std::string, deliver_fn>> waiters;
};

namespace {

// What a caller showing `requester_mail` gets of a result: only an answer for
// exactly that text, and only with a picture.
std::optional<VKOGetIconResult> answer_for(const std::optional<VKOGetIconResult>& result,
                                           const std::string& requester_mail) {
    // ir_mail holds the normalised address that was looked up, so a requester_mail in another
    // spelling gets nothing.
    return result && result->ir_mail == requester_mail && result->ir_image
               ? result
               : std::optional<VKOGetIconResult>();
}

}  // namespace

// Counts the look-ups waiting and those a batch has already taken.
std::size_t VKOIconManager::pending_count() const {
    std::lock_guard lock(pending_mutex_);
    return pending_.size();
}

// Calls `deliver` at once, on the caller's thread, when the manager is inactive or a cache has the
// answer. Otherwise the callback is kept and called later, either with the batch's answer or with
// none if the look-up is dropped.
void VKOIconManager::look_up(const std::string& mail, const std::string& user_name, bool bw,
                             bool fetch, const std::string& requester_mail, deliver_fn deliver) {
    if (!active_) return deliver(std::nullopt);
    std::string key = normalized_address(mail);
    if (auto hit = cached(key, fetch)) return deliver(answer_for(hit, requester_mail));

    std::string pending_key = (bw ? "1" : "0") + key;
    std::vector<std::pair<std::string, deliver_fn>> unanswered;
    bool start_batch = false;
    {
        std::lock_guard lock(pending_mutex_);
        // A caller who joins a look-up keeps its own requester address, but the name is that of
        // the first caller. One caller allowing a fetch is enough to allow it.
        if (auto it = pending_.find(pending_key); it != pending_.end()) {
            it->second->waiters.emplace_back(requester_mail, std::move(deliver));
            it->second->fetch = it->second->fetch || fetch;
            return;
        }
        auto pending = std::make_shared<pending_lookup>();
        pending->key = pending_key;
        pending->mail = std::move(key);
        pending->name = normalized_address(user_name);
        pending->bw = bw;
        pending->fetch = fetch;
        pending->waiters.emplace_back(requester_mail, std::move(deliver));
        // The map and the waiting list share the same entry, so a caller who joins through the map
        // also reaches a look-up that has not been taken yet.
        pending_.emplace(std::move(pending_key), pending);
        waiting_.push_back(std::move(pending));
        // Over the limit, the look-up that has waited longest gives way. It must leave the map as
        // well, or later callers would join an entry that no batch will answer.
        if (waiting_.size() > waiting_limit) {
            auto oldest = std::move(waiting_.front());
            waiting_.pop_front();
            oldest->state = pending_lookup::phase::ended;
            pending_.erase(oldest->key);
            unanswered.swap(oldest->waiters);
        }
        // At most one batch stands queued without having started. Requests that come in the
        // meantime are picked up by it, so they do not queue another.
        start_batch = !batch_queued_;
        batch_queued_ = true;
    }
    // Both calls come after the lock is released, because the batch's own blocks take the same
    // lock.
    if (!unanswered.empty()) answer_nothing(std::move(unanswered));
    if (start_batch) queue_batch();
}

void VKOIconManager::answer_nothing(std::vector<std::pair<std::string, deliver_fn>> waiters) {
    // Never inside another caller's request: a row must not see some other
    // row's completion run within its own call.
    dropped_answers_.async([waiters = std::move(waiters)] {
        for (const auto& waiter : waiters) waiter.second(std::nullopt);
    });
}

// The batch is queued empty and filled by its input block when it starts, so it takes what is
// wanted then and not what was wanted when it was queued. Input and completion blocks share
// `taken`, whose order matches icon_infos.
void VKOIconManager::queue_batch() {
    using taken_list = std::vector<std::shared_ptr<pending_lookup>>;
    auto taken = std::make_shared<taken_list>();
    auto op = std::make_shared<VKOIconBatchGetOperation>();
    std::weak_ptr<VKOIconManager> weak = weak_from_this();
    op->set_input_block([weak, taken](const std::shared_ptr<VKOBaseOperation>& started) {
        auto self = weak.lock();
        auto batch = std::dynamic_pointer_cast<VKOIconBatchGetOperation>(started);
        if (!self || !batch) return;
        // The paths are read before pending_mutex_ is taken, so the two locks are not held
        // together.
        const std::string icons = self->icon_path();
        const std::string gmail = self->gmail_path();
        bool more = false;
        {
            std::lock_guard lock(self->pending_mutex_);
            // Cleared under the lock before the waiting list is emptied; a request arriving
            // afterwards sees that it has to queue a new batch.
            self->batch_queued_ = false;
            // A batch cancelled before its start takes nothing: its
            // completion may already have run.
            while (!batch->is_cancelled() && !self->waiting_.empty() &&
                   taken->size() < batch_limit) {
                // Newest first: with a, b and c waiting in that order, the batch holds c, b, a.
                // What was asked for last is thus answered before older requests.
                auto newest = std::move(self->waiting_.back());
                self->waiting_.pop_back();
                newest->state = pending_lookup::phase::started;
                VKOGetIconInfo info;
                // The normalised address goes in, so the result's ir_mail is the key under which
                // cached() later searches.
                info.mail = newest->mail;
                info.user_name = newest->name;
                info.icon_size = self->icon_size;
                info.icon_path = icons;
                info.icon_extension = self->icon_extension;
                info.person_module = self->person_module_;
                info.gmail_path = gmail;
                info.bw = newest->bw;
                batch->icon_infos.push_back(std::move(info));
                taken->push_back(std::move(newest));
            }
            more = !self->waiting_.empty();
            // Set again before the lock is released, so a request arriving now does not queue a
            // batch beside the one queued below.
            if (more) self->batch_queued_ = true;
        }
        if (more) self->queue_batch();
    });
    op->set_complete_block([weak, taken](const std::shared_ptr<VKOBaseOperation>& done) {
        auto self = weak.lock();
        if (!self) return;
        // Stays empty when the batch failed or gave no result. The look-ups taken are then ended
        // without an answer, so their callers are not left waiting.
        std::optional<std::vector<VKOGetIconResult>> results;
        if (done) {
            if (auto error = done->error())
                ::log_error("get_icon " + error->localized_description());
            else
                results = done->result_as<std::vector<VKOGetIconResult>>();
        }
        taken_list ended;
        {
            std::lock_guard lock(self->pending_mutex_);
            ended.swap(*taken);
        }
        // Result i belongs to look-up i. An error on one result drops that answer alone.
        for (std::size_t i = 0; i < ended.size(); ++i) {
            std::optional<VKOGetIconResult> result;
            if (results && i < results->size()) {
                result = std::move((*results)[i]);
                if (result->ir_error) {
                    ::log_error("get_icon " + result->ir_error->localized_description());
                    result.reset();
                }
            }
            self->look_up_ended(ended[i], std::move(result));
        }
    });
    get_icon_queue.add_operation(op);
}

// Ends one look-up: caches the answer, removes the entry, starts a fetch if needed and calls the
// waiters. A look-up without a result caches nothing, so the next request for the address asks the
// store again.
void VKOIconManager::look_up_ended(const std::shared_ptr<pending_lookup>& pending,
                                   std::optional<VKOGetIconResult> result) {
    std::vector<std::pair<std::string, deliver_fn>> waiters;
    bool fetch = false;
    // An initials picture does not count, so such an address can still be fetched.
    const bool source_picture = result && result->ir_image && !result->ir_person;
    {
        // Cached before it stops being pending, so a caller always finds one.
        std::lock_guard lock(pending_mutex_);
        // Keeps the waiters from being answered twice.
        if (pending->state == pending_lookup::phase::ended) return;
        pending->state = pending_lookup::phase::ended;
        // Read under the lock, since a joining caller may set it until the entry has ended.
        fetch = pending->fetch;
        if (source_picture)
            gir_cache.set(result->ir_mail, *result);
        else if (result)
            failed_cache.set(result->ir_mail, failed_entry{*result, fetch});
        // Compares the entry as well as the key, so a newer look-up under the same key is not
        // removed.
        if (auto it = pending_.find(pending->key); it != pending_.end() && it->second == pending)
            pending_.erase(it);
        waiters.swap(pending->waiters);
    }
    // The fetch and the callbacks run without the lock, so a callback may start another look-up.
    if (result && !source_picture && fetch) request_icon_fetch(result->ir_mail);
    for (const auto& [requester, deliver] : waiters) deliver(answer_for(result, requester));
}

// The completion runs on whichever thread has the answer: the caller's for a cached one, otherwise
// that of the batch or of the dropped answers. An empty completion is allowed.
void VKOIconManager::icon_for_row(const std::string& mail, const std::string& user_name, bool bw,
                                  bool fetch, const std::string& requester_mail,
                                  row_completion completion) {
    look_up(mail, user_name, bw, fetch, requester_mail,
            [completion = std::move(completion)](std::optional<VKOGetIconResult> result) {
                if (completion) completion(std::move(result));
            });
}

// Like icon_for_row, but it completes on the main thread. Called there with a cached answer, it
// runs the completion before it returns. `person` is empty when there is no picture to show.
void VKOIconManager::icon_for_cell(const std::string& mail, const std::string& user_name, bool bw,
                                   bool fetch, const std::string& requester_mail,
                                   cell_completion completion) {
    look_up(mail, user_name, bw, fetch, requester_mail,
            [completion = std::move(completion)](std::optional<VKOGetIconResult> result) {
                if (!completion) return;
                std::shared_ptr<const VKOImage> image;
                std::optional<bool> person;
                if (result) {
                    image = result->ir_image;
                    person = result->ir_person;
                }
                if (platform::is_main_thread()) return completion(std::move(image), person);
                platform::main_queue().async(
                    [completion, image = std::move(image), person] { completion(image, person); });
            });
}

// Queues a fetch unless one for the same address is queued or running; the mark in fetch_check
// decides, and just its presence counts, not its text.
void VKOIconManager::request_icon_fetch(const std::string& mail) {
    const std::string check = root_lower(mail);
    // One short lock for the test and the mark, so two callers queue one fetch.
    {
        std::lock_guard lock(fetch_mutex_);
        if (fetch_check.get(check)) return;
        fetch_check.set(check, std::string());
    }
    auto op = std::make_shared<VKOIconFetchOperation>();
    op->icon_path = icon_path();
    op->icon_size = icon_size;
    op->icon_extension = icon_extension;
    op->force_mail = mail;
    std::weak_ptr<VKOIconManager> weak = weak_from_this();
    op->set_complete_block([weak, check](const std::shared_ptr<VKOBaseOperation>& done) {
        auto self = weak.lock();
        if (!self) return;
        if (auto error = done ? done->error() : std::nullopt) {
            ::log_error("fetch_table_icon " + error->localized_description());
        } else if (auto saved = done ? done->result_as<VKOSaveIconData>() : std::nullopt;
                   saved && saved->saved) {
            // The cached answers go before the notification, so an observer that asks again gets
            // the new file and not the old answer. When nothing was saved they stay, and the
            // address is not fetched again on their account.
            self->gir_cache.remove(saved->mail);
            self->failed_cache.remove(saved->mail);
            self->post_icon_downloaded(saved->mail);
        }
        // Removed after success and failure alike; otherwise the address could not be fetched
        // again while the mark lasts.
        self->fetch_check.remove(check);
    });
    fetch_icon_queue.add_operation(op);
}

void VKOIconManager::post_icon_downloaded(const std::string& mail) {
    platform::notification_center::default_center().post(
        icon_downloaded_noty, this, {{std::string(icon_downloaded_mail_key), mail}});
}

// Deletes the stored icons and their rows, then makes the manager usable again. While the reset
// runs, active_ is false and requests are answered with nothing.
void VKOIconManager::reset_icons(std::function<void(std::optional<VKOError>)> completion) {
    active_ = false;
    auto op = std::make_shared<VKOResetIconDataOperation>();
    op->icon_path = icon_path();
    std::weak_ptr<VKOIconManager> weak = weak_from_this();
    op->set_complete_block(
        [weak, completion = std::move(completion)](const std::shared_ptr<VKOBaseOperation>& done) {
            auto error = done ? done->error() : std::nullopt;
            if (auto self = weak.lock()) {
                // Done after a failed reset as well, so an error does not leave the manager
                // inactive. The folders come back before active_ does, because the reset deletes
                // the whole icons folder.
                self->failed_cache.clear();
                self->gir_cache.clear();
                self->prepare_paths();
                self->active_ = true;
            }
            // Called even if the manager is gone, so whoever asked for the reset still hears of
            // its end.
            if (completion) completion(error);
        });
    reset_icon_queue.add_operation(op);
}

void VKOIconManager::app_moved_to_background() {
    // The look-ups still waiting for a batch are cancelled with the queue's.
    std::vector<std::pair<std::string, deliver_fn>> unanswered;
    {
        std::lock_guard lock(pending_mutex_);
        // Marked as ended and taken out of the map, so a later request for the same address starts
        // afresh instead of joining a dropped look-up.
        for (auto& waiting : waiting_) {
            waiting->state = pending_lookup::phase::ended;
            pending_.erase(waiting->key);
            for (auto& waiter : waiting->waiters) unanswered.push_back(std::move(waiter));
        }
        waiting_.clear();
    }
    // The lock is released before the queues are cancelled, since the completion block of a batch
    // takes it too. Look-ups already taken by a batch are ended by that block.
    if (!unanswered.empty()) answer_nothing(std::move(unanswered));
    fetch_icon_queue.cancel_all_operations();
    reset_icon_queue.cancel_all_operations();
    get_icon_queue.cancel_all_operations();
}

// Gives the sender's address and name for a message's cell. Without a sender or an address there
// is none; a missing name becomes the empty text, so the pair can still be looked up.
std::optional<std::pair<std::string, std::string>> VKOIconCellUtility::icon_person(
    const VKOMessage& message) {
    auto from = message.from();
    if (!from) return std::nullopt;
    auto mail = from->mail();
    if (!mail) return std::nullopt;
    return std::pair{*mail, from->fullName().value_or("")};
}
