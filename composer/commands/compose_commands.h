// The compose commands: new message, reply, reply to all, forward, editing a
// stored draft and custom content. None becomes a stored action row; the
// action manager hands them here on the main thread. A command finds the
// message it works on, builds the composer's parameters, makes sure the
// message's attachments are on disk (behind a small progress window) and
// queues the creation of the local draft, whose completion opens the window.
//
// Everything this needs from its neighbours comes through an environment of
// callbacks: the composer manager's queue and launch step, the selected
// folder, the preferences, the attachment download and the presenter. The
// desktop's environment is built in ui/; tests give their own.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/error/errors.h"
#include "content/attachment_manager.h"
#include "store/model/enums.h"

class VKOBaseOperation;
class VKODraftCreateDataOperation;
class VKOFolder;
class VKOLocalMessage;
class VKOMessage;
class VKOPresentable;
class VKORunActionInfo;
struct VKOComposerInfo;
namespace platform {
class operation_queue;
}

struct VKOComposeEnvironment {
    // The composer manager's queue of draft creations (one at a time) and the
    // completion that opens a window for the created draft.
    std::function<platform::operation_queue&()> composer_queue;
    std::function<void(const std::shared_ptr<VKODraftCreateDataOperation>&)> launch_composer;
    // The account manager's selected folder, possibly none.
    std::function<std::shared_ptr<VKOFolder>()> selected_folder;
    // The preference under the key; empty when there is none.
    std::function<std::any(const std::string& key)> preference;
    // Downloads all attachments of the message; `done` may run on any thread.
    std::function<void(const std::shared_ptr<VKOMessage>&, VKOAttachmentManager::completion done)>
        fetch_attachments;
    // The attachment download window: made, shown in a window of its own
    // (the presenter's delay applies), and taken away again.
    std::function<std::shared_ptr<VKOPresentable>()> make_progress_view;
    std::function<void(const std::shared_ptr<VKOPresentable>&)> present;
    std::function<void(const std::shared_ptr<VKOPresentable>&)> dismiss;
};

class VKOComposeCommands {
  public:
    explicit VKOComposeCommands(VKOComposeEnvironment environment);

    // Main thread. Carries out one compose command; the request's block hears
    // "no error" as soon as the draft creation has started (or the download
    // before it), and missing_composer_message when a reply, forward or edit
    // finds no message.
    void run_compose_action(const std::shared_ptr<VKORunActionInfo>& request);

    // The message a reply, forward or edit works on: the request's compose
    // message, else the message that represents its first thread in the
    // current folder, else its first message. None (logged, and the block
    // told) otherwise.
    static std::shared_ptr<VKOMessage> message_for_compose(const VKORunActionInfo& request);

    // Main thread. Builds the composer's parameters for the command and
    // queues the draft creation, after downloading the message's missing
    // attachments when it has any. `bag` holds a VKOComposerInfoBag for
    // custom content, or nothing.
    void open_composer_for_action(vko_action_type type, const std::shared_ptr<VKOMessage>& message,
                                  const std::any& bag);

    // The parameters of a composer for the command; none for a type that is
    // not a compose command.
    static std::optional<VKOComposerInfo> composer_info(vko_action_type type,
                                                        std::shared_ptr<VKOFolder> folder,
                                                        const std::shared_ptr<VKOMessage>& message,
                                                        const std::any& bag, bool always_reply_all);

    // Whether the stored preference asks for replies to everyone: only the
    // integer 1 does.
    static bool always_reply_all(const std::any& value);

  private:
    void create_draft(const std::shared_ptr<VKOComposerInfo>& info);

    VKOComposeEnvironment environment_;
};

// Whether a composer whose draft monitor holds `draft` shows the draft with
// this zguid: the draft itself, or the message it replies to.
bool composer_shows_draft(const std::shared_ptr<VKOLocalMessage>& draft, const std::string& zguid);

// The first of the composers whose draft (read through `draft_of`) shows the
// draft with this zguid, or none.
template <class Controller, class DraftOf>
std::shared_ptr<Controller> composer_for_message(
    const std::vector<std::shared_ptr<Controller>>& controllers, const std::string& zguid,
    DraftOf&& draft_of) {
    for (const auto& controller : controllers)
        if (controller && composer_shows_draft(draft_of(*controller), zguid)) return controller;
    return nullptr;
}
