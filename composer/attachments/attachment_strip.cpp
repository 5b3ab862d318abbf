/*
 * Runs the composer's row of attachment tiles: adding, removing, copying, previewing, opening and
 * exporting files. Added files go through a serial copy queue and come back on the main queue in
 * end_adding(), which turns the waiting tile into a finished one. The finished attachments and the
 * list of files being added together describe the row, finished ones first, and the string model
 * repeats that order, so one index means the same tile in all of them. A change to either list
 * must therefore be matched in the model. Handlers and queued jobs hold the controller weakly,
 * since they can outlive it.
 */
#include "composer/attachments/attachment_strip.h"

#include <gio/gio.h>
#include <gtkmm.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <utility>

#include "Core/config/config.h"
#include "Core/logging/log.h"
#include "composer/attachments/attachment_files.h"
#include "content/attachment_utility.h"
#include "mainwindow/detail/quick_look_controller.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/localization.h"
#include "platform/system/workspace.h"
#include "platform/ui/alert.h"
#include "platform/ui/display_style.h"
#include "platform/ui/image_texture.h"
#include "platform/ui/layer_widget.h"
#include "store/path_utility.h"
#include "toolkit/controllers/file_thumbnail.h"

namespace fs = std::filesystem;

// Fills in the real Downloads folder and the shared preview window. It does not set `tell`; where
// that is empty, tell_failure() shows an alert instead.
VKOAttachmentDesktop VKOAttachmentDesktop::standard() {
    VKOAttachmentDesktop d;
    d.downloads_folder = [] { return VKOPathUtility::downloads_folder_url(); };
    d.preview = [](const fs::path& file, std::weak_ptr<VKOQuickLookControllerProtocol> keys) {
        auto& preview = VKOQuickLookController::shared();
        // The preview gets the strip as its key delegate, which is how arrow keys pressed there
        // can reach quick_look_handle_event().
        preview.quick_look_delegatex = std::move(keys);
        // The composer whose strip took the Space is the active window.
        Gtk::Window* asking = nullptr;
        // The preview's own window is passed over because it can be the active one, for instance
        // when an arrow key there asks for the next file. `asking` then stays null.
        for (auto* window : Gtk::Window::list_toplevels())
            if (window->is_active() && window != preview.window()) asking = window;
        preview.show_preview(file, asking);
    };
    return d;
}

namespace {

// What a desktop shows rather than runs. Documents and text count only as
// themselves: the macro-enabled office kinds are subclasses of the plain
// ones, and every script one of plain text. Pictures, sound and film count
// with their subclasses. HTML is none of them: handed to a browser as a file
// it would run its script with the file's rights.
constexpr const char* k_viewable_kinds[] = {
    "application/pdf",
    "application/epub+zip",
    "application/rtf",
    "application/msword",
    "application/vnd.ms-excel",
    "application/vnd.ms-powerpoint",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    "application/vnd.openxmlformats-officedocument.presentationml.presentation",
    "application/vnd.oasis.opendocument.text",
    "application/vnd.oasis.opendocument.spreadsheet",
    "application/vnd.oasis.opendocument.presentation",
    "application/vnd.oasis.opendocument.graphics",
    "text/plain",
    "text/csv",
    "text/tab-separated-values"};
// Matched last in viewable(), after the text, markup and referring kinds have been turned away.
constexpr const char* k_media_families[] = {"image/*", "audio/*", "video/*"};
// Media kinds that are lists of other files or addresses, which the player
// fetches and plays in turn, or pictures drawn by a program: playlists of
// every format, streams' descriptions, scalable and PostScript pictures.
// Each counts with its subclasses and aliases.
constexpr const char* k_referring_kinds[] = {
    "audio/x-mpegurl",      "video/vnd.mpegurl",        "application/vnd.apple.mpegurl",
    "audio/x-scpls",        "audio/x-ms-asx",           "audio/x-iriver-pla",
    "application/xspf+xml", "application/vnd.ms-wpl",   "application/ram",
    "application/smil+xml", "application/dash+xml",     "application/x-quicktime-media-link",
    "image/svg+xml",        "image/svg+xml-compressed", "application/postscript"};

// The order of the tests decides the answer. text/csv is a kind of plain text, yet passes because
// the exact list comes first; a script type fails the exact list and is then refused as plain
// text; image/png gets through to the media families; an archive matches nothing and ends as
// false.
bool viewable(const std::string& type) {
    const char* t = type.c_str();
    if (type.empty() || g_content_type_is_unknown(t)) return false;
    for (const char* kind : k_viewable_kinds)
        if (g_content_type_equals(t, kind)) return true;
    // A picture or a playlist that is also text or markup is read by
    // programs that follow what it says, whatever its kind is called.
    if (g_content_type_is_a(t, "text/plain") || g_content_type_is_a(t, "application/xml"))
        return false;
    for (const char* kind : k_referring_kinds)
        if (g_content_type_is_a(t, kind)) return false;
    for (const char* family : k_media_families)
        if (g_content_type_is_a(t, family)) return true;
    return false;
}

// The type the file's bytes show, from as much of its start as the MIME
// database's longest rule looks at; empty when it cannot be read.
std::string sniffed_type(const fs::path& file) {
    std::string head(64 * 1024, '\0');
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // A file shorter than the buffer ends the read early, and gcount() tells how much arrived.
    // Without the cut the guess would also see the padding zeros.
    head.resize(static_cast<std::size_t>(in.gcount()));
    std::unique_ptr<gchar, decltype(&g_free)> type(
        g_content_type_guess(nullptr, reinterpret_cast<const guchar*>(head.data()), head.size(),
                             nullptr),
        &g_free);
    return type ? type.get() : "";
}

}  // namespace

