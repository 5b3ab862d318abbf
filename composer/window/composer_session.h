// VKOComposerSession: the flow of one composer window, apart from showing
// it. It ticks the auto-save every 5 seconds, runs the pre-send checks and
// the send, closes (asking first when there is something to lose), and
// changes the sender when the user picks another. What becomes of the draft
// itself (its saves, uploads, send hand-over and discard) is its
// VKODraftKeeper's; the session decides only when.
//
// The window is reached only through VKOComposerSurface (questions, errors,
// hiding, closing, the editor's flush and signature), and the action engine
// and the network through VKOComposerServices, so that every flow runs
// without a display. Main thread only; the keeper's store writes run on its
// queue, one at a time, each with a copy of the message taken when it was
// asked for.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/error/errors.h"
#include "Core/lifecycle/reachability.h"
#include "actions/action_manager.h"
#include "composer/drafts/draft_keeper.h"
#include "composer/editor/editor_javascript_manager.h"
#include "composer/message/composer_message.h"

class VKOAccount;
class VKOLocalMessage;
class VKORepeater;

// A window-modal question; `answer` gets the index of the chosen button, or
// -1 when the question went away without a choice.
struct VKOComposerQuestion {
    std::string title;
    std::string text;
    std::vector<std::string> buttons;
    bool warning = true;
};

class VKOComposerSurface {
  public:
    virtual ~VKOComposerSurface() = default;
    // Whether the composer's view is in a window that can carry a question.
    virtual bool has_window() const = 0;
    virtual void ask(const VKOComposerQuestion& question, std::function<void(int)> answer) = 0;
    // An error shown over the composer's window.
    virtual void present_error(const VKOError& error) = 0;
    // Has the editor store what the page shows; `done` always runs.
    virtual void flush(std::function<void()> done) = 0;
    // Runs `done` once every file being added has been copied (or zipped)
    // into the composer's folder, with the names of the files whose copy
    // failed since the last call.
    virtual void attachments_added(std::function<void(std::vector<std::string> failed)> done) = 0;
    virtual void hide_window() = 0;
    virtual void show_window() = 0;
    // The window's real close, without asking anyone.
    virtual void close_window() = 0;
    virtual void close_suggestions() = 0;
    // Puts the page's signature in step with the account; `done` gets the
    // editor's error.
    virtual void change_signature(const std::shared_ptr<VKOAccount>& account,
                                  std::function<void(std::optional<VKOError>)> done) = 0;
    // Shows the account as the sender again (pop-up and signature).
    virtual void show_sender(const std::shared_ptr<VKOAccount>& account) = 0;
    // Where the editor's page stands.
    virtual VKOEditorPageState editor_state() const { return VKOEditorPageState::ready; }
    // Keys were typed into the body (passed to its page or still held for
    // it) since its page was loaded.
    virtual bool body_typed_in() const { return false; }
    // Answers every question the window asks as closed without a choice.
    virtual void withdraw_questions() {}
    // Runs `then` once the keys and clicks the window holds for the page
    // have reached it (they are lost once the window is hidden).
    virtual void when_input_passed(std::function<void()> then) { then(); }
};

struct VKOComposerServices {
    // The action engine; the shared manager's perform_action when empty.
    std::function<void(vko_action_type, VKOActionManager::arguments)> perform_action;
    // The network; the shared monitor when none.
    VKOReachability* reachability = nullptr;
    // An error shown application-modally.
    std::function<void(const VKOError&)> present_app_error;
    // The default sender preference; "pref_default_sender" when empty.
    std::function<std::optional<std::string>()> default_sender;
};

