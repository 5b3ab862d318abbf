#include "store/path_utility.h"

#include <glib.h>

#include <fstream>
#include <string>
#include <system_error>

#include "Core/config/config.h"
#include "Core/error/errors.h"
#include "Core/logging/log.h"
#include "Core/utilities/file_name.h"
#include "platform/foundation/file_system.h"
#include "store/model/model.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kInfoFile = "aainfo.txt";
constexpr const char* kIconFolder = "AIcon";
constexpr const char* kIconFile = "icon.png";
constexpr const char* kMessagesFolder = "AMessages";
constexpr const char* kSignaturesFolder = "ASignatures";
constexpr const char* kDraftPrefix = "local_";

// A zguid as a folder name. Our zguids are UUIDs; anything that is not one
// plain path component (a damaged store) must never reach a removal.
std::string zguid_component(const std::optional<std::string>& zguid) {
    if (!zguid || zguid->empty() || safe_path_component(*zguid) != *zguid) {
        throw VKOError(data_error::missing_zguid);
    }
    return *zguid;
}

fs::path account_folder_of(const std::optional<std::string>& account_zguid) {
    const auto& files = VKOConfig::shared().app_file_path;
    if (!files) throw VKOError(path_error::invalid_file_path);
    return *files / zguid_component(account_zguid);
}

fs::path message_folder_of(const std::optional<std::string>& account_zguid,
                           const std::optional<std::string>& message_zguid, bool local_message) {
    std::string name = zguid_component(message_zguid);
    if (local_message) name = kDraftPrefix + name;
    return account_folder_of(account_zguid) / kMessagesFolder / name;
}

// `folder` / `name`, refused when the entry would resolve outside `folder`
// (through a symbolic link planted there).
fs::path file_inside(const fs::path& folder, const std::string& name) {
    fs::path file = folder / name;
    std::error_code ec;
    auto resolved = fs::weakly_canonical(file, ec);
    auto resolved_folder = ec ? fs::path() : fs::weakly_canonical(folder, ec);
    if (ec || resolved.parent_path() != resolved_folder) {
        throw VKOError(path_error::invalid_file_path);
    }
    return file;
}

std::string error_text(const std::exception& e) {
    if (auto error = dynamic_cast<const VKOError*>(&e)) return error->localized_description();
    return e.what();
}

}  // namespace

std::optional<fs::path> VKOPathUtility::downloads_folder_url() {
    const char* named = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    const fs::path folder = named ? fs::path(named) : fs::path(g_get_home_dir()) / "Downloads";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (!fs::is_directory(folder, ec)) {
        log_error("downloads folder " + folder.string() + " cannot be made");
        return std::nullopt;
    }
    return folder;
}

fs::path VKOPathUtility::account_folder(const VKOAccount& account) {
    return account_folder_of(account.zguid());
}

fs::path VKOPathUtility::signature_folder(const VKOSignature& signature) {
    auto account = signature.account();
    if (!account) throw VKOError(data_error::missing_account);
    auto zguid = zguid_component(signature.zguid());
    return account_folder(*account) / kSignaturesFolder / zguid;
}

fs::path VKOPathUtility::message_folder(const VKOMessage& message, bool create) {
    auto account = message.account();
    if (!account) throw VKOError(data_error::missing_account);
    zguid_component(message.zguid());
    bool local = dynamic_cast<const VKOLocalMessage*>(&message) != nullptr;
    fs::path folder = message_folder_of(account->zguid(), message.zguid(), local);
    if (create) platform::ensure_directory(folder);
    return folder;
}

fs::path VKOPathUtility::attachment_file_path(const VKOAttachment& attachment) {
    std::string fallback = safe_path_component(attachment.zguid().value_or(""), "no_name");
    std::string name = safe_path_component(attachment.name().value_or(fallback), fallback);
    if (attachment.is_signature() < 1) {
        auto message = attachment.message();
        if (!message) throw VKOError(data_error::missing_message);
        // A folder per attachment: two files of one message may share a name.
        fs::path folder = message_folder(*message, true) / zguid_component(attachment.zguid());
        if (fs::is_symlink(folder)) throw VKOError(path_error::invalid_file_path);
        platform::ensure_directory(folder);
        return file_inside(folder, name);
    }
    auto image = dynamic_cast<const VKOSignatureAttachment*>(&attachment);
    auto signature = image ? image->signature() : nullptr;
    if (!signature) throw VKOError(data_error::missing_signature);
    return file_inside(signature_folder(*signature), name);
}

