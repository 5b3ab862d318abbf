// VKOIconManager: the avatar service. Every view that shows a sender's
// picture asks it for the icon of an address. Answers come from two
// in-memory caches at once; otherwise a look-up (store row, icon file, or the
// initials picture) runs on a queue of its own and answers later. When no
// source picture is known and the caller allows it, one fetch of the address
// is queued through the four sources; when that fetch stored a picture the
// caches forget the address and `icon_downloaded_noty` is posted, on which
// rows and the detail pane ask again.
//
// Call the icon entries from the main thread (they never touch the store or
// the disk there); the rest from any thread.
#pragma once

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "Core/utilities/lru_cache.h"
#include "people/icon_types.h"
#include "platform/dispatch/queue.h"
#include "platform/operation/operation_queue.h"

class VKOMessage;
class VKOPersonModuleIcon;
class VKOBaseOperation;

class VKOIconManager : public std::enable_shared_from_this<VKOIconManager> {
  public:
    // Posted on the thread that ended the fetch, with the manager as object
    // and the stored address under "mail" (a std::string).
    static constexpr std::string_view icon_downloaded_noty = "icon_downloaded_noty";
    static constexpr std::string_view icon_downloaded_mail_key = "mail";

    // The answer of icon_for_row: always with an image when given.
    using row_completion = std::function<void(std::optional<VKOGetIconResult>)>;
    // The answer of icon_for_cell, on the main thread: the image (null for
    // none) and whether it is the initials picture (none with no image).
    using cell_completion =
        std::function<void(std::shared_ptr<const VKOImage> image, std::optional<bool> person)>;

    static std::shared_ptr<VKOIconManager> shared();
    VKOIconManager();
    ~VKOIconManager();

    // Start-up: the icons folder, its five source folders, then active.
    void start(const std::filesystem::path& icons_folder);
    // Creates "Contact", "Gravatar", "Gmail", "Storage" and "Person" under
    // icon_path; stops at the first that cannot be made.
    void prepare_paths();

    // The icon of `mail` for a caller that shows `requester_mail` (the same
    // stored text): immediate from the caches, else after a look-up on the
    // look-up queue (the completion then runs on that queue's thread).
    // `fetch` allows one background fetch when no source picture is known.
    // Nothing while inactive, and nothing for a requester that differs from
    // the answer's address.
    void icon_for_row(const std::string& mail, const std::string& user_name, bool bw, bool fetch,
                      const std::string& requester_mail, row_completion completion);
    // The same; the completion always runs on the main thread (at once when
    // the answer is ready and the caller is there).
    void icon_for_cell(const std::string& mail, const std::string& user_name, bool bw, bool fetch,
                       const std::string& requester_mail, cell_completion completion);

    // Queues one fetch of the address unless one is queued or running.
    void request_icon_fetch(const std::string& mail);
    void post_icon_downloaded(const std::string& mail);
    // Deletes every icon file and row, then starts afresh; the completion
    // gets the reset's error, if any, on the reset's thread.
    void reset_icons(std::function<void(std::optional<VKOError>)> completion);
    // Cancels every queued look-up, fetch and reset.
    void app_moved_to_background();

    bool active() const { return active_; }
    void set_active(bool flag) { active_ = flag; }

    double icon_size = 32.0;
    std::string icon_extension = "png";
    std::string icon_path() const;
    std::string contacts_path() const;
    std::string gravatar_path() const;
    std::string gmail_path() const;
    std::string storage_path() const;
    std::string person_path() const;
    void set_icon_path(std::string path);
    const std::shared_ptr<VKOPersonModuleIcon>& person_module() const { return person_module_; }

    // An answer without a source picture; `fetch_requested` once a fetch of
    // the address has been asked for through this entry.
    struct failed_entry {
        VKOGetIconResult result;
        bool fetch_requested = false;
    };
    VKOLruCache<std::string, VKOGetIconResult> gir_cache{200};
    VKOLruCache<std::string, failed_entry> failed_cache{200};
    VKOLruCache<std::string, std::string> fetch_check;

    // Look-ups waiting for their turn, at most: when more are asked for, the
    // oldest waiting one is dropped and its callers answered with nothing (a
    // row asks again when it is shown again). Fast scrolling thus never
    // piles up work for rows long gone.
    static constexpr std::size_t waiting_limit = 100;
    // Look-ups run together (newest first), sharing one read of the store
    // and at most one write for the rows of new addresses.
    static constexpr std::size_t batch_limit = 20;
    // Look-ups queued or running (one per address and variant).
    std::size_t pending_count() const;

    platform::operation_queue fetch_icon_queue{"fetch_icon_queue", 1};
    platform::operation_queue reset_icon_queue{"reset_icon_queue", 1};
    platform::operation_queue get_icon_queue{"get_icon_queue", 1};

  private:
    using deliver_fn = std::function<void(std::optional<VKOGetIconResult>)>;
    // One look-up queued or running, with everyone who asked for it
    // meanwhile; they are all answered from its one result.
    struct pending_lookup;

    void look_up(const std::string& mail, const std::string& user_name, bool bw, bool fetch,
                 const std::string& requester_mail, deliver_fn deliver);
    std::optional<VKOGetIconResult> cached(const std::string& key, bool fetch);
    // Queues one batch operation that takes the newest waiting look-ups
    // when it starts.
    void queue_batch();
    void look_up_ended(const std::shared_ptr<pending_lookup>& pending,
                       std::optional<VKOGetIconResult> result);
    // Answers nothing to these callers, off the caller's stack.
    void answer_nothing(std::vector<std::pair<std::string, deliver_fn>> waiters);

    std::shared_ptr<VKOPersonModuleIcon> person_module_;
    std::atomic<bool> active_{false};
    std::mutex fetch_mutex_;
    mutable std::mutex pending_mutex_;
    std::unordered_map<std::string, std::shared_ptr<pending_lookup>> pending_;
    // Look-ups not yet taken by a batch, oldest first.
    std::deque<std::shared_ptr<pending_lookup>> waiting_;
    // A batch operation is queued and has not yet taken its look-ups.
    bool batch_queued_ = false;
    // Answers nothing to the callers of dropped look-ups, one after another.
    platform::dispatch_queue dropped_answers_ = platform::serial_queue("dropped_icon_answers");
    mutable std::mutex paths_mutex_;
    std::string icon_path_;
    std::string contacts_path_;
    std::string gravatar_path_;
    std::string gmail_path_;
    std::string storage_path_;
    std::string person_path_;
};

// The address a message row shows the icon of: the sender's address and name
// (the empty text without one); none without a sender address.
class VKOIconCellUtility {
  public:
    static std::optional<std::pair<std::string, std::string>> icon_person(
        const VKOMessage& message);
};
