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

std::shared_ptr<VKOIconManager> VKOIconManager::shared() {
    static const auto instance = std::make_shared<VKOIconManager>();
    return instance;
}

VKOIconManager::VKOIconManager() : person_module_(std::make_shared<VKOPersonModuleIcon>()) {}

VKOIconManager::~VKOIconManager() = default;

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
            std::lock_guard lock(paths_mutex_);
            this->*field = folder.string();
        }
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) {
            log_error("cannot create path " + ec.message());
            return;
        }
    }
    person_module_->set_path(person_path());
}

std::optional<VKOGetIconResult> VKOIconManager::cached(const std::string& key, bool fetch) {
    if (auto hit = gir_cache.get(key)) return hit;
    auto failed = failed_cache.get(key);
    if (!failed) return std::nullopt;
    // An address first asked without fetching is fetched once a caller that
    // may fetch shows it.
    if (fetch && !failed->fetch_requested) {
        failed->fetch_requested = true;
        failed_cache.set(key, *failed);
        request_icon_fetch(failed->result.ir_mail);
    }
    return failed->result;
}

struct VKOIconManager::pending_lookup {
    enum class phase { waiting, started, dropped };
    // The pending_ key: the variant, then the address.
    std::string key;
    phase state = phase::waiting;
    // Some caller allows a fetch when no source picture is found.
    bool fetch = false;
    std::vector<std::pair<std::string, deliver_fn>> waiters;
    std::shared_ptr<VKOIconGetOperation> op;
};

namespace {

// What a caller showing `requester_mail` gets of a result: only an answer for
// exactly that text, and only with a picture.
std::optional<VKOGetIconResult> answer_for(const std::optional<VKOGetIconResult>& result,
                                           const std::string& requester_mail) {
    return result && result->ir_mail == requester_mail && result->ir_image
               ? result
               : std::optional<VKOGetIconResult>();
}

}  // namespace

std::size_t VKOIconManager::pending_count() const {
    std::lock_guard lock(pending_mutex_);
    return pending_.size();
}

void VKOIconManager::look_up(const std::string& mail, const std::string& user_name, bool bw,
                             bool fetch, const std::string& requester_mail, deliver_fn deliver) {
    if (!active_) return deliver(std::nullopt);
    const std::string key = normalized_address(mail);
    if (auto hit = cached(key, fetch)) return deliver(answer_for(hit, requester_mail));

    std::string pending_key = (bw ? "1" : "0") + key;
    std::shared_ptr<VKOIconGetOperation> op;
    std::shared_ptr<pending_lookup> dropped;
    std::vector<std::pair<std::string, deliver_fn>> unanswered;
    {
        std::lock_guard lock(pending_mutex_);
        if (auto it = pending_.find(pending_key); it != pending_.end()) {
            it->second->waiters.emplace_back(requester_mail, std::move(deliver));
            it->second->fetch = it->second->fetch || fetch;
            return;
        }
        auto pending = std::make_shared<pending_lookup>();
        pending->key = pending_key;
        pending->fetch = fetch;
        pending->waiters.emplace_back(requester_mail, std::move(deliver));
        op = make_look_up(key, normalized_address(user_name), bw, pending);
        pending->op = op;
        pending_.emplace(std::move(pending_key), pending);
        waiting_.push_back(pending);
        if (++waiting_count_ > waiting_limit) {
            dropped = take_oldest_waiting();
            if (dropped) unanswered.swap(dropped->waiters);
        }
    }
    if (dropped) {
        if (dropped->op) dropped->op->cancel();
        // Answered off the caller's stack: a caller never sees another row's
        // completion run inside its own request.
        dropped_answers_.async([waiters = std::move(unanswered)] {
            for (const auto& waiter : waiters) waiter.second(std::nullopt);
        });
    }
    get_icon_queue.add_operation(op);
}

std::shared_ptr<VKOIconManager::pending_lookup> VKOIconManager::take_oldest_waiting() {
    while (!waiting_.empty()) {
        auto oldest = waiting_.front().lock();
        waiting_.pop_front();
        if (!oldest || oldest->state != pending_lookup::phase::waiting) continue;
        oldest->state = pending_lookup::phase::dropped;
        --waiting_count_;
        pending_.erase(oldest->key);
        return oldest;
    }
    return nullptr;
}