class VKOComposerSession : public std::enable_shared_from_this<VKOComposerSession>,
                           public VKOReachabilityProtocol {
  public:
    using save_completion = VKODraftKeeper::save_completion;

    static constexpr double auto_save_interval = 5;
    static constexpr std::int64_t attachment_limit = 4999999;

    VKOComposerSession(std::weak_ptr<VKOComposerSurface> surface, VKOComposerServices services);
    ~VKOComposerSession() override;

    // The window's send road, from the Send through the checks and the
    // hand-over (the draft's own send is the keeper's).
    bool sending = false;
    // A local save of an auto-save run is under way.
    bool auto_saving = false;
    bool dismissing = false;
    bool force_closing = false;
    std::shared_ptr<VKOComposerProxyMessage> composer_message;

    // Has the keeper watch the draft; starts auto-save and the reachability
    // listener.
    // The message is the one the panes were filled with.
    void start(const std::shared_ptr<VKOLocalMessage>& draft,
               std::shared_ptr<VKOComposerProxyMessage> message);
    std::shared_ptr<VKOLocalMessage> draft() const { return keeper_->draft(); }
    VKODraftKeeper& keeper() const { return *keeper_; }
    bool has_auto_save_timer() const { return auto_save_timer_ != nullptr; }
    // Called once the composer has closed for good, whatever the road.
    std::function<void(bool saved)> on_closed;

    void start_auto_save();
    void auto_save();
    void save_draft(VKOComposerSaveOptions options, save_completion done);
    // The application menu's Save Draft.
    void menu_save_draft();
    // A save waits for the files still being added; files that could not
    // be added are named to the user (the window back on screen when a send
    // or close had hidden it), and `then` does not run.
    void when_attachments_added(std::function<void()> then);
    // A reopened draft not yet known to be on Gmail is looked up there.
    void find_online_draft();

    void send(std::int16_t send_and_archive);
    void checks_done(bool passed, std::int16_t send_and_archive);

    // The window's close request.
    void close_composer();
    void clean_composer();
    void stop_draft_monitor();

    // The sender pop-up has made `account` the message's sender.
    void change_sender(const std::shared_ptr<VKOAccount>& account);

    void reachability_changed(bool reachable) override;

  private:
    void check_recipients(std::int16_t flag);
    void check_addresses(std::int16_t flag);
    void check_sender(std::int16_t flag);
    void check_subject(std::int16_t flag);
    void check_attachments(std::int16_t flag);
    void ask_to_go_on(const VKOComposerQuestion& question, std::int16_t flag,
                      void (*next)(VKOComposerSession&, std::int16_t));
    void composer_send(std::int16_t flag);
    void dismiss_composer();
    void ask_save_draft();
    void save_and_close();
    void discard_draft();
    void reopen_after_failure(const VKOError& error);
    // The last save of a send or close: once the files are added and the
    // editor has stored what the page shows.
    void last_save_when_ready(std::function<void()> save);
    // Hides the window, then the last save.
    void hide_then_save(std::function<void()> save);
    // The end of that last save: the window closes for good, or comes back
    // with the error.
    VKODraftKeeper::handover_completion close_when_handed_over();
    void reopen();
    void remove_composer_folder();
    // `ended` once the new draft is watched, or the change has failed.
    void start_change_sender(const std::shared_ptr<VKOAccount>& account,
                             const VKOComposerRenderSender& old_sender,
                             std::function<void()> ended);
    void change_sender_failed(const VKOComposerRenderSender& old_sender, const VKOError& error);
    // Runs `then` once no change of sender is under way: a save that ends
    // the composer (a send's, a close's, Save Draft's) writes the draft of
    // the sender chosen before it, never the one being replaced.
    void after_sender_change(std::function<void()> then);
    void sender_change_ended();
    VKOReachability& reachability() const;

    std::weak_ptr<VKOComposerSurface> surface_;
    VKOComposerServices services_;
    std::shared_ptr<VKODraftKeeper> keeper_;
    std::shared_ptr<VKORepeater> auto_save_timer_;
    bool listening_ = false;
    // The sender the stored draft belongs to.
    VKOComposerRenderSender stored_sender_;
    std::chrono::steady_clock::time_point auto_save_started_;
    // The send's checks wait for the answer to a question: nothing is sent
    // yet, and a close must not take the composer for a sent one.
    bool checking_ = false;
    // Changes of sender under way, from the pop-up's choice until the new
    // draft is watched or the change has failed, and what waits for them.
    unsigned sender_changes_ = 0;
    std::vector<std::function<void()>> after_sender_change_;
};