fs::path VKOPathUtility::render_file_path(const VKOBase& row) {
    const auto& render = VKOConfig::shared().app_render_path;
    if (!render) throw VKOError(render_error::missing_render_path);
    auto zguid = row.zguid();
    return *render / (zguid ? zguid_component(zguid) : std::string("guid"));
}

std::vector<fs::path> VKOPathUtility::account_render_folders(const VKOAccount& account) {
    const auto& config = VKOConfig::shared();
    std::vector<fs::path> out;
    const auto add = [&](const std::optional<path>& folder,
                         const std::optional<std::string>& zguid) {
        if (!folder || !zguid || zguid->empty() || safe_path_component(*zguid) != *zguid) return;
        out.push_back(*folder / *zguid);
    };
    for (const auto& thread : account.threads()) add(config.app_render_path, thread->zguid());
    for (const auto& message : account.messages()) {
        add(config.app_render_path, message->zguid());
        if (message->entity().is_kind_of(VKOLocalMessage::entity_description()))
            add(config.app_html_composer_path, message->zguid());
    }
    const auto signatures = [&](const VKOAccount& row) {
        for (const auto& signature : row.signatures())
            add(config.app_html_signature_path, signature->zguid());
    };
    signatures(account);
    for (const auto& alias : account.aliases()) signatures(*alias);
    return out;
}

fs::path VKOPathUtility::create_account_folder(const VKOAccount& account) {
    fs::path folder = account_folder(account);
    if (fs::exists(fs::symlink_status(folder))) throw VKOError(path_error::already_exist);
    platform::ensure_directory(folder);
    for (const char* sub : {kIconFolder, kMessagesFolder, kSignaturesFolder}) {
        platform::ensure_directory(folder / sub);
    }
    if (auto image = account.imageData()) {
        fs::path icon = folder / kIconFolder / kIconFile;
        std::ofstream out(icon, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(image->data()),
                  static_cast<std::streamsize>(image->size()));
        out.close();
        if (!out) {
            throw fs::filesystem_error("cannot write the account picture", icon,
                                       std::make_error_code(std::errc::io_error));
        }
    }
    std::string info = account.alias() > 0 ? "alias" : "account";
    info += ": ";
    info += account.mail().value_or("None");
    platform::write_file_atomically(folder / kInfoFile, info);
    return folder;
}

fs::path VKOPathUtility::create_signature_folder(const VKOSignature& signature) {
    fs::path folder = signature_folder(signature);
    platform::ensure_directory(folder);
    return folder;
}

void VKOPathUtility::clean_message_folder(const VKOMessage& message) noexcept {
    try {
        auto account = message.account();
        if (!account) return;
        clean_message_folder(account->zguid(), message.zguid(),
                             dynamic_cast<const VKOLocalMessage*>(&message) != nullptr);
    } catch (const std::exception& e) {
        log_error("error cleaning message VKOMessage " + message.zguid().value_or("") + " " +
                  error_text(e));
    }
}

void VKOPathUtility::clean_message_folder(const std::optional<std::string>& account_zguid,
                                          const std::optional<std::string>& message_zguid,
                                          bool local_message) noexcept {
    try {
        platform::remove_recursively(
            message_folder_of(account_zguid, message_zguid, local_message));
    } catch (const std::exception& e) {
        log_error("error cleaning message VKOMessage " + message_zguid.value_or("") + " " +
                  error_text(e));
    }
}

void VKOPathUtility::clean_account_folder(const VKOAccount& account) noexcept {
    clean_account_folder(account.zguid());
}

void VKOPathUtility::clean_account_folder(
    const std::optional<std::string>& account_zguid) noexcept {
    try {
        platform::remove_recursively(account_folder_of(account_zguid));
    } catch (const std::exception& e) {
        log_error("error cleaning account VKOAccount " + account_zguid.value_or("") + " " +
                  error_text(e));
    }
}