// Both arguments are MIME types, the first taken from the file's name and the second from its
// bytes. The name has to be of a viewable kind before the bytes are considered at all.
bool safe_to_open(const std::string& named_type, const std::string& content_type) {
    if (!viewable(named_type)) return false;
    // The bytes agree with the name when they show the same kind, one it
    // belongs to (a spreadsheet is a zip file, a CSV file plain text) or
    // nothing known at all; any other kind (a page or a program under a
    // picture's name) is what a handler might go by.
    const char* named = named_type.c_str();
    // The direction of the test matters: the name's type must be a kind of what was found. A .txt
    // file holding a web page gives text/plain against text/html and is refused, while the reverse
    // test would accept it, as HTML counts as a kind of plain text.
    const char* found = content_type.c_str();
    return content_type.empty() || g_content_type_is_unknown(found) ||
           g_content_type_is_a(named, found);
}

// Gives true when the workspace accepted the file. False covers a refused type, a failed chmod and
// a missing workspace alike, and perform_attachment_action() then shows the file in its folder.
bool open_file_safely(const fs::path& file) {
    // Null data makes this a guess from the name alone; the bytes are judged separately so that
    // the two can be compared.
    std::unique_ptr<gchar, decltype(&g_free)> named(
        g_content_type_guess(file.filename().c_str(), nullptr, 0, nullptr), &g_free);
    const std::string named_type = named ? named.get() : "";
    const std::string content_type = sniffed_type(file);
    if (!safe_to_open(named_type, content_type)) {
        log_warn("open attachment refused: " + file.filename().string() + " (" + named_type + ", " +
                 (content_type.empty() ? "unread" : content_type) + ")");
        return false;
    }
    // Takes off the execute bits before another program gets the file. If the mode cannot be set,
    // the file is not opened.
    if (::chmod(file.c_str(), 0644) != 0) return false;
    auto workspace = platform::workspace::current();
    return workspace && workspace->open_uri(platform::file_url(file), false);
}

// The widgets and the bookkeeping of copies, kept out of the header. Outside the queued copy
// itself, this state is changed from the main loop.
struct VKOComposerAttachmentViewController::parts {
    Gtk::ScrolledWindow scroll;
    Gtk::ListView list;
    // One string per tile: the local URL of a finished attachment, or adding_key() of one still
    // being copied. The thumbnail callback compares this string to learn whether a tile still
    // shows its file.
    Glib::RefPtr<Gtk::StringList> model = Gtk::StringList::create({});
    // Wraps the model, so selected positions are also tile indexes.
    Glib::RefPtr<Gtk::MultiSelection> selection = Gtk::MultiSelection::create(model);
    // Kept because the drop handler has to ask it for the drop in progress.
    Glib::RefPtr<Gtk::DropTarget> drop;
    // A drag that started on one of these tiles, while it lasts.
    GdkDrag* own_drag = nullptr;
    // Serial, so files are copied one at a time and finish in the order they were added.
    platform::dispatch_queue copies = platform::serial_queue("composer attachments");
    // Copies queued and not yet reported to end_adding(). Removing a tile does not lower it: add
    // three files, remove one while it waits, and `adding` holds two while this is still three.
    int pending = 0;
    // A file or folder whose copy is queued or under way. Its tile follows
    // the finished ones, in the order the copies run, so the first of these
    // always takes the place right after the last finished tile.
    struct adding_file {
        // Finds the entry again when its copy ends. A position would not do, as tiles before it
        // may have gone by then.
        std::uint64_t id = 0;
        std::string name;
        // Set when its tile is removed: the copy is skipped, stopped, or
        // thrown away.
        std::shared_ptr<std::atomic<bool>> dropped;
    };
    std::vector<adding_file> adding;
    // The last id given out. It only grows, so a late result cannot be taken for a newer file's.
    std::uint64_t last_adding = 0;
    // Run once and dropped when `pending` falls to zero.
    std::vector<std::function<void()>> when_added;
    // Files whose copy failed, until a send or save asks.
    std::vector<std::string> failed;
};

// The default copier makes external attachments, hence the false, and hands on the stop flag so
// that zipping a folder can be broken off.
VKOComposerAttachmentViewController::VKOComposerAttachmentViewController()
    : make_copy([](const fs::path& item, const fs::path& folder, const std::atomic<bool>& stop) {
          return VKOComposerAttachmentFiles::prepare_attach(item, false, folder, &stop);
      }),
      parts_(std::make_unique<parts>()) {}

// Defined here because the unique_ptr needs the complete `parts` type to delete it.
VKOComposerAttachmentViewController::~VKOComposerAttachmentViewController() = default;

// Builds the interface on first use, with the scroller's child as the mark that it is done. The
// constructor could not do it: weak_from_this() is still empty there, and every handler would hold
// nothing. The controller must already be owned by a shared_ptr when this is first called.
Gtk::Widget& VKOComposerAttachmentViewController::view() {
    if (!parts_->scroll.get_child()) setup_interface();
    return parts_->scroll;
}

