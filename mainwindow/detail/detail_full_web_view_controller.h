// The detail pane: the selected threads as a page the user acts from.
//
// Each selection cancels the page still being made and the pane's attachment
// downloads, renders the new selection into the render folder on
// render_queue and loads the written file into the pane's one web view. A
// render whose selection is no longer current is dropped.
//
// The page is hostile mail with our own script in an isolated world. Only
// that script reaches the bridge ("msg" and "log"), and a message counts only
// while the page it came from is the page rendered for the current
// selection: the page left on screen while the next one loads, or after a
// failed render, never acts on the thread selected after it. The program
// changes the page only by calling the page script's vko_ functions.
//
// Links: the page script hands each link the user follows to the program
// ("vko_open_link") instead of letting the view navigate, so nothing connects
// to the link's host from the view; a clicked link that still reaches the
// view's navigation is judged the same way. A clicked http(s) link opens in
// the browser, mailto in a composer, an attachment link of a message on the
// page exports that message's attachments; the view itself never leaves its
// page.
//
// Main thread, except the render and download operations on the two queues.
//
// The class is defined in several files, one for each thing it does (see
// detail_full_web_view_controller.cpp); the handling of the mail documents
// the page shows in frames is in detail_page_frames.cpp.
#pragma once

#include <gtkmm.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/operations/base_operation.h"
#include "actions/action_manager.h"
#include "actions/action_ui_info.h"
#include "actions/action_utility.h"
#include "content/attachment_manager.h"
#include "content/message_file_kind.h"
#include "content/thread_page_operation.h"
#include "google/account_manager.h"
#include "mainwindow/detail/detail_web_view.h"
#include "mainwindow/window/pane_protocols.h"
#include "platform/entity/monitor.h"
#include "platform/foundation/notification_center.h"
#include "platform/operation/operation_queue.h"

class VKOAddress;
class VKOAttachment;
class VKOIconManager;
class VKOMessage;
class VKOThread;

// A sender picture as the icon service answers it: the address and, when one
// was found, the picture file.
struct VKODetailIcon {
    std::string mail;
    std::optional<std::filesystem::path> path;
};

// What a link of the page asks for.
enum class detail_link { refuse, browser, composer, attachment };
// Only a clicked link counts; a navigation by a frame, a redirect or a
// script is refused whatever its address.
detail_link classify_link(const std::string& uri, bool clicked);

// Everything the pane reaches outside itself; what a caller leaves empty is
// the application's own.
struct VKODetailServices {
    std::shared_ptr<VKOAccountManager> account_manager;
    std::function<void(const std::shared_ptr<VKORunActionInfo>&)> run_action;
    std::function<void(vko_action_type, VKOActionManager::arguments)> perform_action;
    std::function<std::shared_ptr<VKODetailWebViewProtocol>()> make_web_view;
    std::function<bool(const std::string& url)> open_url;
    std::function<void(const std::filesystem::path&)> reveal;
    std::function<std::optional<std::filesystem::path>()> downloads_folder;
    // Tells the user of a failure: a title and a text, over the main window.
    std::function<void(const std::string&, const std::string&)> tell;
    // The thread list shows its inbox-empty state.
    std::function<bool()> inbox_kova;
    std::function<std::optional<std::filesystem::path>()> inbox_kova_image;
    // The icon service: (mail, name, fetch when missing, completion on any
    // thread). Without one no picture is delivered.
    using icon_source = std::function<void(const std::string&, const std::string&, bool,
                                           std::function<void(std::optional<VKODetailIcon>)>)>;
    icon_source icon_for_row;
    std::function<std::shared_ptr<VKOBaseOperation>(const std::shared_ptr<VKOThread>&,
                                                    attachment_type_filter, bool,
                                                    VKOAttachmentManager::completion)>
        thread_download;
    std::function<std::shared_ptr<VKOBaseOperation>(const std::shared_ptr<VKOMessage>&,
                                                    attachment_type_filter, bool,
                                                    VKOAttachmentManager::completion)>
        message_download;
    std::shared_ptr<platform::entity::main_context> main_context;
    // Opens an attached message file (an .eml, a winmail.dat) of the account
    // in a window of its own.
    std::function<void(const std::filesystem::path&, message_file_kind,
                       const std::shared_ptr<VKOAccount>&)>
        open_message_file;
    // The pane shows a temporary message (a message file): no command of it
    // reaches Gmail or the store, and its messages offer no menu; writing to
    // an address of it is left.
    bool temporary = false;
};

// The pane's icon service on the application's icon manager: each answer's
// picture file, in colour.
VKODetailServices::icon_source detail_icon_source(std::shared_ptr<VKOIconManager> manager);

