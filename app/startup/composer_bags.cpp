/*
 * Turns outside input into composer bags. Opened URLs are first offered to a running sign-in and
 * otherwise reduced to local paths, which become attachments. Send Logs lists the logger's folder,
 * builds its attachments the same way, adds the recipient and subject, and hands the result to the
 * actions service in VKOLaunchServices, which opens the composer.
 */
#include "app/startup/composer_bags.h"

#include "Core/config/config.h"
#include "Core/logging/log.h"
#include "Core/logging/logger.h"
#include "Core/settings/service_settings.h"
#include "Core/utilities/file_utilities.h"
#include "app/startup/launch_services.h"
#include "content/address_utility.h"
#include "platform/foundation/file_system.h"

namespace {

VKOComposerAttachment attachment_for(const std::filesystem::path& path) {
    VKOComposerAttachment attachment;
    attachment.added_from_start = true;
    attachment.name = path.filename().string();
    // The leading :: selects the project's helper. Unqualified, the path argument would also bring
    // in std::filesystem::file_size, which throws on a file it cannot read.
    attachment.size = ::file_size(path);
    attachment.local_url = platform::file_url(path);
    return attachment;
}

}  // namespace

VKOComposerInfoBag files_bag(const std::vector<std::filesystem::path>& paths) {
    VKOComposerInfoBag bag;
    for (const auto& path : paths) bag.ci_attachments.push_back(attachment_for(path));
    return bag;
}

std::vector<std::filesystem::path> open_urls(GmailAuthFlowProtocol& holder,
                                             const std::vector<std::string>& urls) {
    std::vector<std::filesystem::path> paths;
    for (const auto& url : urls) {
        // The flow is looked up again for each URL, since an accepted one may end it. A URL the
        // flow declines still gets the file test below: a sign-in redirect followed by one file
        // URL yields one path.
        if (holder.my_gmail_oauth_flow() && resume_gmail_oauth_flow(holder, url)) continue;
        if (auto path = platform::path_of_file_url(url)) paths.push_back(std::move(*path));
    }
    return paths;
}

std::optional<VKOComposerInfoBag> send_logs_bag(const std::filesystem::path& log_folder) {
    std::vector<std::filesystem::path> entries;
    std::error_code ec;
    // With the error code given, a folder that cannot be opened sets `ec` and leaves an end
    // iterator instead of throwing.
    std::filesystem::directory_iterator it(log_folder, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        entries.push_back(it->path());
    }
    // Also catches a failure part-way through the listing: the entries gathered so far are dropped
    // rather than sent as an incomplete set.
    if (ec) {
        log_error("send_logs " + ec.message());
        return std::nullopt;
    }
    const VKOConfig& config = VKOConfig::shared();
    const std::string version = config.app_short_version.value_or("");
    VKOComposerAddress support;
    support.mail = service_setting("support_mail");
    support.name = "Support";
    // Derived from the mail and the name, so both must be set before this.
    support.unique_composer_addres_id =
        VKOAddressUtility::unique_address_id(support.mail, support.name);

    VKOComposerInfoBag bag = files_bag(entries);
    bag.ci_to.push_back(std::move(support));
    bag.custom_subject =
        "Kova " + config.os_system.value_or("") + " [" + version + " - " + version + "]";
    return bag;
}

void build_send_logs_info(VKOLogger& logger) {
    auto file_logger = logger.fileLogger();
    if (!file_logger) return;
    // An unlistable folder gives no bag, and then no composer opens.
    if (auto bag = send_logs_bag(file_logger->log_folder())) {
        VKOLaunchServices::shared().actions->perform_action(vko_action_type::compose_custom,
                                                            std::move(*bag));
    }
}
