// VKOActionManager: the single entry of every user command.
//
// perform_action hops to the main thread and routes the command by its type:
// interface-only commands to the window's dispatcher, compose commands to the
// composer, every other command into stored action rows (created on
// action_local_queue, one request at a time), which get an undo step and
// then run as one batch on action_remote_queue (sender_queue for the draft
// commands). Undo and redo derive new rows from the row first created and
// run them like any other action. At start-up reset_pending_actions puts
// the work a previous run left unfinished back into play and starts the
// retry timer: every 30 seconds while the network is reachable (and at once
// whenever it comes back) the failed actions that may run again are picked
// and run.
//
// The neighbours it calls are given as functions (selection, dispatcher,
// composer) so that the engine needs no window; a missing one drops the
// command with a log line.
#pragma once

#include <any>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Core/lifecycle/reachability.h"
#include "Core/utilities/repeater.h"
#include "actions/action_engine.h"
#include "actions/run_action_info.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/undo_manager.h"
#include "platform/operation/operation_queue.h"

class VKOActionCreateDataOperation;
class VKOActionUndoOperation;
class VKOGetActionToRetryDataOperation;
class VKOFolder;
class VKOThread;

class VKOActionManager : public std::enable_shared_from_this<VKOActionManager>,
                         public VKOReachabilityProtocol {
  public:
    using completion = VKORunActionInfo::completion;

    // The optional arguments of a command.
    struct arguments {
        std::optional<std::vector<std::shared_ptr<VKOThread>>> threads;
        std::optional<std::vector<std::shared_ptr<VKOMessage>>> messages;
        std::optional<std::vector<std::shared_ptr<VKOAddress>>> addresses;
        std::optional<std::vector<std::shared_ptr<VKOAttachment>>> attachments;
        std::shared_ptr<VKOFolder> folder_jolly;
        std::shared_ptr<VKOMessage> compose_message;
        std::any composer_bag;
        ::calendar_action calendar_action = ::calendar_action::accept;
        std::optional<VKOLocalMessageInfo> draft_info;
        std::optional<std::string> zguid_message;
        std::optional<std::string> gmail_message_id;
        std::optional<std::string> gmail_message_mail;
        std::function<void()> local_block;
        completion block;
    };

    // The process's instance, created on first use.
    static std::shared_ptr<VKOActionManager> shared();
    // A manager of its own (tests); the application uses shared().
    static std::shared_ptr<VKOActionManager> make();
    // Tests: makes the manager the process's instance, as the program has one
    // manager only (nullptr: a new one at the next shared()). The one it
    // replaces stops answering sign-ins once its last holder lets it go.
    static void set_shared(std::shared_ptr<VKOActionManager> manager);

    // Runs of stored rows against Gmail, one batch at a time.
    platform::operation_queue action_remote_queue{"action_remote", 1};
    // Store-only work: row creation, undo rows, the launch reset.
    platform::operation_queue action_local_queue{"action_local", 1};
    platform::operation_queue search_queue{"search", 1};
    platform::operation_queue search_clean_queue{"search_clean", 1};
    // Batches of the draft commands.
    platform::operation_queue sender_queue{"sender", 1};

    // Batches started and not yet finished.
    std::atomic<int> actingx{0};
    // Set while the quit waits for the last work: no batch starts any more
    // but the sends and uploads the quit itself waits for.
    std::atomic<bool> terminatingx{false};

    // The zguids of the drafts whose send is under way.
    std::set<std::string> sending_guids() const;

    // Main thread. The window's undo manager; none until the main interface
    // has loaded, and no undo step is registered before.
    void set_undo_manager(std::shared_ptr<platform::undo_manager> manager);
    std::shared_ptr<platform::undo_manager> undo_manager() const;

    // The neighbours, set once at start-up on the main thread.
    std::function<std::shared_ptr<VKOFolder>()> selected_folder;
    std::function<std::vector<std::shared_ptr<VKOThread>>()> selected_threads;
    std::function<void(const std::shared_ptr<VKORunActionInfo>&)> interface_dispatcher;
    std::function<void(const std::shared_ptr<VKORunActionInfo>&)> compose_dispatcher;
    // A modal warning with one "OK" button.
    std::function<void(const std::string& title, const std::string& text)> warning_alert;
    // A send or draft upload Gmail refused for good, told where it cannot
    // take the keyboard from what the user is typing; warning_alert when
    // empty. Main thread.
    struct refusal {
        std::string zguid;
        bool send = false;
        std::string title;
        std::string text;
    };
    std::function<void(const refusal&)> draft_refused;
    // Brings to the front the window of a visible composer that edits the
    // draft with this zguid (or a reply to it); true when there was one.
    std::function<bool(const std::string& zguid)> bring_composer_forward;

    // Any thread; always returns before the command is routed.
    void perform_action(vko_action_type type, arguments args);
    void perform_action(vko_action_type type);
    // Opens a stored draft in a composer (the editor command), after
    // can_open_draft agrees; hops to the main thread first.
    void open_draft(std::shared_ptr<VKOMessage> draft);
    // Main thread. False for no draft; for a local draft whose send is under
    // way (after the "Sending" warning); and when a composer already editing
    // it came to the front.
    bool can_open_draft(const std::shared_ptr<VKOMessage>& draft);
    // Main thread.
    void run_action_in_selected_folder(vko_action_type type, arguments args);
    void run_action(const std::shared_ptr<VKORunActionInfo>& info);
    void actions_created(const std::shared_ptr<VKOActionCreateDataOperation>& op,
                         const std::shared_ptr<VKORunActionInfo>& info);
    // Starts one batch (while terminating, only a send or a draft upload
    // the user gave). A draft command runs
    // on sender_queue. Rows without a request (resumed or retried) are split:
    // the draft rows run as one batch on sender_queue, the others as one on
    // action_remote_queue.
    void run_actions(const VKOActionShadowList& shadows,
                     const std::shared_ptr<VKORunActionInfo>& info = nullptr);
    void run_batch(const VKOActionShadowList& shadows,
                   const std::shared_ptr<VKORunActionInfo>& info, platform::operation_queue& queue);
    void actions_finished(const std::shared_ptr<VKOActionMultipleRunOperation>& op,
                          const std::vector<std::string>& draft_guids,
                          const std::shared_ptr<VKORunActionInfo>& info);
    // Tells the user, through draft_refused, of each send or draft upload of
    // the batch that failed for good: which message, why, and that its draft
    // stays in Drafts. Each send is answered; an upload's failure is told
    // once per draft and reason.
    // True when one was told.
    bool tell_drafts_given_up(const VKOActionMultipleRunOperation& op);
    // Marks the threads (the selection when none are given) unread, unless
    // every one already is, or read when any is unread; otherwise nothing
    // happens and `done` is not called.
    void perform_thread_action(bool unread,
                               std::optional<std::vector<std::shared_ptr<VKOThread>>> threads,
                               completion done = {});

    // Undo and redo, main thread.
    void register_undo(platform::undo_manager& manager, bool as_undo,
                       const std::shared_ptr<VKOActionShadow>& shadow, const VKOActionUIInfo& info);
    // The step is named after `command` (the command that made a group
    // row), else after the row's own type.
    void register_undo_on_main(const std::shared_ptr<VKOActionShadow>& shadow, bool as_undo,
                               std::optional<vko_action_type> command = std::nullopt);
    // After a command undo cannot reverse: clears both stacks.
    void forget_undo_steps();
    void undo_action(const std::shared_ptr<VKOActionShadow>& shadow);
    void redo_action(const std::shared_ptr<VKOActionShadow>& shadow);
    void undo_redo_action(const std::shared_ptr<VKOActionShadow>& shadow, bool undo);
    void undo_finished(const std::shared_ptr<VKOActionUndoOperation>& op);

    // Runs one search of the window (its search operation, built there) on
    // search_queue after cancelling the searches still queued; `done` gets
    // the operation's error. A failed search stops nothing else.
    void start_search(const std::shared_ptr<VKOBaseOperation>& search, completion done = {});
    // Cancels the searches of search_queue and queues a clean-up of search
    // results on search_clean_queue, behind the cleans already there; `done`
    // gets the number of results removed (when the operation gives one) and
    // the error.
    void start_search_clean(
        const std::shared_ptr<VKOBaseOperation>& clean,
        std::function<void(std::optional<std::int64_t>, const std::optional<VKOError>&)> done = {});

    // Queues the launch reset of at most `limit` unfinished rows of earlier
    // runs and runs again those that may still run.
    void reset_pending_actions(int limit = 100);

    // The retry timer, on `reachability` (the shared monitor unless one was
    // given before it starts). Starting again replaces the timer.
    void set_reachability(VKOReachability& monitor);
    void start_retry_timer(double interval);
    bool has_retry_timer() const;
    // The timer's handler: queues one look-up of the actions to retry while
    // the network is reachable.
    void retry_tick();
    // Queues one look-up of the actions to retry, and runs them.
    void retry_round();
    void retry_actions_round(const std::shared_ptr<VKOGetActionToRetryDataOperation>& op);
    // Reachable: a pass at once, then the timer runs; unreachable: paused.
    // An account that signs in again after Gmail refused its sign-in gets a
    // pass at once too: its actions waited for that.
    void reachability_changed(bool reachable) override;

  private:
    VKOActionManager() = default;

    mutable std::mutex mutex_;
    std::set<std::string> sending_guidx_;
    // The upload failures told to the user, by draft zguid and reason.
    std::set<std::pair<std::string, std::string>> drafts_given_up_told_;
    std::shared_ptr<platform::undo_manager> undo_manager_;
    // Rows last changed from now on belong to this run.
    platform::entity::date launch_date_ = std::chrono::system_clock::now();
    VKOReachability* reachability_ = nullptr;
    std::shared_ptr<VKORepeater> retry_action_timer_;
    platform::observer_token signed_in_observer_;
};
