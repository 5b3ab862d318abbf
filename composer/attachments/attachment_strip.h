// The attachment area under a composer's editor: one horizontal row of
// tiles, one for each external attachment, in the order they were added.
// Tiles can be selected (several at once), removed with BackSpace or Delete,
// previewed with Space, copied and pasted as files, dragged out and files
// dropped in. Each tile's menu opens, reveals, exports or removes its file;
// an Open or Export whose copy in Downloads cannot be made is told.
//
// Files reach the composer folder on a background queue, one after the
// other in the order they were given, so a large file or folder never holds
// the window. Until its copy is done a file's tile is marked as being added:
// removing it cancels the add, and no other command treats it as a file.
// Inline images are added at once (the editor needs their address) and never
// shown here.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "composer/message/composer_message.h"
#include "mainwindow/detail/quick_look_controller.h"

namespace Gtk {
class Widget;
}

class VKOComposerAttachmentViewControllerProtocol {
  public:
    virtual ~VKOComposerAttachmentViewControllerProtocol() = default;
    // The height of the attachment area, in points.
    virtual void set_attachments_height(double height) = 0;
};

enum class vko_composer_attachment_action {
    open_attach,
    show_in_finder_attach,
    export_attach,
    remove_attach
};

// Where the tile commands put their copies and what previews a file; files
// are opened and revealed through the desktop's workspace.
struct VKOAttachmentDesktop {
    // The user's Downloads folder by default.
    std::function<std::optional<std::filesystem::path>()> downloads_folder;
    // The main window's preview of a file; nothing without one. Keys in the
    // preview go to `keys` first.
    std::function<void(const std::filesystem::path&,
                       std::weak_ptr<VKOQuickLookControllerProtocol> keys)>
        preview;
    // Tells the user what a command could not do; an alert over the strip's
    // window when not set.
    std::function<void(const std::string& title, const std::string& text)> tell;

    static VKOAttachmentDesktop standard();
};

// Whether a file may go to the desktop's handler, given the type its name
// says and the type its bytes show: only a kind known to be viewed, not run
// (a document, picture, sound, film or plain text), whose bytes do not show
// another kind. Everything else, a program, script, page, installer or what
// the MIME database does not know, is refused.
bool safe_to_open(const std::string& named_type, const std::string& content_type);

// Opens a copy of a received or attached file with the desktop's handler for
// its content type: the copy becomes 0644, and a file that is not safe to
// open is never handed on. False when refused or failed.
bool open_file_safely(const std::filesystem::path& file);

class VKOComposerAttachmentViewController
    : public VKOQuickLookControllerProtocol,
      public std::enable_shared_from_this<VKOComposerAttachmentViewController> {
  public:
    static constexpr double open_height = 178;
    static constexpr double closed_height = 30;

    VKOComposerAttachmentViewController();
    ~VKOComposerAttachmentViewController() override;

    std::weak_ptr<VKOComposerAttachmentViewControllerProtocol> composer_attachment_delegatex;
    std::shared_ptr<VKOComposerMessageProtocol> composer_message;
    std::vector<VKOComposerAttachment> my_external_attachments;
    std::vector<VKOComposerAttachment> my_internal_attachments;
    VKOAttachmentDesktop desktop = VKOAttachmentDesktop::standard();
    // Makes the composer folder's copy (or archive) of a file or folder the
    // user added; runs on the copy queue, never on the main thread. `stop`
    // is set when the file's tile is removed meanwhile.
    std::function<std::optional<VKOComposerAttachment>(const std::filesystem::path& item,
                                                       const std::filesystem::path& folder,
                                                       const std::atomic<bool>& stop)>
        make_copy;

    Gtk::Widget& view();

    // The message's attachments into the two lists, in order, then a reload.
    void fill_from_message();
    // Adds an inline image now; the address of its copy, or none.
    std::optional<std::string> add_internal_attachment(const std::filesystem::path& file);
    // Queues the copy of each file, in order; its tile shows it as being
    // added until the copy is made, and goes if the copy fails. False when
    // nothing can be added (no composer folder).
    bool add_external_attachments(const std::vector<std::filesystem::path>& files);
    bool add_external_attachment(const std::filesystem::path& file) {
        return add_external_attachments({file});
    }
    // Runs `done` on the main thread once every queued copy has been added.
    void when_added(std::function<void()> done);
    // The names of the files whose copy failed since the last call.
    std::vector<std::string> take_failed_copies();

    std::optional<std::size_t> attachment_index(const VKOComposerAttachment& attachment) const;
    void update_message_attachments(bool notify);
    void reload_attachments();
    void update_attachments_height(bool dragging);
    double attachments_height() const { return height_; }

    std::vector<std::size_t> selection() const;
    void set_selection(const std::vector<std::size_t>& indexes);
    std::vector<VKOComposerAttachment> attachments_at(
        const std::vector<std::size_t>& indexes) const;
    void remove_attachments(const std::vector<std::size_t>& indexes);
    void remove_attachment_file(const VKOComposerAttachment& attachment);
    // The selected tiles' files on the clipboard (copies named as shown).
    void copy_attachments();
    // Files from the clipboard or a drop, each added in order; false when
    // the content holds no file. A drop from this strip itself adds nothing.
    bool paste_files(const std::vector<std::filesystem::path>& files);
    // A drop of files; refused when it comes from this strip's own tiles.
    bool drop_files(const std::vector<std::filesystem::path>& files, bool from_this_strip);
    void paste_from_clipboard();
    void quick_look_selection();
    // Left and Right in the preview move the selection, and the preview
    // follows.
    bool quick_look_handle_event(guint keyval, Gdk::ModifierType state) override;
    void perform_attachment_action(const std::optional<VKOComposerAttachment>& attachment,
                                   vko_composer_attachment_action action);

  private:
    struct parts;
    void setup_interface();
    void end_adding(std::uint64_t id, const std::filesystem::path& file,
                    const std::optional<VKOComposerAttachment>& attachment);
    bool handle_key(unsigned keyval);
    void tell_failure(const std::string& title, const std::string& text);
    std::unique_ptr<parts> parts_;
    double height_ = closed_height;
};