std::shared_ptr<VKOIconGetOperation> VKOIconManager::make_look_up(
    const std::string& key, const std::string& name, bool bw,
    const std::shared_ptr<pending_lookup>& pending) {
    VKOGetIconInfo info;
    info.mail = key;
    info.user_name = name;
    info.icon_size = icon_size;
    info.icon_path = icon_path();
    info.icon_extension = icon_extension;
    info.person_module = person_module_;
    info.gmail_path = gmail_path();
    info.bw = bw;
    auto op = std::make_shared<VKOIconGetOperation>();
    op->icon_info = std::move(info);
    std::weak_ptr<VKOIconManager> weak = weak_from_this();
    std::weak_ptr<pending_lookup> weak_pending = pending;
    op->set_input_block([weak, weak_pending](const std::shared_ptr<VKOBaseOperation>&) {
        auto self = weak.lock();
        auto started = weak_pending.lock();
        if (!self || !started) return;
        std::lock_guard lock(self->pending_mutex_);
        if (started->state != pending_lookup::phase::waiting) return;
        started->state = pending_lookup::phase::started;
        --self->waiting_count_;
    });
    op->set_complete_block(
        [weak, weak_pending](const std::shared_ptr<VKOBaseOperation>& done) {
            auto self = weak.lock();
            auto ended = weak_pending.lock();
            if (self && ended) self->look_up_ended(ended, done);
        });
    return op;
}

void VKOIconManager::look_up_ended(const std::shared_ptr<pending_lookup>& pending,
                                   const std::shared_ptr<VKOBaseOperation>& done) {
    std::optional<VKOGetIconResult> result;
    if (done) {
        if (auto error = done->error())
            ::log_error("get_icon " + error->localized_description());
        else
            result = done->result_as<VKOGetIconResult>();
    }
    std::vector<std::pair<std::string, deliver_fn>> waiters;
    bool fetch = false;
    {
        // The answer is cached before the look-up stops being pending, so a
        // caller never finds neither.
        std::lock_guard lock(pending_mutex_);
        if (pending->state == pending_lookup::phase::waiting) --waiting_count_;
        if (pending->state != pending_lookup::phase::dropped) {
            fetch = pending->fetch;
            if (result && result->ir_image && !result->ir_person)
                gir_cache.set(result->ir_mail, *result);
            else if (result)
                failed_cache.set(result->ir_mail, failed_entry{*result, fetch});
            if (auto it = pending_.find(pending->key); it != pending_.end() && it->second == pending)
                pending_.erase(it);
        }
        pending->state = pending_lookup::phase::dropped;
        waiters.swap(pending->waiters);
        pending->op.reset();
    }
    if (result && !(result->ir_image && !result->ir_person) && fetch)
        request_icon_fetch(result->ir_mail);
    for (const auto& [requester, deliver] : waiters) deliver(answer_for(result, requester));
}

void VKOIconManager::icon_for_row(const std::string& mail, const std::string& user_name, bool bw,
                                  bool fetch, const std::string& requester_mail,
                                  row_completion completion) {
    look_up(mail, user_name, bw, fetch, requester_mail,
            [completion = std::move(completion)](std::optional<VKOGetIconResult> result) {
                if (completion) completion(std::move(result));
            });
}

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
            self->gir_cache.remove(saved->mail);
            self->failed_cache.remove(saved->mail);
            self->post_icon_downloaded(saved->mail);
        }
        self->fetch_check.remove(check);
    });
    fetch_icon_queue.add_operation(op);
}

void VKOIconManager::post_icon_downloaded(const std::string& mail) {
    platform::notification_center::default_center().post(
        icon_downloaded_noty, this, {{std::string(icon_downloaded_mail_key), mail}});
}

void VKOIconManager::reset_icons(std::function<void(std::optional<VKOError>)> completion) {
    active_ = false;
    auto op = std::make_shared<VKOResetIconDataOperation>();
    op->icon_path = icon_path();
    std::weak_ptr<VKOIconManager> weak = weak_from_this();
    op->set_complete_block(
        [weak, completion = std::move(completion)](const std::shared_ptr<VKOBaseOperation>& done) {
            auto error = done ? done->error() : std::nullopt;
            if (auto self = weak.lock()) {
                self->failed_cache.clear();
                self->gir_cache.clear();
                self->prepare_paths();
                self->active_ = true;
            }
            if (completion) completion(error);
        });
    reset_icon_queue.add_operation(op);
}

void VKOIconManager::app_moved_to_background() {
    fetch_icon_queue.cancel_all_operations();
    reset_icon_queue.cancel_all_operations();
    get_icon_queue.cancel_all_operations();
}

std::optional<std::pair<std::string, std::string>> VKOIconCellUtility::icon_person(
    const VKOMessage& message) {
    auto from = message.from();
    if (!from) return std::nullopt;
    auto mail = from->mail();
    if (!mail) return std::nullopt;
    return std::pair{*mail, from->fullName().value_or("")};
}
