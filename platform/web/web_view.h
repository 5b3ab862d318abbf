// The one owner of WebKit set-up. Every page that may hold mail content runs
// with page script markup off; only our own scripts run, as user scripts in an
// isolated world where the bridge handlers are registered. Pages and assets
// come through the "kova" scheme from the folders the view is given, remote
// loads are blocked unless allowed, and no click ever navigates the view.
#pragma once

#include <webkit/webkit.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform::web {

inline constexpr const char* scheme = "kova";
inline constexpr const char* script_world = "kova";

// A JSON text that is also a JavaScript expression for `value`; the only way
// values reach script source.
std::string js_literal(const nlohmann::json& value);

// The file a "kova://<folder>/<path>" address names, or nothing when the
// folder is unknown or the path leaves it (dot segments, symbolic links).
std::optional<std::filesystem::path> resolve_scheme_uri(
    const std::map<std::string, std::filesystem::path>& folders, const std::string& uri);

// Why a load failed, as WebKit reported it.
struct LoadError {
    std::string domain;
    int code = 0;
    std::string message;
};

struct ScriptResult {
    bool ok = false;
    nlohmann::json value;  // the script's result when ok
    std::string error;     // WebKit's message otherwise
};

class WebView {
  public:
    struct Options {
        // Folder name in the address ("render", "assets") -> folder on disk.
        std::map<std::string, std::filesystem::path> folders;
        bool allow_remote_content = false;
        // allow_remote_content may change between loads
        // (set_allow_remote_content); each page keeps the value of its load.
        bool remote_content_per_page = false;
        // Our scripts, run in the isolated world at document end.
        std::vector<std::string> user_scripts;
        // Bridge names: each becomes window.webkit.messageHandlers.<name> in the
        // isolated world only.
        std::vector<std::string> message_handlers;
        // Pages are drawn without GPU compositing unless this is set.
        bool gpu_compositing = false;
        // Views share one web process unless this is set: a page from the web
        // runs apart from mail and drafts, and no other view joins it.
        bool own_process = false;
        // Pages show documents of the "kova" scheme in frames of their own
        // (each mail body in a sandboxed frame): such frames load, and a
        // clicked link to a place in a frame's own document goes there.
        // Otherwise no frame loads.
        bool frames = false;
    };
    using MessageHandler = std::function<void(const std::string& name, const nlohmann::json& body)>;
    // A link the user followed, whatever its scheme; the page never leaves,
    // the owner decides what the address means.
    using LinkHandler = std::function<void(const std::string& uri)>;

    explicit WebView(Options options);
    ~WebView();
    WebView(const WebView&) = delete;
    WebView& operator=(const WebView&) = delete;

    GtkWidget* widget() const;
    WebKitWebView* view() const { return view_; }

    void on_message(MessageHandler handler) { message_handler_ = std::move(handler); }
    void on_link(LinkHandler handler) { link_handler_ = std::move(handler); }
    // Called once per load with whether it finished without error.
    void on_load_finished(std::function<void(bool)> handler) { load_handler_ = std::move(handler); }
    // The error of the last load, while it is the one that failed.
    const std::optional<LoadError>& load_error() const { return load_error_; }
    // Called when a new document replaced the shown one, with its address:
    // from then on only that document's scripts can post.
    void on_load_committed(std::function<void(const std::string&)> handler) {
        committed_handler_ = std::move(handler);
    }
    // Called when the page's web process ended other than at this program's
    // asking (it crashed, or the system took its memory back): the page is
    // gone, and the views sharing that process lost theirs too. Without a
    // handler the view loads its page again; an owner whose page holds
    // edits not yet read back loads it from what it kept instead.
    void on_process_ended(std::function<void()> handler) { process_handler_ = std::move(handler); }
    // Decides, per stock action of WebKit's context menu, whether the item
    // stays; without a filter the menu is left as WebKit builds it.
    void filter_context_menu(std::function<bool(int stock_action)> keep) {
        menu_filter_ = std::move(keep);
    }

