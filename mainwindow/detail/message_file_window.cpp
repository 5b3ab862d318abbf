/*
 * Reads a mail file into a temporary thread on a background queue and gives that thread a window
 * with its own detail pane. open() queues the read; its completion moves to the main queue, where
 * it either reports the error or calls show(), which looks the thread up in the main context,
 * builds pane and window and records them in shown_. closed() takes the entry out again, stops the
 * pane's queues and queues the deletion of the temporary thread. Callbacks that can outlive the
 * object hold alive_ weakly and leave the object alone once it has expired.
 */
#include "mainwindow/detail/message_file_window.h"

#include <gtkmm.h>

#include <algorithm>

#include "Core/error/errors.h"
#include "Core/logging/log.h"
#include "content/raw_message_utility.h"
#include "content/temp_thread_operation.h"
#include "mainwindow/presenters/presenter_utility.h"
#include "people/icon_manager.h"
#include "platform/dispatch/queue.h"
#include "platform/entity/main_context.h"
#include "platform/foundation/localization.h"
#include "store/model/model.h"

namespace fs = std::filesystem;

// What one open window needs until it closes. The thread is kept beside the pane because closed()
// hands it to the operation that deletes it.
struct VKOMessageFileWindows::shown {
    std::unique_ptr<Gtk::Window> window;
    std::shared_ptr<VKODetailFullWebViewController> pane;
    std::shared_ptr<VKOThread> thread;
};

namespace {

// Returns the common base type so that both branches of the conditional in open() have the same
// type; shared pointers to the two operation classes would not convert to each other.
template <class Operation>
std::shared_ptr<VKODataOperation<std::shared_ptr<VKOThread>>> read_operation(
    const fs::path& file, const std::shared_ptr<VKOAccount>& account) {
    auto op = std::make_shared<Operation>();
    op->path = file.string();
    op->account = account;
    return op;
}

}  // namespace

VKOMessageFileWindows& VKOMessageFileWindows::shared() {
    static VKOMessageFileWindows windows;
    return windows;
}

// Fills in only the services left empty. run_action and perform_action get no default and go to
// each pane as they were given, even when empty.
VKOMessageFileWindows::VKOMessageFileWindows(VKOMessageFileServices services)
    : services_(std::move(services)) {
    auto& s = services_;
    if (!s.main_context) s.main_context = platform::entity::main_context::shared();
    if (!s.account_manager) s.account_manager = VKOAccountManager::shared();
    if (!s.present_error)
        s.present_error = [](const VKOError& error) { VKOErrorUtility::present_error(error); };
    if (!s.icon_for_row) s.icon_for_row = detail_icon_source(VKOIconManager::shared());
}

// The callbacks test whether alive_ has expired, which happens when the members are destroyed
// after this body. That works only while alive_ is the sole strong reference, so hand out nothing
// but weak copies.
VKOMessageFileWindows::~VKOMessageFileWindows() {
    *alive_ = false;
    message_file_queue.cancel_all_operations();
}

void VKOMessageFileWindows::open(const fs::path& file, message_file_kind kind) {
    open(file, kind, services_.account_manager->my_selected_account());
}

void VKOMessageFileWindows::open(const fs::path& file, message_file_kind kind,
                                 const std::shared_ptr<VKOAccount>& account) {
    // A file of no known kind is dropped silently, with no error shown. Past this point whatever
    // is not eml is read as TNEF.
    if (kind == message_file_kind::none) return;
    auto op = kind == message_file_kind::eml
                  ? read_operation<VKOEmlMessageDataOperation>(file, account)
                  : read_operation<VKOTnefMessageDataOperation>(file, account);
    std::weak_ptr<bool> alive = alive_;
    // Error and thread are copied out of the finished operation first, and the object is touched
    // only inside the main queue block, after the alive_ check. Both the check and the use then
    // happen on the thread that owns the windows.
    op->set_complete_block([this, alive, file](const std::shared_ptr<VKOBaseOperation>& done) {
        auto error = done->error();
        auto thread = done->result_as<std::shared_ptr<VKOThread>>();
        platform::main_queue().async([this, alive, file, error, thread] {
            if (alive.expired()) return;
            if (error) {
                log_error("open_message_file " + file.string() + " " +
                          error->localized_description());
                services_.present_error(*error);
                return;
            }
            if (thread && *thread) show(*thread);
        });
    });
    message_file_queue.add_operation(op);
}