namespace {

// A value holding a GdkFileList of the files.
Glib::RefPtr<Gdk::ContentProvider> files_content(const std::vector<fs::path>& files) {
    GSList* list = nullptr;
    std::string uris;
    // Walks backwards because prepending reverses the order, so the finished list runs as `files`
    // does.
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
        list = g_slist_prepend(list, g_file_new_for_path(it->c_str()));
    }
    // Lines of text/uri-list end in CR LF.
    for (const auto& f : files) uris += platform::file_url(f) + "\r\n";
    GdkFileList* file_list = gdk_file_list_new_from_list(list);
    // The file list holds its own references, so the ones made above are dropped here together
    // with the list cells.
    g_slist_free_full(list, g_object_unref);
    GdkContentProvider* typed = gdk_content_provider_new_typed(GDK_TYPE_FILE_LIST, file_list);
    g_boxed_free(GDK_TYPE_FILE_LIST, file_list);
    GBytes* bytes = g_bytes_new(uris.data(), uris.size());
    GdkContentProvider* text = gdk_content_provider_new_for_bytes("text/uri-list", bytes);
    g_bytes_unref(bytes);
    GdkContentProvider* both[2] = {typed, text};
    // The union takes over both providers, so neither is released here.
    return Glib::wrap(gdk_content_provider_new_union(both, 2));
}

// The local paths in a dropped or pasted value. A null value, or one of another type, gives an
// empty result, which paste_files() turns down.
std::vector<fs::path> files_of(const GValue* value) {
    std::vector<fs::path> files;
    if (!value || !G_VALUE_HOLDS(value, GDK_TYPE_FILE_LIST)) return files;
    auto* list = static_cast<GdkFileList*>(g_value_get_boxed(value));
    GSList* items = list ? gdk_file_list_get_files(list) : nullptr;
    for (GSList* i = items; i; i = i->next) {
        // A file with no local path, such as one on some remote locations, gives null and is left
        // out.
        if (char* path = g_file_get_path(G_FILE(i->data))) {
            files.emplace_back(path);
            g_free(path);
        }
    }
    // Frees the list cells alone; the files still belong to the GdkFileList.
    g_slist_free(items);
    return files;
}

// One tile: the file's picture and its name. While the file is still being
// copied or zipped a spinner stands where the picture will be, the name is
// dimmed, and only Remove is offered: there is no file yet to open, show or
// export.
class attachment_tile : public Gtk::Box {
  public:
    attachment_tile() : Gtk::Box(Gtk::Orientation::VERTICAL) {}

    // Plain pointers to children the tile owns; they are filled in by the factory's setup step and
    // are valid as long as the tile.
    Gtk::Picture* picture = nullptr;
    Gtk::Spinner* spinner = nullptr;
    Gtk::Label* name = nullptr;
    // Every menu command but Remove, so that show() can switch them off together while there is no
    // file.
    std::vector<Gtk::Button*> file_commands;

    // Clears the old picture because list tiles are reused: this one may have shown a different
    // file before.
    void show_adding(const std::string& shown) {
        picture->set_paintable(nullptr);
        picture->set_visible(false);
        spinner->set_visible(true);
        spinner->start();
        add_css_class("adding");
        set_tooltip_text(platform::localized("Adding…"));
        show(shown, false);
    }
    // Undoes show_adding(). The picture itself is set later, when the thumbnail arrives.
    void show_file(const std::string& shown) {
        spinner->stop();
        spinner->set_visible(false);
        picture->set_visible(true);
        remove_css_class("adding");
        set_tooltip_text("");
        show(shown, true);
    }

  private:
    // Shared by both states. A file a.pdf still being added is read out as "a.pdf, Adding…", and a
    // finished one as "a.pdf".
    void show(const std::string& shown, bool file) {
        name->set_text(shown);
        // The row is read, not the picture and name inside it.
        platform::set_list_row_label(*this,
                                     file ? shown : shown + ", " + platform::localized("Adding…"));
        for (auto* command : file_commands) command->set_sensitive(file);
    }
};

// The model's string of a tile being added: never a file URL.
Glib::ustring adding_key(std::uint64_t id) {
    // Id 7 gives "adding:7". Ids are not reused, so two waiting tiles cannot share a key.
    return "adding:" + std::to_string(id);
}

// The name the copy is expected to take; a folder travels as its archive.
std::string adding_name(const fs::path& item) {
    // A path with a trailing slash has no file name, so its parent is used: /x/photos/ becomes
    // /x/photos and then "photos.zip". check_zip_folder() builds its name the same way, but may
    // number it on a clash, so this name stands only until the copy is done.
    const fs::path base = item.has_filename() ? item : item.parent_path();
    std::error_code ec;
    // Follows a link, because a link to a folder is zipped as well. An error counts as not a
    // folder and does not throw.
    if (fs::is_directory(item, ec)) return base.stem().string() + ".zip";
    return base.filename().string();
}

}  // namespace

