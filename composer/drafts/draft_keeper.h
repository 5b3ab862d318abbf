// VKODraftKeeper: the local draft one composer edits, and what becomes of
// it in the store and at Gmail. It watches the draft, writes the composer
// message into it (one write at a time, in the order asked for), uploads the
// latest save, hands a send over to the action engine, discards the draft
// and moves it to another sender.
//
// It owns the draft's save and upload state, so that one place decides:
// - which save goes up: one upload at a time, of the latest save; a save
//   made while an upload runs, or offline, waits and goes up once after it;
// - when the draft is being sent: from the window's hand-over of the send
//   until the action engine has ended it (counted for the quit);
// - what a discard is: the user's Discard (or the draft a change of sender
//   replaced), the only road that asks for a delete with delete_local set,
//   which marks the draft apart from anything a sync marks. Once the user
//   has discarded, nothing is saved, uploaded or moved any more.
//
// Questions, the window's flags and its showing and hiding stay with the
// composer's session. Main thread only; store writes run on `queue`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "Core/error/errors.h"
#include "actions/action_manager.h"
#include "composer/message/composer_message.h"
#include "platform/entity/monitor.h"
#include "platform/operation/operation_queue.h"
#include "store/shadow/local_message_info.h"

class VKOAccount;
class VKOLocalMessage;

// The options a save writes and hands on.
struct VKOComposerSaveOptions {
    std::int16_t include_attachments = 0;
    std::int16_t delete_local = 0;
    std::int16_t send_archive = 0;
    std::int16_t end_editing = 0;
    bool upload = false;

    static VKOComposerSaveOptions auto_save() { return {0, 0, 0, 0, true}; }
    static VKOComposerSaveOptions closing() { return {1, 1, 0, 1, true}; }
    static VKOComposerSaveOptions menu_save() { return {1, 0, 0, 0, true}; }
    static VKOComposerSaveOptions sending(std::int16_t send_archive) {
        return {1, 1, send_archive, 1, false};
    }
    static VKOComposerSaveOptions change_of_sender() { return {0, 0, 0, 0, false}; }
};

struct VKODraftKeeperServices {
    std::function<void(vko_action_type, VKOActionManager::arguments)> perform_action;
    std::function<bool()> reachable;
    // An error about the draft, shown over the composer's window.
    std::function<void(const VKOError&)> present_error;
    // An error shown application-modally (the window may be gone).
    std::function<void(const VKOError&)> present_app_error;
    // Whether a save still waiting may go up once an upload has ended: not
    // while a send or a close is under way, whose last save supersedes it.
    std::function<bool()> may_upload_next;
};

class VKODraftKeeper : public std::enable_shared_from_this<VKODraftKeeper>,
                       public platform::entity::object_monitor_observer {
  public:
    using save_completion =
        std::function<void(std::optional<VKOLocalMessageInfo>, std::optional<VKOError>)>;
    // Gets the error that kept the save from being written or handed over.
    using handover_completion = std::function<void(std::optional<VKOError>)>;
    using message_ptr = std::shared_ptr<VKOComposerProxyMessage>;

    explicit VKODraftKeeper(VKODraftKeeperServices services);
    ~VKODraftKeeper() override;

    // Drafts whose send a composer has handed over (or is handing over)
    // and the action engine has not yet ended: the quit waits for them.
    static std::size_t sends_in_progress();
    // Closes whose last save (with its upload, when online) has not ended:
    // a quit that saves the open drafts waits for them.
    static std::size_t closes_in_progress();

    platform::operation_queue queue{"composer", 1};

    void watch(const std::shared_ptr<VKOLocalMessage>& draft);
    void stop_watching();
    std::shared_ptr<VKOLocalMessage> draft() const;
    bool uploading() const { return uploading_; }

    // Writes `message` into the draft; `done` runs on the main thread once
    // the write has ended. With no draft to write into, the error is shown
    // and `done` does not run.
    void save(VKOComposerSaveOptions options, const message_ptr& message, save_completion done);
    // A save whose upload goes after any upload still running, or once the
    // network is back; `done` runs once the local write has ended.
    void auto_save(const message_ptr& message, save_completion done);
    // The latest save not uploaded yet goes up, when nothing else is.
    void upload_latest();
    // The menu's Save Draft: with the attachments, uploaded at once, in
    // place of any save still waiting for the network.
    void menu_save(const message_ptr& message);
    // The last save of a close: with the attachments and editing ended,
    // uploaded when the network is reachable.
    void close_save(const message_ptr& message, handover_completion done);

    // The send counts as in progress from here.
    void hold_send();
    // The close counts as in progress from here until close_save's upload
    // has ended.
    void hold_close();
    // The send or close went no further than the window: it no longer
    // counts.
    void release_holds();
    // The last save of a send, then the send to the action engine.
    void send(std::int16_t send_archive, const message_ptr& message, handover_completion done);

    // A reopened draft not yet known to be on Gmail is looked up there.
    void find_online();
    // Deletes the draft for good, locally and at Gmail, once the saves
    // already queued have ended (one that ended after it would upload the
    // draft again); `saves_ended` runs first. During a change of sender it
    // is the draft the change leaves that goes.
    void discard(std::function<void()> saves_ended);
    // Moves the draft to `account`'s own new draft with what `message`
    // holds; the old draft is deleted for good. On failure the old draft
    // is watched again and `done` gets the error.
    void change_sender(const std::shared_ptr<VKOAccount>& account, const message_ptr& message,
                       handover_completion done);

    void object_deleted(std::int64_t) override {}

  private:
    class work_hold;

    std::optional<VKOLocalMessageInfo> create_draft_info();
    // The action's error, and whether the engine made the action (its run
    // began) before it failed.
    using action_completion = std::function<void(std::optional<VKOError>, bool)>;
    void perform(vko_action_type type, const VKOLocalMessageInfo& info, action_completion done);
    // An error of an action the engine never made, shown with `present`
    // while the keeper lives; a failure of its run is only logged.
    action_completion report_action_error(std::function<void(const VKOError&)> present);

    VKODraftKeeperServices services_;
    std::unique_ptr<platform::entity::object_monitor> monitor_;
    bool uploading_ = false;
    // The last local save not uploaded yet (offline, or while an upload ran).
    std::optional<VKOLocalMessageInfo> upload_waiting_;
    std::shared_ptr<work_hold> send_hold_;
    std::shared_ptr<work_hold> close_hold_;
    // A change of sender runs: no draft is watched until it ends.
    bool moving_ = false;
    bool discarded_ = false;
};
