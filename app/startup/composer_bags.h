// The composer bags the application builds itself: files handed to it by the
// desktop, and Send Logs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "composer/composer_info_bag.h"
#include "google/gmail_auth_flow.h"

// One attachment per path, in the given order, named by the last path
// component, sized from the file (0 when it cannot be read).
VKOComposerInfoBag files_bag(const std::vector<std::filesystem::path>& paths);

// The paths of the file URLs among `urls`, in order. Each URL is first
// offered to the running sign-in of `holder`; a URL it accepts is not a file,
// and the flow is no longer offered the rest. Other URLs are ignored.
std::vector<std::filesystem::path> open_urls(GmailAuthFlowProtocol& holder,
                                             const std::vector<std::string>& urls);

// The Send Logs message: to the support address, with every entry of
// `log_folder` attached in listing order. None, after the error line
// "send_logs ...", when the folder cannot be listed.
std::optional<VKOComposerInfoBag> send_logs_bag(const std::filesystem::path& log_folder);

class VKOLogger;
// Send Logs from the menu: hands the bag to a new composer. Does nothing
// before the logger's set-up. Main thread.
void build_send_logs_info(VKOLogger& logger);