void VKOComposerAttachmentViewController::setup_interface() {
    auto& p = *parts_;
    // The strip is exactly a tile and its margins high. A horizontal list
    // gives each row its own whole height, whatever its margins and padding
    // above and below, so those lie inside the tile; anything outside it
    // would push the name under the tile out of sight.
    platform::ui::add_display_style(
        "listview.kova-attachment-strip { padding: 0 6px; }"
        "listview.kova-attachment-strip > row { padding: 0 4px; min-height: 0; }"
        ".kova-attachment-tile.adding > label { opacity: 0.55; }");
    // The controller owns the widgets and the widgets own these handlers, so a strong pointer in a
    // handler would keep the whole group alive for good.
    std::weak_ptr<VKOComposerAttachmentViewController> weak = weak_from_this();
    auto factory = Gtk::SignalListItemFactory::create();
    // Setup builds an empty tile with its menu and drag source; bind below fills it, possibly many
    // times, as the list reuses tiles for other rows. What depends on the row is therefore looked
    // up when it is needed, not captured here.
    factory->signal_setup().connect([weak](const Glib::RefPtr<Gtk::ListItem>& item) {
        auto* tile = Gtk::make_managed<attachment_tile>();
        tile->set_size_request(158, 158);
        tile->set_margin_top(10);
        tile->set_margin_bottom(10);
        tile->add_css_class("kova-attachment-tile");
        auto* picture = Gtk::make_managed<Gtk::Picture>();
        // 128 for the picture and 30 for the name make up the tile's 158.
        picture->set_size_request(158, 128);
        picture->set_can_shrink(true);
        auto* name = Gtk::make_managed<Gtk::Label>();
        name->set_size_request(-1, 30);
        name->set_margin_start(10);
        name->set_margin_end(10);
        name->set_ellipsize(Pango::EllipsizeMode::MIDDLE);
        name->set_justify(Gtk::Justification::CENTER);
        // As tall as the picture it stands in for.
        auto* spinner = Gtk::make_managed<Gtk::Spinner>();
        spinner->set_size_request(32, 32);
        // 48 + 32 + 48 = 128, the picture's height, so the name stays where it is when the spinner
        // gives way to the picture.
        spinner->set_margin_top(48);
        spinner->set_margin_bottom(48);
        spinner->set_halign(Gtk::Align::CENTER);
        spinner->set_visible(false);
        // The row says the name, and whether the file is still being added.
        platform::make_decorative(*picture);
        platform::make_decorative(*spinner);
        // Has to be the first child: the thumbnail callback finds the picture with
        // get_first_child().
        tile->append(*picture);
        tile->append(*spinner);
        tile->append(*name);
        tile->picture = picture;
        tile->spinner = spinner;
        tile->name = name;
        item->set_child(*tile);

        // The tile's commands, on a secondary click.
        auto* menu = Gtk::make_managed<Gtk::Popover>();
        auto* commands = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL);
        using action = vko_composer_attachment_action;
        for (auto [title, what] : {std::pair{"Open", action::open_attach},
                                   std::pair{"Show in Folder", action::show_in_finder_attach},
                                   std::pair{"Export", action::export_attach},
                                   std::pair{"Remove", action::remove_attach}}) {
            if (what == action::remove_attach) {
                commands->append(*Gtk::make_managed<Gtk::Separator>());
            }
            auto* button = Gtk::make_managed<Gtk::Button>(platform::localized(title));
            button->set_has_frame(false);
            // A plain pointer, as the list item holds the tile and the tile holds this button; a
            // counted one would close a cycle.
            Gtk::ListItem* raw = item.get();
            button->signal_clicked().connect([weak, raw, what, menu] {
                menu->popdown();
                auto self = weak.lock();
                // Read at the click, since earlier tiles may have been removed after this one was
                // bound.
                guint position = raw->get_position();
                if (!self) return;
                // Below this size the row is a finished file. Beyond it only Remove has a meaning,
                // and remove_attachments() takes that as a cancelled add.
                if (position < self->my_external_attachments.size()) {
                    self->perform_attachment_action(self->my_external_attachments[position], what);
                } else if (what == action::remove_attach) {
                    self->remove_attachments({position});
                }
            });
            commands->append(*button);
            if (what != action::remove_attach) tile->file_commands.push_back(button);
        }
        menu->set_child(*commands);
        menu->set_parent(*tile);
        auto secondary = Gtk::GestureClick::create();
        secondary->set_button(GDK_BUTTON_SECONDARY);
        secondary->signal_pressed().connect([menu](int, double, double) { menu->popup(); });
        tile->add_controller(secondary);

        auto drag = Gtk::DragSource::create();
        drag->set_actions(Gdk::DragAction::COPY);
        Gtk::ListItem* raw = item.get();
        drag->signal_prepare().connect(
            [weak, raw](double, double) -> Glib::RefPtr<Gdk::ContentProvider> {
                auto self = weak.lock();
                guint position = raw->get_position();
                // An empty provider keeps the drag from starting: a tile still being added has no
                // file to give.
                if (!self || position >= self->my_external_attachments.size()) return {};
                auto file =
                    platform::path_of_file_url(self->my_external_attachments[position].local_url);
                if (!file) return {};
                return files_content({*file});
            },
            false);
        // The pointer is kept without a reference. It is only compared in the drop handler, and is
        // cleared when the drag ends.
        drag->signal_drag_begin().connect([weak](const Glib::RefPtr<Gdk::Drag>& d) {
            if (auto self = weak.lock()) self->parts_->own_drag = d->gobj();
        });
        drag->signal_drag_end().connect([weak](const Glib::RefPtr<Gdk::Drag>&, bool) {
            if (auto self = weak.lock()) self->parts_->own_drag = nullptr;
        });
        tile->add_controller(drag);
    });
    // Turns a row number into an entry. With 2 finished files and 3 being added, row 1 is the
    // second finished file and row 3 is adding[3 - 2], the second waiting one. The lists must be
    // up to date before the model changes, because that change can lead straight here.
    factory->signal_bind().connect([weak](const Glib::RefPtr<Gtk::ListItem>& item) {
        auto self = weak.lock();
        auto* tile = dynamic_cast<attachment_tile*>(item->get_child());
        guint position = item->get_position();
        if (!self || !tile) return;
        const auto finished = self->my_external_attachments.size();
        if (position >= finished) {
            const auto& adding = self->parts_->adding;
            if (position - finished < adding.size()) {
                tile->show_adding(adding[position - finished].name);
            }
            return;
        }
        const auto& attachment = self->my_external_attachments[position];
        tile->show_file(attachment.name);
        auto file = platform::path_of_file_url(attachment.local_url);
        if (!file) return;
        // The callback holds the list item by reference, so the item outlives a slow thumbnail;
        // the URL is copied to be compared when the picture arrives.
        load_file_thumbnail(
            *file, true,
            [item, url = attachment.local_url](std::shared_ptr<const platform::image> image) {
                // The tile may be gone, or show another attachment by now.
                auto shown = std::dynamic_pointer_cast<Gtk::StringObject>(item->get_item());
                auto* tile = item->get_child();
                auto* picture =
                    dynamic_cast<Gtk::Picture*>(tile ? tile->get_first_child() : nullptr);
                // The model string of a finished tile is its URL, so a mismatch means the tile has
                // moved on to another row and this picture is not for it.
                if (!shown || shown->get_string().raw() != url || !picture) return;
                if (image) {
                    picture->set_paintable(platform::texture_from_image(*image));
                } else {
                    // No thumbnail could be made, so a general attachment icon stands in.
                    picture->set_paintable(Gtk::IconTheme::get_for_display(picture->get_display())
                                               ->lookup_icon("mail-attachment-symbolic", 64));
                }
            },
            256, 256);
    });
    p.list.set_factory(factory);
    p.list.set_model(p.selection);
    p.list.set_orientation(Gtk::Orientation::HORIZONTAL);
    p.list.add_css_class("kova-attachment-strip");
    p.scroll.set_policy(Gtk::PolicyType::AUTOMATIC, Gtk::PolicyType::NEVER);
    // From here on view() takes the interface as built.
    p.scroll.set_child(p.list);
    platform::set_accessible_label(p.scroll, platform::localized("Attachments"));
    platform::set_accessible_label(p.list, platform::localized("Attachments"));

    // Heard before the focused tile, whose own binding takes Space to select
    // it.
    auto keys = Gtk::EventControllerKey::create();
    keys->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
    keys->signal_key_pressed().connect(
        [weak](guint keyval, guint, Gdk::ModifierType state) {
            auto self = weak.lock();
            if (!self) return false;
            const bool control =
                (state & Gdk::ModifierType::CONTROL_MASK) == Gdk::ModifierType::CONTROL_MASK;
            // With Caps Lock or Shift the key arrives as a capital, so both forms are compared.
            if (control && (keyval == GDK_KEY_c || keyval == GDK_KEY_C)) {
                self->copy_attachments();
                return true;
            }
            if (control && (keyval == GDK_KEY_v || keyval == GDK_KEY_V)) {
                self->paste_from_clipboard();
                return true;
            }
            // Control with any other key is passed on, so that Control+Space, for one, keeps the
            // list's own meaning.
            return !control && self->handle_key(keyval);
        },
        false);
    p.list.add_controller(keys);

    p.drop = Gtk::DropTarget::create(GDK_TYPE_FILE_LIST, Gdk::DragAction::COPY);
    p.drop->signal_enter().connect(
        [weak](double, double) {
            // Opens the strip while files hover over it, so that an empty one gives room to drop.
            // The leave handler lets the height follow the tiles again.
            if (auto self = weak.lock()) self->update_attachments_height(true);
            return Gdk::DragAction::COPY;
        },
        false);
    p.drop->signal_leave().connect([weak] {
        if (auto self = weak.lock()) self->update_attachments_height(false);
    });
    p.drop->signal_drop().connect(
        [weak](const Glib::ValueBase& value, double, double) {
            auto self = weak.lock();
            if (!self) return false;
            auto drop = self->parts_->drop->get_current_drop();
            // Null when the drag comes from another program.
            GdkDrag* drag = drop ? gdk_drop_get_drag(drop->gobj()) : nullptr;
            // The null test is needed: outside a drag of our own `own_drag` is null too, and two
            // nulls would compare as equal.
            bool own = drag && drag == self->parts_->own_drag;
            return self->drop_files(files_of(value.gobj()), own);
        },
        false);
    p.scroll.add_controller(p.drop);
}

