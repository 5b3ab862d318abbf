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

void VKOIconManager::look_up(const std::string& mail, const std::string& user_name, bool bw,
                             bool fetch, const std::string& requester_mail,
                             std::function<void(std::optional<VKOGetIconResult>)> deliver) {
    const std::string key = normalized_address(mail);
    const std::string name = normalized_address(user_name);
    if (!active_) return deliver(std::nullopt);
    auto answer_for = [requester_mail](const std::optional<VKOGetIconResult>& result) {
        return result && result->ir_mail == requester_mail && result->ir_image
                   ? result
                   : std::optional<VKOGetIconResult>();
    };
    if (auto hit = cached(key, fetch)) return deliver(answer_for(hit));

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
    op->set_complete_block([weak, key, fetch, deliver = std::move(deliver),
                            answer_for](const std::shared_ptr<VKOBaseOperation>& done) {
        auto self = weak.lock();
        if (!done || !self) return deliver(std::nullopt);
        if (auto error = done->error()) {
            ::log_error("get_icon " + error->localized_description());
            return deliver(std::nullopt);
        }
        auto result = done->result_as<VKOGetIconResult>();
        if (!result) return deliver(std::nullopt);
        if (result->ir_image && !result->ir_person) {
            self->gir_cache.set(result->ir_mail, *result);
        } else {
            self->failed_cache.set(result->ir_mail, failed_entry{*result, fetch});
            if (fetch) self->request_icon_fetch(result->ir_mail);
        }
        deliver(answer_for(result));
    });
    get_icon_queue.add_operation(op);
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