    // Serves "kova://<name>/..." from `folder` from now on (a view whose
    // folders are known only when its page is).
    void set_folder(const std::string& name, std::filesystem::path folder);

    // Loads "kova://<folder>/<relative>".
    void load(const std::string& folder, const std::string& relative);
    // Loads markup with a "kova://<folder>/" base address.
    void load_html(const std::string& html, const std::string& folder);
    // Loads the page at `uri`, an address of ours on the web; the caller
    // checks it. As with our own pages, a click never navigates the view.
    void load_uri(const std::string& uri);
    // Whether the pages loaded from now on may load remote images, styles,
    // fonts and media; only for a view made with remote_content_per_page.
    void set_allow_remote_content(bool allowed);

    // Runs `script` in the isolated world; the result is the value of its last
    // expression, as JSON.
    void evaluate(const std::string& script, std::function<void(ScriptResult)> done);
    // Calls the isolated world's function `name` with arguments given as JSON.
    void call(const std::string& name, const std::vector<nlohmann::json>& arguments,
              std::function<void(ScriptResult)> done);

    // Runs one of the engine's editing commands ("Undo", "Redo", ...) on the
    // page's focused editable content.
    void execute_editing_command(const char* command);

    // Prints the page to a PDF file; `done` gets an empty string or the error
    // of a print that failed.
    void print_to_pdf(const std::filesystem::path& file, std::function<void(std::string)> done);
    // The same with these settings (scale, ...) and page set-up (paper,
    // margins), which are left unchanged.
    void print_to_pdf(const std::filesystem::path& file, GtkPrintSettings* settings,
                      GtkPageSetup* page, std::function<void(std::string)> done);
    // Shows the print dialog over `parent` and prints as the user chose; the
    // choices are written back into `settings`. `done` gets an empty string
    // (printed, or cancelled) or the error of a print that failed.
    void print_with_dialog(GtkPrintSettings* settings, GtkPageSetup* page, GtkWindow* parent,
                           std::function<void(std::string)> done);

    // Ends the page's web process at once, whatever it is doing (a script,
    // a layout, a print); the page is gone. Only for a view made with
    // own_process: a shared process holds other views' pages too.
    void terminate();

    // Writes the whole page as a PNG image; `done` gets an empty string or the
    // error.
    void snapshot_to_png(const std::filesystem::path& file, std::function<void(std::string)> done);

  private:
    // Applies this load's remote content setting first; the first load may
    // wait for the filter to be compiled.
    void start_load(std::function<void()> load);
    // Loads the last page asked for once more, as it was asked for (the
    // engine's own reload would be refused as a navigation of the page).
    void reload();
    // Lets the next main-frame navigation to `uri` through the policy check;
    // loads of the same address asked before the first one ran each count.
    void expect_load(std::string uri);
    static void on_script_message(WebKitUserContentManager*, JSCValue*, gpointer);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*,
                                     WebKitPolicyDecisionType, gpointer);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
    static void on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer);
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, WebKitHitTestResult*,
                                    gpointer);

    struct Binding;

    Options options_;
    std::vector<std::unique_ptr<Binding>> bindings_;
    std::string expected_uri_;
    int expected_loads_ = 0;
    // The documents the frames of the page asked for loaded, without their
    // fragments.
    std::set<std::string> frame_documents_;
    WebKitUserContentManager* content_ = nullptr;
    WebKitWebView* view_ = nullptr;
    MessageHandler message_handler_;
    LinkHandler link_handler_;
    std::function<void(bool)> load_handler_;
    std::function<void()> process_handler_;
    // The address and the load of the last page asked for.
    std::pair<std::string, std::function<void()>> load_again_;
    std::function<void(const std::string&)> committed_handler_;
    std::function<bool(int)> menu_filter_;
    bool load_failed_ = false;
    std::optional<LoadError> load_error_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace platform::web