// Reads the message's attachments into the two lists, inline ones apart as they get no tile. The
// message is not written or marked modified. Copies under way keep their tiles, after the ones
// loaded.
void VKOComposerAttachmentViewController::fill_from_message() {
    my_external_attachments.clear();
    my_internal_attachments.clear();
    if (composer_message) {
        for (const auto& a : composer_message->attachments) {
            (a.is_internal ? my_internal_attachments : my_external_attachments).push_back(a);
        }
    }
    reload_attachments();
}

// Copies at once on the calling thread, with no tile and no stop flag, because the caller needs
// the URL as the result. Without a message or its folder there is nothing to copy into, and the
// result is none.
std::optional<std::string> VKOComposerAttachmentViewController::add_internal_attachment(
    const fs::path& file) {
    auto attachment = VKOComposerAttachmentFiles::prepare_attach(
        file, true, composer_message ? composer_message->composer_folder : std::nullopt);
    if (!attachment) {
        log_warn("prepare_attach create_composer_attachment");
        log_warn("add_internal_attachment create_composer_attachment");
        return std::nullopt;
    }
    my_internal_attachments.push_back(*attachment);
    // Updates the message without marking it modified, unlike the external attachments.
    update_message_attachments(false);
    return attachment->local_url;
}

// Gives true once at least one file is queued, which does not say that its copy will succeed.
// Failures turn up later in take_failed_copies(), and when_added() tells when the queue has been
// worked off.
bool VKOComposerAttachmentViewController::add_external_attachments(
    const std::vector<fs::path>& files) {
    auto folder = composer_message ? composer_message->composer_folder : std::nullopt;
    if (!folder) {
        log_warn("prepare_attach missing composer_folder");
        log_warn("add_external_attachment create_composer_attachment");
        return false;
    }
    std::weak_ptr<VKOComposerAttachmentViewController> weak = weak_from_this();
    for (const auto& file : files) {
        ++parts_->pending;
        const auto id = ++parts_->last_adding;
        // Shared by the tile's entry and the job, as the entry can be erased while the job still
        // has to read the flag.
        auto dropped = std::make_shared<std::atomic<bool>>(false);
        parts_->adding.push_back({id, adding_name(file), dropped});
        parts_->model->append(adding_key(id));
        // The job takes copies of the copier and the folder and does not touch the controller,
        // which may be destroyed while it runs.
        parts_->copies.async([weak, file, folder, id, dropped, copy = make_copy] {
            std::optional<VKOComposerAttachment> attachment;
            if (!*dropped) attachment = copy(file, *folder, *dropped);
            // Reported even when the copy was skipped, because end_adding() has to count every job
            // down.
            platform::main_queue().async([weak, attachment, file, id] {
                if (auto self = weak.lock()) self->end_adding(id, file, attachment);
            });
        });
    }
    update_attachments_height(false);
    return !files.empty();
}