class VKODetailFullWebViewController final
    : public VKOBodyViewControllerProtocol,
      public VKOAccountManagerEventProtocol,
      public platform::entity::object_monitor_observer,
      public std::enable_shared_from_this<VKODetailFullWebViewController> {
  public:
    static std::shared_ptr<VKODetailFullWebViewController> make(VKODetailServices services = {});
    explicit VKODetailFullWebViewController(VKODetailServices services);
    ~VKODetailFullWebViewController() override;

    // The pane's widget, made on first use (headless callers never ask).
    Gtk::Box& view();

    platform::operation_queue render_queue{"render_queue", 1};
    platform::operation_queue attachment_detail_queue{"attachment_detail_queue", 1};
    // Set once the hidden messages of the page were handed to it; cleared for
    // every new page.
    bool is_expanded = false;
    bool dark_mode = false;

    // --- the selection and the page ---
    void post_load_interface();
    void account_event(const std::shared_ptr<VKOAccount>& account,
                       const std::shared_ptr<VKOFolder>& folder,
                       const std::vector<std::shared_ptr<VKOThread>>& threads,
                       account_event_type event, bool flag) override;
    void select_threads(const std::vector<std::shared_ptr<VKOThread>>& threads);
    void render_threads(const std::vector<std::shared_ptr<VKOThread>>& threads,
                        const std::shared_ptr<VKODetailWebViewProtocol>& web_view);
    // `key`: the selection the page was rendered for; `remote_images`: the
    // page was rendered with remote images.
    void show_render(const std::optional<VKORenderResult>& result,
                     const std::shared_ptr<VKODetailWebViewProtocol>& web_view,
                     const std::string& key, bool remote_images = false);
    // A page of a selection that is no longer the current one is not loaded.
    void load_page(const std::shared_ptr<VKODetailWebViewProtocol>& web_view,
                   const std::filesystem::path& url, const std::string& key,
                   bool remote_images = false);
    std::shared_ptr<VKODetailWebViewProtocol> reuse_web_view();
    void update_appearance(bool dark);
    void script_message(const std::string& name, const nlohmann::json& body);

    const std::optional<std::vector<std::shared_ptr<VKOThread>>>& last_threads() const {
        return last_threads_;
    }
    const std::optional<std::string>& last_thread_zguid() const { return last_thread_zguid_; }
    const std::optional<VKORenderResult>& last_render() const { return last_render_; }
    std::shared_ptr<VKODetailWebViewProtocol> my_web_view_current() const { return web_view_; }
    const std::vector<std::shared_ptr<VKODetailWebViewProtocol>>& wk_circular_buffer() const {
        return pool_;
    }
    // Whether a message of the shown page acts now.
    bool page_is_current() const;

    // --- the bridge ---
    void handle_js_message(const nlohmann::json& message);
    std::shared_ptr<VKORunActionInfo> make_action_info(
        vko_action_type type,
        const std::optional<std::vector<std::shared_ptr<VKOMessage>>>& messages);
    void remove_label(const std::string& folder_zguid);
    void show_message_menu(const std::string& message_id);
    void show_address_menu(const std::string& address_id);
    std::shared_ptr<VKOAddress> address_for_zguid(const std::string& address_id);
    void web_address_menu_action(const VKOActionUIInfo& info,
                                 const std::shared_ptr<VKOAddress>& address);
    void load_icon(const std::string& message_id);
    void set_icon_in_page(const std::optional<VKODetailIcon>& result, const std::string& page_id);
    void refresh_icons_for_mail(const std::string& mail);
    void update_thread_in_page(VKOThread& thread);
    // The web view's tree stays in the web process, out of the window's: a
    // screen reader reads the shown thread as the view's name and
    // description instead.
    void describe_page();
    void object_updated(const std::shared_ptr<platform::entity::object>& o,
                        const std::vector<std::string>& keys) override;
    // The message menu as it pops up; empty without a shown thread or message.
    std::optional<platform::menu> message_menu(const std::string& message_id);
    std::optional<platform::menu> address_menu(const std::string& address_id);

    // --- page calls ---
    void run_page_script(const std::string& script);
    void call_page_function(
        const std::string& name, const std::optional<nlohmann::json>& parameter,
        std::function<void(std::optional<nlohmann::json>)> completion = nullptr);
    std::shared_ptr<VKOMessage> neighbour_message(int offset);

    // --- expansion ---
    // One chunk of hidden messages, as two steps of a chain: their blocks
    // rendered in a transaction on the store's queue (the result is the page
    // call's parameter), then the page call that injects them, which ends
    // `wait` ms after the page answered.
    VKOOperationList make_expand_operations(
        const std::vector<std::shared_ptr<VKOMessage>>& messages, const std::string& html_template,
        const std::filesystem::path& render_folder, int wait);

    // --- links and attachments ---
    void decide_link(const std::string& uri);
    std::shared_ptr<VKOAttachment> detect_kova_attachment(const std::string& uri);
    void fetch_page_attachments(const std::shared_ptr<VKOThread>& thread,
                                attachment_type_filter filter, bool force);
    void fetch_detail_thread_attachments_op(const std::shared_ptr<VKOThread>& thread,
                                            attachment_type_filter filter, bool force,
                                            VKOAttachmentManager::completion done);
    void fetch_detail_message_attachments_op(const std::shared_ptr<VKOMessage>& message,
                                             attachment_type_filter filter, bool force,
                                             VKOAttachmentManager::completion done);
    // The attachment's open action for a message file: the file, downloaded
    // first when needed, opens as a message of its own.
    void open_attached_message(const std::shared_ptr<VKOAttachment>& attachment,
                               message_file_kind kind);
    VKOAttachmentManager::completion export_message_attachments(
        const std::shared_ptr<VKOMessage>& message,
        const std::optional<std::filesystem::path>& folder);
    VKOAttachmentManager::completion export_thread_attachments(
        const std::shared_ptr<VKOThread>& thread,
        const std::optional<std::filesystem::path>& folder);
    // Copies the downloaded ones into the folder (Downloads when none) and
    // tells, by name, those it could not save: after a failed download, the
    // ones that did not arrive; and the ones the folder did not take.
    void export_attachments_to_disk(const std::optional<std::filesystem::path>& folder,
                                    const std::vector<std::shared_ptr<VKOAttachment>>& attachments,
                                    bool download_failed = false);

    // --- VKOBodyViewControllerProtocol ---
    std::shared_ptr<VKOThread> last_thread() const override { return last_thread_; }
    std::shared_ptr<VKOMessage> selected_messagex() const override { return selected_message_; }
    bool has_web_view() const override { return web_view_ != nullptr; }
    void expand_thread(bool hide_expander) override;
    void toggle_quote() override;
    void toggle_header() override;
    void select_message_in_page(int offset) override;
    void reveal_render_folder() override;
    void spacebar(std::function<void(bool)> done) override;
    void save_all_attachments(const std::shared_ptr<VKOThread>& thread) override;
    void show_render() override;
    void show_message_content(const std::string& zguid) override;

  private:
    void render_finished(const std::string& key, const std::optional<VKORenderResult>& result,
                         const std::shared_ptr<VKODetailWebViewProtocol>& web_view, bool download,
                         const std::shared_ptr<VKOThread>& first, bool remote_images);
    void page_committed(const std::optional<std::filesystem::path>& page);
    void set_attachment_in_page(const VKOAttachmentShadowList& shadows,
                                const std::filesystem::path& folder);
    // The page's script is ready: it is told of every picture that arrived.
    void page_script_ready();
    // The user pressed the pointer at (x, y) of the page.
    void page_pressed(double x, double y);
    // The folder of the shown page, where the documents of its mail bodies
    // are written beside it; none before a page was rendered.
    std::optional<std::filesystem::path> page_folder() const;
    std::vector<std::shared_ptr<VKOMessage>> visible_messages() const;
    std::vector<std::shared_ptr<VKOMessage>> page_messages() const;
    std::shared_ptr<VKOMessage> visible_message(const std::string& page_id) const;
    std::shared_ptr<VKOFolder> selected_folder() const;
    std::shared_ptr<VKODetailWebViewProtocol> make_web_view();

    VKODetailServices services_;
    std::unique_ptr<Gtk::Box> box_;
    std::optional<std::vector<std::shared_ptr<VKOThread>>> last_threads_;
    std::shared_ptr<VKOThread> last_thread_;
    std::optional<std::string> last_thread_zguid_;
    std::optional<VKORenderResult> last_render_;
    std::unique_ptr<platform::entity::object_monitor> thread_monitor_;
    std::shared_ptr<VKOMessage> selected_message_;
    std::shared_ptr<VKODetailWebViewProtocol> web_view_;
    std::vector<std::shared_ptr<VKODetailWebViewProtocol>> pool_;
    // The page load_page asked for last and the selection it was rendered
    // for; the key of the page the view shows now, none while it is another.
    std::optional<std::filesystem::path> requested_page_;
    std::optional<std::string> requested_key_;
    std::optional<std::string> shown_page_key_;
    // The shown page's script said it is ready; a call before then would find
    // no function, or the page before.
    bool page_script_ready_ = false;
    // The inline pictures that arrived for the current selection, as the page
    // is told of them: every page of it is told once its script is ready.
    std::vector<nlohmann::json> arrived_pictures_;
    platform::observer_token icon_observer_;
    platform::observer_token appearance_observer_;
};
