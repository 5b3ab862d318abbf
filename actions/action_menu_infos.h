// The entries of the menus that act on mail, as descriptions of action types
// in display order (a `separator` type stands for a separator). Which entries
// appear depends on the selection: archive or "To Inbox", read or unread,
// starred or not, spam or not, and the thread commands only for threads of
// more than one message.
//
// Live rows of the main context: main thread.
#pragma once

#include <memory>
#include <vector>

#include "actions/action_ui_info.h"

class VKOMessage;
class VKOThread;

using VKOActionUIInfoList = std::vector<VKOActionUIInfo>;

class VKOActionMenuInfos {
  public:
    // The application's "Messages" menu for the selected threads.
    static VKOActionUIInfoList app_menu_infos(
        const std::vector<std::shared_ptr<VKOThread>>& threads);
    // The thread list's context menu; `extended_test` adds the diagnostic entry.
    static VKOActionUIInfoList thread_menu_infos(
        const std::vector<std::shared_ptr<VKOThread>>& threads, bool extended_test);
    // The detail pane's menu of one message; empty for a message without thread.
    static VKOActionUIInfoList message_menu_infos(const VKOMessage& message);
    // The menu of an address in the detail pane.
    static VKOActionUIInfoList address_menu_infos();
};