// Takes the result of one queued file, on the main queue. With 2 finished files and the ended one
// first in `adding`, both place and position are 2 and the tile is changed where it stands. Were
// it second, position would be 3, and its tile would be taken out and put back at 2.
void VKOComposerAttachmentViewController::end_adding(
    std::uint64_t id, const fs::path& file,
    const std::optional<VKOComposerAttachment>& attachment) {
    auto& p = *parts_;
    auto it =
        std::find_if(p.adding.begin(), p.adding.end(), [id](const auto& a) { return a.id == id; });
    if (it == p.adding.end()) {
        // Its tile was removed while the copy was made.
        if (attachment) remove_attachment_file(*attachment);
    } else {
        // Taken before the attachment is appended, so it is the index the new one will get.
        const auto place = my_external_attachments.size();
        const auto position = static_cast<guint>(place + (it - p.adding.begin()));
        // Asked before the model changes, since replacing the string also loses the tile's
        // selection.
        const bool selected = p.selection->is_selected(position);
        p.adding.erase(it);
        if (attachment) {
            // Goes into the list before the model is spliced: the splice can bind the tile again,
            // and bind must find a finished file at this index.
            my_external_attachments.push_back(*attachment);
            update_message_attachments(true);
            // The tile being added becomes the file's own, in its place.
            const Glib::ustring url = attachment->local_url;
            if (position == place) {
                p.model->splice(position, 1, {url});
            } else {
                p.model->remove(position);
                p.model->splice(static_cast<guint>(place), 0, {url});
            }
            // The false adds the tile to the selection and leaves other selected tiles as they
            // are.
            if (selected) p.selection->select_item(static_cast<guint>(place), false);
        } else {
            log_warn("prepare_attach create_composer_attachment");
            log_warn("add_external_attachment create_composer_attachment");
            // Kept by name for take_failed_copies(), as the tile that showed it goes away here.
            p.failed.push_back(file.filename().string());
            p.model->remove(position);
        }
        update_attachments_height(false);
    }
    // Reached for removed files as well; leaving them out would keep the waiting callbacks from
    // running.
    if (--p.pending == 0) {
        // Moved out first, so a callback can add files or call when_added() without changing the
        // vector being walked.
        auto done = std::move(p.when_added);
        for (auto& d : done) d();
    }
}

// With nothing pending, `done` runs before this returns; otherwise it runs later from
// end_adding(). Callers must cope with both.
void VKOComposerAttachmentViewController::when_added(std::function<void()> done) {
    if (parts_->pending == 0) {
        done();
    } else {
        parts_->when_added.push_back(std::move(done));
    }
}

// Hands the names over and empties the list, so the same failure is reported once.
std::vector<std::string> VKOComposerAttachmentViewController::take_failed_copies() {
    return std::exchange(parts_->failed, {});
}

// Searches by key because an index noted earlier may have shifted since.
std::optional<std::size_t> VKOComposerAttachmentViewController::attachment_index(
    const VKOComposerAttachment& attachment) const {
    for (std::size_t i = 0; i < my_external_attachments.size(); ++i) {
        if (my_external_attachments[i].key() == attachment.key()) return i;
    }
    return std::nullopt;
}

// Rebuilds the message's list from both of ours, external ones first. Leaving out the inline ones
// would drop them from the message whenever a file was added or removed.
void VKOComposerAttachmentViewController::update_message_attachments(bool notify) {
    if (!composer_message) return;
    auto all = my_external_attachments;
    all.insert(all.end(), my_internal_attachments.begin(), my_internal_attachments.end());
    composer_message->attachments = std::move(all);
    if (notify) composer_message->mark_modified();
}

// A strip with no tiles is still opened while a drag hovers, and one with a file being added
// counts as filled. The delegate is told each time, even when the height is the same.
void VKOComposerAttachmentViewController::update_attachments_height(bool dragging) {
    const bool tiles = !my_external_attachments.empty() || !parts_->adding.empty();
    height_ = dragging || tiles ? open_height : closed_height;
    if (auto delegate = composer_attachment_delegatex.lock()) {
        delegate->set_attachments_height(height_);
    }
}

