// The operations on stored actions that the engine, the manager and the
// interface share: the order in which a batch runs, which actions of a thread
// or message are still pending, whether a row takes its threads out of the
// folder shown, the rows of an undo or redo, the presentation of a type and
// the menus and swipes that offer the types.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "actions/action_ui_info.h"
#include "platform/entity/stack.h"
#include "platform/layer/menu.h"
#include "store/in_transaction.h"
#include "store/model/enums.h"
#include "store/shadow/local_message_info.h"

class VKOAction;
class VKOActionShadow;
class VKOLocalMessage;
class VKOMessage;
class VKOThread;

using VKOActionShadowList = std::vector<std::shared_ptr<VKOActionShadow>>;
using VKOActionUIInfoList = std::vector<VKOActionUIInfo>;
using VKOThreadList = std::vector<std::shared_ptr<VKOThread>>;
// The two swipe actions of a thread row; a null record offers none.
using VKOSwipeUIInfo = std::pair<const VKOActionUIInfo*, const VKOActionUIInfo*>;

class VKOActionUtility {
  public:
    // The runnable leaves, oldest first: rows marked not to run are dropped
    // with everything under them, groups give way to their members at any
    // depth, and a stable sort keeps the listed order among equal dates.
    static VKOActionShadowList sort_actions(const VKOActionShadowList& actions);

    // The actions of the thread or message that Gmail has not confirmed and
    // that may still run: not marked no-run, neither done nor cancelled,
    // retryable and retried fewer than 5 times.
    static std::vector<std::shared_ptr<VKOAction>> retryable_pending_actions(
        const VKOThread& thread);
    static std::vector<std::shared_ptr<VKOAction>> retryable_pending_actions(
        const VKOMessage& message);

    // True when the row removes a folder, or is a delete or a trash.
    static bool removes_from_folder(const VKOAction& action);

    // Whether undo can reverse the row: a single row of a type with an undo
    // rule, or a group holding at least one such row at any depth.
    static bool can_undo(const VKOAction& action);

    // Inserts in `tx` the top-level row of the undo (`undo` true) or redo of
    // `source` and returns it; `parent` links a single row under a group.
    // Undoing a group reverses the members that can be reversed and passes
    // over the others. Throws action_error::missing_action_type,
    // missing_sub_actions or missing_undo_action.
    static std::shared_ptr<VKOAction> make_undo_redo_action(
        const std::shared_ptr<VKOAction>& source, const std::shared_ptr<VKOAction>& parent,
        bool undo, platform::entity::transaction& tx);

    // The options of the upload of a draft that only exists locally: with
    // its attachments, the local copy replaced by the uploaded one. Throws
    // draft_error::missing_gmail_draft when the draft has no zguid.
    static VKOLocalMessageInfo local_upload_info(const std::shared_ptr<VKOLocalMessage>& draft);

    // The presentation of the type; one shared record per type, built on
    // first use (safe from any thread) and kept for the life of the process.
    static const VKOActionUIInfo& ui_info(vko_action_type type);

    // The menus of the action vocabulary, in display order (see
    // action_menu_infos.h). A thread being edited as a draft takes the mail
    // commands out of them.
    // The thread list's context menu; `extended_test` adds the diagnostic
    // "Info" entry.
    static VKOActionUIInfoList thread_menu_infos(const VKOThreadList& threads,
                                                 bool extended_test = false);
    // The detail pane's menu of one message; empty for a message without thread.
    static VKOActionUIInfoList message_menu_infos(const VKOMessage& message);
    // The menu of an address in the detail pane.
    static VKOActionUIInfoList address_menu_infos();
    // The application's "Messages" menu for the selected threads.
    static VKOActionUIInfoList app_menu_infos(const VKOThreadList& threads);
    // The swipe toward the left (archive or back to the inbox) and toward the
    // right (trash or delete) of the rows of these threads; null for none.
    static VKOSwipeUIInfo swipe_ui_info(const VKOThreadList& threads);
    // The menu entry of a description: a separator for a separator record,
    // else its title, image and key, the pair of the record and `payload` as
    // represented value, and `action` run when it is chosen.
    static platform::menu_item menu_item(
        const VKOActionUIInfo& info, std::any payload,
        std::function<void(const platform::menu_item&)> action = {});

    // The transaction's own object for a row read elsewhere (another context
    // or an earlier transaction); none when the row is gone.
    template <class T>
    static std::shared_ptr<T> in_transaction(platform::entity::transaction& tx,
                                             const std::shared_ptr<T>& object) {
        return ::in_transaction(tx, object);
    }
};