// The thread comes from the reading operation, so the main context looks up its own object for the
// same entity and row id. When it finds none, or one of another type, no window opens.
void VKOMessageFileWindows::show(const std::shared_ptr<VKOThread>& stored) {
    auto thread = std::dynamic_pointer_cast<VKOThread>(
        services_.main_context->objects().object_with_id(stored->entity(), stored->row_id()));
    if (!thread) return;
    auto entry = std::make_unique<shown>();
    entry->thread = thread;

    VKODetailServices services;
    services.account_manager = services_.account_manager;
    services.main_context = services_.main_context;
    services.temporary = true;
    services.icon_for_row = services_.icon_for_row;
    services.run_action = services_.run_action;
    services.perform_action = services_.perform_action;
    // The pane gets no empty-inbox picture here: the source answers nullopt.
    services.inbox_kova_image = [] { return std::optional<fs::path>(); };
    std::weak_ptr<bool> alive = alive_;
    // A message file attached to the one shown opens in a window of its own.
    services.open_message_file = [this, alive](const fs::path& file, message_file_kind kind,
                                               const std::shared_ptr<VKOAccount>& account) {
        if (!alive.expired()) open(file, kind, account);
    };
    entry->pane = VKODetailFullWebViewController::make(std::move(services));

    entry->window = std::make_unique<Gtk::Window>();
    auto& window = *entry->window;
    // The last message with a non-empty subject names the window: subjects "A", "" and "B" give
    // "B", while "A" and "" give "A". With none, the localized "Message" is used.
    std::string title;
    for (const auto& message : thread->messages())
        if (auto subject = message->subject(); subject && !subject->empty()) title = *subject;
    window.set_title(title.empty() ? platform::localized("Message") : title);
    window.set_default_size(760, 680);
    window.set_child(entry->pane->view());
    // A window added to the application keeps it running while the window is open. Without a
    // default Gtk::Application the step is skipped and the window still shows.
    if (auto application =
            std::dynamic_pointer_cast<Gtk::Application>(Gio::Application::get_default()))
        application->add_window(window);
    // A window that shows one message closes by Escape, as a viewer does;
    // the File menu's Close key reaches it as every window of the
    // application.
    auto keys = Gtk::ShortcutController::create();
    // The callback may hold the window by reference because the window owns this controller.
    // close() raises the close request, so Escape takes the same path through closed() as any
    // other close.
    keys->add_shortcut(Gtk::Shortcut::create(
        Gtk::KeyvalTrigger::create(GDK_KEY_Escape, Gdk::ModifierType(0)),
        Gtk::CallbackAction::create([&window](Gtk::Widget&, const Glib::VariantBase&) {
            window.close();
            return true;
        })));
    window.add_controller(keys);
    // Returning false lets GTK go on with the close; the final argument puts this handler ahead of
    // the default one.
    window.signal_close_request().connect(
        [this, alive, &window] {
            if (!alive.expired()) closed(window);
            return false;
        },
        false);
    log_info("open_message_file shown " + title);
    window.present();
    entry->pane->select_threads({thread});
    // Moving the entry moves only its pointers, so the window reference held by the callbacks
    // above stays valid. From here on windows(), pane() and closed() can find the window.
    shown_.push_back(std::move(entry));
}

// Finds the entry by the window's address; a window no longer listed is ignored, so a repeated
// close cannot queue a second deletion.
void VKOMessageFileWindows::closed(const Gtk::Window& window) {
    auto it = std::find_if(shown_.begin(), shown_.end(),
                           [&](const auto& entry) { return entry->window.get() == &window; });
    if (it == shown_.end()) return;
    // Shared ownership lets the block queued at the end hold the entry, which keeps the window
    // alive after it has left shown_.
    std::shared_ptr<shown> entry(std::move(*it));
    shown_.erase(it);
    // The page goes first: nothing reads the rows once they are deleted.
    entry->pane->render_queue.cancel_all_operations();
    entry->pane->attachment_detail_queue.cancel_all_operations();
    // The completion captures nothing of this object, so it needs no alive_ check.
    auto remove = std::make_shared<VKORemoveTempThreadDataOperation>();
    remove->thread = entry->thread;
    remove->set_complete_block([](const std::shared_ptr<VKOBaseOperation>& done) {
        if (auto error = done->error())
            log_error("remove_temp_thread " + error->localized_description());
    });
    message_file_queue.add_operation(remove);
    // The window is still in its close signal: it goes on a later turn.
    platform::main_queue().async([entry] {});
}

// The pointers are borrowed: the entries own the windows, and a pointer must not be kept past its
// window's closing.
std::vector<Gtk::Window*> VKOMessageFileWindows::windows() const {
    std::vector<Gtk::Window*> out;
    for (const auto& entry : shown_) out.push_back(entry->window.get());
    return out;
}

// Gives nullptr for a window that is not one of ours or has already gone through closed().
std::shared_ptr<VKODetailFullWebViewController> VKOMessageFileWindows::pane(
    const Gtk::Window& window) const {
    for (const auto& entry : shown_)
        if (entry->window.get() == &window) return entry->pane;
    return nullptr;
}

std::shared_ptr<VKOThread> VKOMessageFileWindows::thread(const Gtk::Window& window) const {
    for (const auto& entry : shown_)
        if (entry->window.get() == &window) return entry->thread;
    return nullptr;
}