// Writes the whole model anew in one splice, in the order bind counts on: finished files, then
// those being added.
void VKOComposerAttachmentViewController::reload_attachments() {
    update_attachments_height(false);
    std::vector<Glib::ustring> urls;
    for (const auto& a : my_external_attachments) urls.emplace_back(a.local_url);
    for (const auto& a : parts_->adding) urls.push_back(adding_key(a.id));
    parts_->model->splice(0, parts_->model->get_n_items(), urls);
}

// In rising order. It can include tiles still being added, whose indexes lie past the finished
// attachments; attachments_at() leaves those out.
std::vector<std::size_t> VKOComposerAttachmentViewController::selection() const {
    std::vector<std::size_t> out;
    auto set = parts_->selection->get_selection();
    for (guint i : *set) out.push_back(i);
    return out;
}

void VKOComposerAttachmentViewController::set_selection(const std::vector<std::size_t>& indexes) {
    parts_->selection->unselect_all();
    for (auto i : indexes) parts_->selection->select_item(static_cast<guint>(i), false);
}

// Sorted, so the result follows the strip whatever order was asked for. Indexes beyond the
// finished files are dropped.
std::vector<VKOComposerAttachment> VKOComposerAttachmentViewController::attachments_at(
    const std::vector<std::size_t>& indexes) const {
    auto sorted = indexes;
    std::sort(sorted.begin(), sorted.end());
    std::vector<VKOComposerAttachment> out;
    for (auto i : sorted) {
        if (i < my_external_attachments.size()) out.push_back(my_external_attachments[i]);
    }
    return out;
}

void VKOComposerAttachmentViewController::remove_attachment_file(
    const VKOComposerAttachment& attachment) {
    auto file = platform::path_of_file_url(attachment.local_url);
    std::error_code ec;
    // Removing a file that is not there gives false with no error code, which is why the message
    // below has a text of its own for it.
    if (!file || !fs::remove(*file, ec) || ec) {
        log_error("cannot delete comaposer attach " +
                  (ec ? ec.message() : std::string("no such file")));
    }
}

// Takes tile indexes in any order, repeated or out of range. Files are deleted first, while the
// indexes still match the list.
void VKOComposerAttachmentViewController::remove_attachments(
    const std::vector<std::size_t>& indexes) {
    for (const auto& a : attachments_at(indexes)) remove_attachment_file(a);
    auto sorted = indexes;
    // From the highest down, as an erase shifts what comes after it. With 2 finished and 2 being
    // added, {1, 3} first cancels adding[1] and then erases file 1; the other way round, 3 would
    // no longer name the same tile.
    std::sort(sorted.rbegin(), sorted.rend());
    // A repeated index would otherwise remove the neighbour that moved into its place.
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    // From the last: the tiles being added follow the finished ones.
    const auto finished = my_external_attachments.size();
    auto& adding = parts_->adding;
    for (auto i : sorted) {
        if (i < finished) {
            my_external_attachments.erase(my_external_attachments.begin() +
                                          static_cast<std::ptrdiff_t>(i));
        } else if (i - finished < adding.size()) {
            // Removing a file being added cancels its add.
            auto it = adding.begin() + static_cast<std::ptrdiff_t>(i - finished);
            // The job may be waiting, running or done. It is skipped or asked to stop, or
            // end_adding() finds no entry and deletes the finished copy.
            it->dropped->store(true);
            adding.erase(it);
        } else {
            continue;
        }
        parts_->model->remove(static_cast<guint>(i));
    }
    update_attachments_height(false);
    update_message_attachments(true);
}

// True means the key was used up here; other keys go on to the list.
bool VKOComposerAttachmentViewController::handle_key(unsigned keyval) {
    switch (keyval) {
        case GDK_KEY_BackSpace:
        case GDK_KEY_Delete:
        case GDK_KEY_KP_Delete:
            remove_attachments(selection());
            return true;
        case GDK_KEY_space:
            quick_look_selection();
            return true;
        default:
            return false;
    }
}

// The clipboard refers to copies in the temporary folder, made under the shown names, and not to
// the strip's own files, which are deleted when their tiles are removed.
void VKOComposerAttachmentViewController::copy_attachments() {
    auto chosen = attachments_at(selection());
    if (chosen.empty()) return;
    std::vector<fs::path> copies;
    const auto& temp = VKOConfig::shared().app_system_temp_path;
    for (const auto& a : chosen) {
        auto file = platform::path_of_file_url(a.local_url);
        if (!file) continue;
        if (auto copy = create_attachment_path(*file, a.name, temp)) copies.push_back(*copy);
    }
    view().get_clipboard()->set_content(files_content(copies));
}

// The common way in for pasted and dropped files.
bool VKOComposerAttachmentViewController::paste_files(const std::vector<fs::path>& files) {
    if (files.empty()) return false;
    return add_external_attachments(files);
}

// A tile dropped back on its own strip is turned down, or it would be added a second time.
bool VKOComposerAttachmentViewController::drop_files(const std::vector<fs::path>& files,
                                                     bool from_this_strip) {
    update_attachments_height(false);
    if (from_this_strip) return false;
    return paste_files(files);
}

