#include "people/icon_lookup.h"

#include <libpsl.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "Core/utilities/address_text.h"
#include "Core/utilities/file_name.h"
#include "people/person_module_icon.h"
#include "platform/image/image_decoder.h"
#include "store/model/icon.h"

namespace fs = std::filesystem;

namespace {

const psl_ctx_t* public_suffixes() {
    // The system's list when installed, else the one built into libpsl.
    static const psl_ctx_t* ctx = [] {
        const psl_ctx_t* latest = psl_latest(nullptr);
        return latest ? latest : psl_builtin();
    }();
    return ctx;
}

}  // namespace

std::optional<std::string> mail_domain(std::string_view mail) {
    const auto at = mail.find('@');
    if (at == std::string_view::npos || mail.find('@', at + 1) != std::string_view::npos)
        return std::nullopt;
    return std::string(mail.substr(at + 1));
}

std::optional<std::string> reduced_mail_domain(std::string_view mail) {
    auto domain = mail_domain(mail);
    if (!domain || domain->empty()) return std::nullopt;
    const std::string lower = root_lower(*domain);
    const psl_ctx_t* psl = public_suffixes();
    if (!psl) return std::nullopt;
    const char* registrable = psl_registrable_domain(psl, lower.c_str());
    if (!registrable || std::string_view(registrable) == lower) return std::nullopt;
    return std::string(registrable);
}

std::optional<std::string> icon_file_path(const std::string& icons_folder,
                                          const std::string& extension, const VKOIconFetch& record,
                                          bool bw) {
    if (!record.mail) return std::nullopt;
    fs::path folder = fs::path(icons_folder) / std::string(raw_value(record.icon_type));
    if (record.icon_type == icon_module_type::icon_gmail && record.gmail_mail)
        folder /= encoded_file_name(*record.gmail_mail);
    const std::string& name = record.icon_type == icon_module_type::icon_storage && record.domain
                                  ? *record.domain
                                  : *record.mail;
    return (folder / (encoded_file_name(name) + (bw ? ".bw" : "") + "." + extension)).string();
}

std::shared_ptr<const VKOImage> read_icon_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) return nullptr;
    return platform::decode_image(bytes, 2.0);
}

void VKOIconGetOperation::execute() {
    if (!icon_info) throw VKOError(operation_error::invalid_input);
    auto data = std::make_shared<VKOIconGetDataOperation>();
    data->mail = icon_info->mail;
    data->user_name = icon_info->user_name;
    auto disk = std::make_shared<VKOIconGetDiskOperation>();
    disk->icon_info = icon_info;
    run_children({data, disk}, chain_mode::op_last);
}

VKOIconFetch VKOIconGetDataOperation::data(platform::entity::transaction& tx) {
    if (!mail || !user_name) throw VKOError(operation_error::invalid_input);
    VKOIconFetch answer;
    answer.mail = normalized_address(*mail);
    answer.name = normalized_address(*user_name);
    auto row = tx.fetch_one<VKOIcon>(platform::entity::key("mail") == *answer.mail);
    if (!row) {
        tx.insert<VKOIcon>()->set_mail(answer.mail);
        return answer;
    }
    if (row->fetched() != 2) return answer;
    answer.mail = row->mail().value_or(*answer.mail);
    const std::pair<std::int16_t, icon_module_type> sources[] = {
        {row->contact(), icon_module_type::icon_contacts},
        {row->gmail(), icon_module_type::icon_gmail},
        {row->gravatar(), icon_module_type::icon_gravatar},
        {row->storage(), icon_module_type::icon_storage},
    };
    for (const auto& [state, type] : sources) {
        if (state > 0) {
            answer.icon_type = type;
            answer.valid = true;
            break;
        }
    }
    return answer;
}

void VKOIconGetDiskOperation::execute() {
    if (auto previous = previous_result_as<VKOIconFetch>()) icon_fetch = std::move(previous);
    if (!icon_fetch || !icon_info || !icon_info->mail || !icon_info->user_name)
        throw VKOError(operation_error::invalid_input);
    const VKOGetIconInfo& request = *icon_info;
    VKOGetIconResult answer;
    answer.ir_mail = *request.mail;
    std::optional<VKOImagePath> found;
    if (!icon_fetch->valid) {
        answer.ir_person = true;
        if (request.person_module)
            found =
                request.person_module->person_image(*request.mail, *request.user_name, request.bw);
    } else if (icon_fetch->icon_type == icon_module_type::icon_storage) {
        found = storage_icon(request, *icon_fetch);
        if (!found) found = disk_icon(request, *icon_fetch);
    } else {
        found = disk_icon(request, *icon_fetch);
    }
    if (found) {
        answer.ir_image = found->image;
        answer.ir_path = found->path;
    }
    finish(std::move(answer), nullptr);
}

std::optional<VKOImagePath> VKOIconGetDiskOperation::disk_icon(const VKOGetIconInfo& request,
                                                               const VKOIconFetch& record) {
    std::optional<std::string> candidate;
    if (record.icon_type == icon_module_type::icon_gmail) {
        if (!record.mail || !request.gmail_path || !request.icon_extension) return std::nullopt;
        const std::string file = encoded_file_name(*record.mail) + (request.bw ? ".bw" : "") + "." +
                                 *request.icon_extension;
        std::error_code ec;
        fs::directory_iterator entries(*request.gmail_path, ec);
        if (ec) return std::nullopt;
        for (const auto& entry : entries) {
            const std::string name = entry.path().filename().string();
            if (name.empty() || name.front() == '.') continue;
            const fs::path path = entry.path() / file;
            if (fs::is_regular_file(path, ec)) {
                candidate = path.string();
                break;
            }
        }
    } else if (request.icon_path && request.icon_extension) {
        candidate = icon_file_path(*request.icon_path, *request.icon_extension, record, request.bw);
    }
    if (!candidate) return std::nullopt;
    auto image = read_icon_file(*candidate);
    if (!image) return std::nullopt;
    return VKOImagePath{image, *candidate};
}

std::optional<VKOImagePath> VKOIconGetDiskOperation::storage_icon(const VKOGetIconInfo& request,
                                                                  VKOIconFetch& record) {
    if (!record.mail) return std::nullopt;
    if (auto reduced = reduced_mail_domain(*record.mail)) {
        record.domain = reduced;
        if (auto found = disk_icon(request, record)) return found;
    }
    if (auto domain = mail_domain(*record.mail)) {
        record.domain = domain;
        return disk_icon(request, record);
    }
    return std::nullopt;
}
