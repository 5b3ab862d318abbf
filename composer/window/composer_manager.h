// VKOComposerMacManager: opens every composer window. The compose commands
// (composer/commands) run their draft-creation operation on composer_queue
// (one at a time) with launch_composer as its completion; the manager then opens one window for
// the new draft on the main queue and keeps its controller until the window
// closes. It also answers which composers are open (to bring one forward
// instead of opening a draft twice) and closes them all for the quit.
//
// No toolkit types here: the action layer and the shell include this.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "composer/window/composer_session.h"
#include "platform/operation/operation_queue.h"

namespace Gtk {
class Window;
}
class VKOAccount;
class VKOBaseOperation;
class VKOComposerWindowController;
class VKOError;
class VKOLocalMessage;
class VKOComposerManagerOwner;

// One open composer: its draft and how to bring its window forward.
struct VKOOpenComposer {
    std::shared_ptr<VKOLocalMessage> draft;
    std::function<void()> bring_forward;
    // The window's title: the subject, or what stands for none.
    std::string title;
};

class VKOComposerMacManager : public std::enable_shared_from_this<VKOComposerMacManager> {
  public:
    static std::shared_ptr<VKOComposerMacManager> shared();
    ~VKOComposerMacManager();

    platform::operation_queue composer_queue{"composer_manager", 1};
    const std::string composer_frame_key = "composer_frame_key";
    // Shows an error application-modally; the error presenter when empty.
    std::function<void(const VKOError&)> present_error;
    // What every new composer reaches outside itself; the application's own
    // neighbours where a member is empty.
    VKOComposerServices composer_services;
    // Told of each new composer window before it is shown (the shell marks
    // it as a composer of the application).
    std::function<void(Gtk::Window&)> window_opened;

    // The completion of a draft-creation operation, on any thread.
    void launch_composer(const std::shared_ptr<VKOBaseOperation>& op);
    void open_composer_window(std::shared_ptr<VKOLocalMessage> draft);
    // Main thread.
    void show_composer_window(const std::shared_ptr<VKOLocalMessage>& draft);

    // Main thread.
    std::vector<VKOOpenComposer> visible_composers() const;
    // Main thread. The composers, shown or still closing, whose draft is
    // the account's or is written from it.
    std::vector<VKOOpenComposer> composers_of(const std::shared_ptr<VKOAccount>& account) const;
    // Brings forward the composer of the draft with that zguid, or of a
    // draft replying to it; true when there was one.
    bool bring_composer_forward(const std::string& zguid);
    // Tells a refusal of the draft with that zguid in the shown composer
    // that edits it, out of the way of its keys; false when none does.
    bool tell_refusal(const std::string& zguid, const std::string& title, const std::string& text);
    std::size_t composer_count() const;
    const std::vector<std::shared_ptr<VKOComposerWindowController>>& composers() const {
        return composers_;
    }

    // The quit: every composer saves without asking and closes; `done` runs
    // once all have ended, with false when a save failed (that composer is
    // shown again with its error).
    void force_close_all(std::function<void(bool all_saved)> done);
    // Runs `then` once every composer has handed on what its window held
    // for its page while it loaded: an alert raised before then would take
    // those keys. Held input that waits for the answer to a composer's own
    // question is not waited for.
    void when_input_passed(std::function<void()> then);

  private:
    friend class VKOComposerManagerOwner;
    VKOComposerMacManager();
    void removed(const VKOComposerWindowController* controller);

    std::shared_ptr<VKOComposerManagerOwner> owner_;
    std::vector<std::shared_ptr<VKOComposerWindowController>> composers_;
};