void VKOComposerAttachmentViewController::paste_from_clipboard() {
    std::weak_ptr<VKOComposerAttachmentViewController> weak = weak_from_this();
    auto clipboard = view().get_clipboard();
    // The read ends later, so the callback gets its own weak pointer on the heap and deletes it
    // after use. The controller may be gone by then.
    gdk_clipboard_read_value_async(
        clipboard->gobj(), GDK_TYPE_FILE_LIST, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* holder = static_cast<std::weak_ptr<VKOComposerAttachmentViewController>*>(data);
            const GValue* value =
                gdk_clipboard_read_value_finish(GDK_CLIPBOARD(source), result, nullptr);
            // A failed read gives a null value, which files_of() turns into no files. The value
            // belongs to the clipboard and is not freed here.
            if (auto self = holder->lock()) self->paste_files(files_of(value));
            delete holder;
        },
        new std::weak_ptr<VKOComposerAttachmentViewController>(weak));
}

// Shows the first finished file of the selection; a selection of tiles still being added shows
// nothing.
void VKOComposerAttachmentViewController::quick_look_selection() {
    auto chosen = attachments_at(selection());
    if (chosen.empty() || !desktop.preview) return;
    if (auto file = platform::path_of_file_url(chosen.front().local_url))
        desktop.preview(*file, weak_from_this());
}

// True means the key was handled, which includes a plain arrow with nothing selected. Arrows with
// Control, Alt or Shift, and other keys, are left to the preview.
bool VKOComposerAttachmentViewController::quick_look_handle_event(guint keyval,
                                                                  Gdk::ModifierType state) {
    const bool left = keyval == GDK_KEY_Left || keyval == GDK_KEY_KP_Left;
    if ((!left && keyval != GDK_KEY_Right && keyval != GDK_KEY_KP_Right) ||
        (state & (Gdk::ModifierType::CONTROL_MASK | Gdk::ModifierType::ALT_MASK |
                  Gdk::ModifierType::SHIFT_MASK)) != Gdk::ModifierType{})
        return false;
    const auto selected = selection();
    const auto count = my_external_attachments.size();
    if (selected.empty() || count == 0) return true;
    // As the arrows move the selection in the row: one tile, beside the
    // first selected, and the row's end stops it.
    auto at = std::min(selected.front(), count - 1);
    // With 3 files and {1, 2} selected, Left goes to 0 and Right to 2. A selected tile still being
    // added, say 4, is first brought down to 2, so Left gives 1 and Right stays at 2.
    if (left && at > 0) --at;
    if (!left && at + 1 < count) ++at;
    set_selection({at});
    // Selecting a tile does not bring it into view, so the list is asked to scroll to it.
    gtk_widget_activate_action(GTK_WIDGET(parts_->list.gobj()), "list.scroll-to-item", "u",
                               static_cast<guint>(at));
    quick_look_selection();
    return true;
}

// Works on an attachment, not an index, so Remove looks up where it is now and does nothing if it
// has already gone. Open and Export both work on a fresh copy in Downloads, which leaves the
// composer's own file untouched by other programs.
void VKOComposerAttachmentViewController::perform_attachment_action(
    const std::optional<VKOComposerAttachment>& attachment, vko_composer_attachment_action action) {
    if (!attachment) return;
    auto file = platform::path_of_file_url(attachment->local_url);
    auto workspace = platform::workspace::current();
    switch (action) {
        case vko_composer_attachment_action::remove_attach:
            if (auto index = attachment_index(*attachment)) remove_attachments({*index});
            return;
        case vko_composer_attachment_action::show_in_finder_attach:
            if (file && workspace) workspace->reveal({*file});
            return;
        case vko_composer_attachment_action::open_attach:
        case vko_composer_attachment_action::export_attach: {
            // Only these two need the Downloads folder.
            auto downloads = desktop.downloads_folder ? desktop.downloads_folder() : std::nullopt;
            const auto title = platform::localized(
                action == vko_composer_attachment_action::open_attach
                    ? "The attachment could not be opened"
                    : "The attachment could not be exported");
            if (!downloads) {
                log_error("attachment copy: no downloads folder");
                tell_failure(title, platform::localized(
                                        "There is no Downloads folder, and none could be made in "
                                        "the home folder."));
                return;
            }
            // A URL that is no local path ends in the same failure message as a copy that could
            // not be written.
            auto copy = file ? create_attachment_path(*file, attachment->name, downloads)
                             : std::nullopt;
            if (!copy) {
                log_error("attachment copy into " + downloads->string() + " failed");
                tell_failure(title,
                             quoted_attachment_names({attachment->name}) +
                                 platform::localized(" could not be copied into ") +
                                 downloads->string() +
                                 platform::localized(
                                     ". Check that the folder exists and can be written, then "
                                     "try again."));
                return;
            }
            // A file the desktop could run is shown in its folder instead,
            // where the user decides what to do with it.
            if (action == vko_composer_attachment_action::open_attach && open_file_safely(*copy)) {
                return;
            }
            // Reached by every export and by an open that was refused or failed. Either way the
            // user is shown the copy in its folder.
            if (workspace) {
                ::chmod(copy->c_str(), 0644);
                workspace->reveal({*copy});
            }
            return;
        }
    }
}

// A `tell` that has been set takes the place of the alert. The root is null when the strip is not
// in a window, and the alert is then shown without a parent.
void VKOComposerAttachmentViewController::tell_failure(const std::string& title,
                                                       const std::string& text) {
    if (desktop.tell) return desktop.tell(title, text);
    auto* window = dynamic_cast<Gtk::Window*>(view().get_root());
    platform::ui::show_alert(window, {title, text, {platform::localized("OK")}}, [](int) {});
}
