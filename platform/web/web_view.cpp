/*
 * Wraps a WebKitGTK view that shows local documents, HTML text or addresses and reports back
 * through callbacks. A load is remembered in load_again_, announced by expect_load and started by
 * start_load; on_decide_policy then lets the announced address through, and serve answers requests
 * for the program's own scheme from the folders the view was given. Scripts, snapshots and prints
 * finish later, so each carries a weak pointer to alive_ and skips its callback once the WebView
 * is gone. All views share one web context, one network session, one compiled filter and the list
 * of open views, which belong to the main thread.
 */
#include "platform/web/web_view.h"

#include "platform/web/engine.h"

#include <gio/gio.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace platform::web {
namespace {

// Key under which a view's GObject carries a pointer to its WebView's folder map. The pointer is
// borrowed: the constructor sets it and the destructor clears it, because the GObject can outlive
// the WebView.
constexpr const char* folders_key = "kova-scheme-folders";

// Deleter for memory that GLib allocated, which must go back through g_free and not through
// delete.
template <typename T>
struct GFree {
    void operator()(T* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFree<char>>;

// Deleter that gives up one reference. A GRef must therefore be built from a reference the code
// owns, such as the result of a "new" or "finish" call, and not from a borrowed pointer.
struct Unref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};
template <typename T>
using GRef = std::unique_ptr<T, Unref>;

// Answers one request for the program's scheme. Context and handler are shared by all views, so
// the folders are found through the view that asked: the same address can resolve in one view and
// be refused in another. A request without a view, or from a view whose WebView is gone, has no
// folders and is refused.
void serve(WebKitURISchemeRequest* request, gpointer) {
    WebKitWebView* view = engine().webkit_uri_scheme_request_get_web_view(request);
    const auto* folders = view ? static_cast<const std::map<std::string, std::filesystem::path>*>(
                                     g_object_get_data(G_OBJECT(view), folders_key))
                               : nullptr;
    const std::string uri = engine().webkit_uri_scheme_request_get_uri(request);
    const auto file = folders ? resolve_scheme_uri(*folders, uri) : std::nullopt;
    if (!file) {
        GError* error =
            g_error_new(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "refused: %s", uri.c_str());
        engine().webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GRef<GFile> gfile(g_file_new_for_path(file->c_str()));
    GError* error = nullptr;
    GRef<GFileInputStream> stream(g_file_read(gfile.get(), nullptr, &error));
    if (!stream) {
        engine().webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The type is guessed from the file name alone, as no content is passed. An unknown MIME type
    // falls back to plain bytes.
    GString_ type(g_content_type_guess(file->filename().c_str(), nullptr, 0, nullptr));
    GString_ mime(g_content_type_get_mime_type(type.get()));
    std::error_code size_error;
    const auto size = std::filesystem::file_size(*file, size_error);
    // A length of -1 tells WebKit that the size is unknown, so a failed size query does not fail
    // the request.
    engine().webkit_uri_scheme_request_finish(request, G_INPUT_STREAM(stream.get()),
                                              size_error ? -1 : static_cast<gint64>(size),
                                              mime ? mime.get() : "application/octet-stream");
}

// Remote loads refused by a content filter of WebKit's own, compiled once for
// the process. A view applies it before a load starts, so nothing of the
// page, not even the parser's look-ahead, reaches a remote server.
struct RemoteBlock {
    // Stays null while the compilation runs and also when it failed; done tells the two apart.
    WebKitUserContentFilter* filter = nullptr;
    bool done = false;
    // Loads held back until the compilation ends, run in the order they were asked for.
    std::vector<std::function<void()>> waiting;
};

// The one instance for the process, created on first use.
RemoteBlock& remote_block() {
    static RemoteBlock block;
    return block;
}

// Ends the compilation that when_remote_block_ready started. A failure is only logged: filter
// stays null and the waiting loads still run, so that a view does not stay blank for want of a
// filter.
void remote_block_compiled(GObject* source, GAsyncResult* result, gpointer) {
    auto* store = G_TYPE_CHECK_INSTANCE_CAST(
        source, engine().webkit_user_content_filter_store_get_type(), WebKitUserContentFilterStore);
    GError* error = nullptr;
    auto& block = remote_block();
    block.filter = engine().webkit_user_content_filter_store_save_finish(store, result, &error);
    if (error) {
        g_warning("cannot compile the remote content filter: %s", error->message);
        g_error_free(error);
    }
    // Set before the callbacks run, and the list is moved out first. A callback that asks for the
    // filter again is then run at once and does not push onto the vector being walked.
    block.done = true;
    // Drops the reference made by webkit_user_content_filter_store_new, which was kept across the
    // asynchronous save.
    g_object_unref(store);
    auto waiting = std::move(block.waiting);
    for (auto& ready : waiting) ready();
}

// Runs `ready` once the filter is compiled (or failed to be), on the main
// thread.
void when_remote_block_ready(std::function<void()> ready) {
    auto& block = remote_block();
    if (block.done) return ready();
    block.waiting.push_back(std::move(ready));
    // Only the first caller goes on to start the compilation. With a second entry in the list one
    // is already under way, and its end runs both.
    if (block.waiting.size() > 1) return;
    const auto folder =
        std::filesystem::path(g_get_user_cache_dir()) / "KovaOSX7" / "ContentFilters";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // Blocks http, https, ws, wss and ftp addresses. The program's own scheme, data: and cid:
    // match none of the patterns and stay loadable.
    static constexpr char rules[] =
        R"([{"trigger":{"url-filter":"^https?:"},"action":{"type":"block"}},)"
        R"({"trigger":{"url-filter":"^wss?:"},"action":{"type":"block"}},)"
        R"({"trigger":{"url-filter":"^ftp:"},"action":{"type":"block"}}])";
    // The bytes are used in place without a copy, which is allowed because rules is static and
    // outlives the asynchronous save. The minus one leaves out the terminating zero, which is not
    // part of the JSON.
    GBytes* source = g_bytes_new_static(rules, sizeof rules - 1);
    engine().webkit_user_content_filter_store_save(
        engine().webkit_user_content_filter_store_new(folder.c_str()), "remote-block", source,
        nullptr, remote_block_compiled, nullptr);
    g_bytes_unref(source);
}

// Cancels each download as soon as the shared session announces it; nothing is saved through the
// view.
void refuse_download(WebKitNetworkSession*, WebKitDownload* download, gpointer) {
    engine().webkit_download_cancel(download);
}

// Mail content shares one private context and one ephemeral session: nothing
// a message pulls in is cached on disk outside our own folders.
WebKitWebContext* shared_context() {
    // Built once, on first use. The scheme is registered before the context is handed out, so the
    // first page of the first view can already use it.
    static WebKitWebContext* context = [] {
        WebKitWebContext* c = engine().webkit_web_context_new();
        engine().webkit_web_context_set_cache_model(c, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        engine().webkit_web_context_register_uri_scheme(c, scheme, serve, nullptr, nullptr);
        return c;
    }();
    return context;
}

// Ephemeral means that cookies, cache and other site data live in memory only. Views created with
// "related-view" take over this session from the view they relate to.
WebKitNetworkSession* shared_session() {
    static WebKitNetworkSession* session = [] {
        WebKitNetworkSession* s = engine().webkit_network_session_new_ephemeral();
        g_signal_connect(s, "download-started", G_CALLBACK(refuse_download), nullptr);
        return s;
    }();
    return session;
}

// Our views, oldest first; used on the main thread only.
std::vector<WebKitWebView*>& open_views() {
    // Allocated and never destroyed, so a WebView that is torn down while the program exits still
    // finds the list to remove itself from.
    static auto* views = new std::vector<WebKitWebView*>;
    return *views;
}

// Builds the policy that a view keeps for its whole life. Everything starts at 'none' and each
// kind of content is opened separately. With allow_remote the image rule ends in "data: cid: http:
// https:", without it in "data: cid:"; styles, fonts and media change in the same way. Scripts,
// plug-in objects and forms of the page stay refused in both cases.
std::string content_policy(bool allow_remote, bool frames) {
    const std::string remote = allow_remote ? " http: https:" : "";
    // A frame loads only our documents (the navigation policy refuses the
    // rest), but a link clicked in it must get as far as that policy, which
    // hands it over instead of following it.
    const std::string frame_sources =
        frames ? std::string(scheme) + ": http: https: mailto:" : "'none'";
    return "default-src 'none'; script-src 'none'; object-src 'none'; frame-src " + frame_sources +
           "; form-action 'none'; base-uri 'none'; img-src " + std::string(scheme) +
           ": data: cid:" + remote + "; style-src " + scheme + ": 'unsafe-inline'" + remote +
           "; font-src " + scheme + ": data:" + remote + "; media-src " + scheme +
           ": data:" + remote;
}

// Tells whether a name may be pasted into script source as a function path. It looks at characters
// only: "editor.insert" passes, while an empty name, "a(b" or "a b" does not, so a name cannot
// bring in a call or a statement of its own.
bool is_identifier_path(const std::string& name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return g_ascii_isalnum(c) || c == '_' || c == '.' || c == '$';
    });
}

// Without a '#' find returns npos and substr then gives the whole address back.
std::string strip_fragment(const std::string& uri) {
    return uri.substr(0, uri.find('#'));
}

// What evaluate hands to script_finished through WebKit's untyped data pointer. The weak pointer
// tells whether the WebView still exists when the answer comes.
struct Pending {
    std::weak_ptr<bool> alive;
    std::function<void(ScriptResult)> done;
};

// Takes ownership of the Pending that evaluate released, so it is freed on every path. The result
// is collected before the check on alive, because the value or the error has to be freed even when
// nobody is left to tell.
void script_finished(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* error = nullptr;
    GRef<JSCValue> value(engine().webkit_web_view_evaluate_javascript_finish(
        G_TYPE_CHECK_INSTANCE_CAST(source, engine().webkit_web_view_get_type(), WebKitWebView),
        result, &error));
    if (pending->alive.expired()) {
        if (error) g_error_free(error);
        return;
    }
    ScriptResult out;
    if (!value) {
        out.error = error ? error->message : "script failed";
        if (error) g_error_free(error);
        pending->done(std::move(out));
        return;
    }
    // From here on the script counts as successful. A script that returns undefined is ok as well,
    // with the value left at its default.
    out.ok = true;
    if (engine().jsc_value_is_string(value.get())) {
        // A page's whole HTML comes back as a string: taken as it is, not
        // written out as JSON and parsed again.
        GString_ text(engine().jsc_value_to_string(value.get()));
        if (text) out.value = std::string(text.get());
    } else if (!engine().jsc_value_is_undefined(value.get())) {
        GString_ json(engine().jsc_value_to_json(value.get(), 0));
        // The false asks the parser for a discarded value instead of an exception, which must not
        // travel up through WebKit's C frames.
        if (json) out.value = nlohmann::json::parse(json.get(), nullptr, false);
    }
    pending->done(std::move(out));
}

// What snapshot_to_png hands to snapshot_taken, in the same way as Pending does for scripts.
struct SnapshotJob {
    std::weak_ptr<bool> alive;
    std::filesystem::path file;
    std::function<void(std::string)> done;
};

// Writes the picture and reports an empty string for success or the reason for a failure. The file
// is written even when the WebView is gone by then; only the callback is skipped.
void snapshot_taken(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<SnapshotJob> job(static_cast<SnapshotJob*>(data));
    GError* error = nullptr;
    GRef<GdkTexture> texture(engine().webkit_web_view_get_snapshot_finish(
        G_TYPE_CHECK_INSTANCE_CAST(source, engine().webkit_web_view_get_type(), WebKitWebView),
        result, &error));
    std::string failure;
    if (!texture) {
        failure = error ? error->message : "no snapshot";
    } else if (!gdk_texture_save_to_png(texture.get(), job->file.c_str())) {
        failure = "cannot write " + job->file.string();
    }
    if (error) g_error_free(error);
    if (!job->alive.expired()) job->done(failure);
}

}  // namespace

// Turns a value into text that can stand inside script source, on one line and with quotes and
// backslashes escaped. Invalid UTF-8 is replaced by a substitute character; the default handler
// would throw.
std::string js_literal(const nlohmann::json& value) {
    // ASCII-only output keeps U+2028/U+2029 and any byte oddity out of the source.
    return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::optional<std::filesystem::path> resolve_scheme_uri(
    const std::map<std::string, std::filesystem::path>& folders, const std::string& uri) {
    const std::string prefix = std::string(scheme) + "://";
    if (uri.rfind(prefix, 0) != 0) return std::nullopt;
    std::string rest = uri.substr(prefix.size());
    rest = rest.substr(0, rest.find_first_of("?#"));
    const auto slash = rest.find('/');
    if (slash == std::string::npos) return std::nullopt;
    const auto folder = folders.find(rest.substr(0, slash));
    if (folder == folders.end()) return std::nullopt;
    // The slash is listed as illegal, so "a%2Fb" is refused and only literal slashes separate
    // directories. The call also returns null for broken escapes and for an encoded zero byte.
    GString_ decoded(g_uri_unescape_string(rest.c_str() + slash + 1, "/"));
    if (!decoded || *decoded == '\0') return std::nullopt;
    std::error_code error;
    // Both paths are made canonical, which resolves ".." and symbolic links, before they are
    // compared. Comparing them as written would let "../other" or a link lead out of the folder.
    const auto root = std::filesystem::canonical(folder->second, error);
    if (error) return std::nullopt;
    const auto file =
        std::filesystem::canonical(root / std::filesystem::path(decoded.get()), error);
    if (error || !std::filesystem::is_regular_file(file, error)) return std::nullopt;
    // Compares whole path components, not characters: with the root /m/12 the file /m/12/a passes,
    // but /m/123/a does not. Root must be used up completely. This also catches a path that begins
    // with a slash, since joining an absolute path replaces the root.
    const auto [r, f] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
    if (r != root.end()) return std::nullopt;
    return file;
}

// User data of one bridge handler's signal. Bindings are held by unique_ptr, so their addresses
// stay valid while the vector grows.
struct WebView::Binding {
    WebView* owner;
    std::string name;
};

// Order matters here: scripts, handlers and settings are prepared first, since the view takes the
// content manager and the settings at construction. Signals are connected last, when view_ is set.
WebView::WebView(Options options) : options_(std::move(options)) {
    content_ = engine().webkit_user_content_manager_new();
    // This process has its allocator by now; the engine's processes start
    // further on.
    keep_allocator_choice_from_engine_processes();
    for (const auto& source : options_.user_scripts) {
        // Scripts run in the top frame only, not in embedded frames, and in script_world, apart
        // from any script world of the page.
        WebKitUserScript* script = engine().webkit_user_script_new_for_world(
            source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, script_world, nullptr, nullptr);
        engine().webkit_user_content_manager_add_script(content_, script);
        engine().webkit_user_script_unref(script);
    }
    for (const auto& name : options_.message_handlers) {
        // The handler is registered for script_world, so the injected scripts can post to it while
        // the page's own world does not see it.
        if (!engine().webkit_user_content_manager_register_script_message_handler(
                content_, name.c_str(), script_world))
            throw std::runtime_error("cannot register the bridge handler " + name);
        auto& binding = bindings_.emplace_back(std::make_unique<Binding>(Binding{this, name}));
        // The handler name is the signal's detail, so each Binding receives the messages of its
        // own name only.
        const std::string signal = "script-message-received::" + name;
        g_signal_connect(content_, signal.c_str(), G_CALLBACK(on_script_message), binding.get());
    }

    WebKitSettings* settings = engine().webkit_settings_new();
    engine().webkit_settings_set_enable_javascript_markup(settings, FALSE);
    engine().webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    engine().webkit_settings_set_enable_html5_local_storage(settings, FALSE);
    engine().webkit_settings_set_enable_html5_database(settings, FALSE);
    engine().webkit_settings_set_enable_page_cache(settings, FALSE);
    engine().webkit_settings_set_enable_developer_extras(settings, FALSE);
    engine().webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    engine().webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    engine().webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    engine().webkit_settings_set_enable_webaudio(settings, FALSE);
    engine().webkit_settings_set_enable_webgl(settings, FALSE);
    // Mail pages are static documents: composited layers on the GPU buy them
    // nothing, and each composited page keeps GL buffers alive in its web
    // process (tens of megabytes where GL is rendered in software).
    engine().webkit_settings_set_hardware_acceleration_policy(
        settings, options_.gpu_compositing ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                           : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    // A view that decides per page lets its standing policy allow remote
    // content and refuses it through the filter for each page that may not.
    const std::string policy = content_policy(
        options_.allow_remote_content || options_.remote_content_per_page, options_.frames);
    // A web process costs about 160 MB, nearly all of it the engine's own
    // libraries, and up to seconds to start on a busy machine: a view shares
    // the process of the oldest view still open (and so its context and
    // session). Its page, origin, settings, scripts and bridge stay its own.
    auto& views = open_views();
    // A view with own_process also uses the shared context and session but names no related view,
    // and so does not join the others' process. The first ordinary view takes this branch too, as
    // there is none yet to relate to.
    view_ = static_cast<WebKitWebView*>(
        views.empty() || options_.own_process
            ? g_object_new(engine().webkit_web_view_get_type(), "web-context", shared_context(),
                           "network-session", shared_session(), "user-content-manager", content_,
                           "settings", settings, "default-content-security-policy", policy.c_str(),
                           nullptr)
            : g_object_new(engine().webkit_web_view_get_type(), "related-view", views.front(),
                           "user-content-manager", content_, "settings", settings,
                           "default-content-security-policy", policy.c_str(), nullptr));
    g_object_unref(settings);
    // A new widget has a floating reference. Sinking it makes this object an owner, so the view
    // survives being removed from its container until the destructor lets go.
    g_object_ref_sink(view_);
    // Views with their own process stay off the list, so that no later view relates to them and
    // shares a process that terminate may end.
    if (!options_.own_process) views.push_back(view_);
    // The map itself is shared, not a copy: a folder added later by set_folder is seen by the next
    // request.
    g_object_set_data(G_OBJECT(view_), folders_key, &options_.folders);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_process_terminated), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
}

// Cuts every path from WebKit back to this object before the references are dropped, because a
// container or a running operation may keep the view alive longer. Resetting alive_ expires the
// weak pointers, which silences pending scripts, snapshots, prints and waiting loads.
WebView::~WebView() {
    *alive_ = false;
    alive_.reset();
    std::erase(open_views(), view_);
    g_signal_handlers_disconnect_by_data(view_, this);
    g_object_set_data(G_OBJECT(view_), folders_key, nullptr);
    for (const auto& binding : bindings_) {
        g_signal_handlers_disconnect_by_data(content_, binding.get());
        engine().webkit_user_content_manager_unregister_script_message_handler(
            content_, binding->name.c_str(), script_world);
    }
    engine().webkit_web_view_stop_loading(view_);
    g_object_unref(view_);
    g_object_unref(content_);
}

// The pointer is borrowed; a caller that needs the widget beyond the life of this object has to
// take its own reference.
GtkWidget* WebView::widget() const {
    return GTK_WIDGET(view_);
}

// Adds the folder or replaces the one of the same name. A page that is already shown is not
// reloaded.
void WebView::set_folder(const std::string& name, std::filesystem::path folder) {
    options_.folders[name] = std::move(folder);
}

// Announces a load so that on_decide_policy recognises it as the program's own. It counts, because
// the same address may be loaded again before WebKit has asked about the first load: two loads of
// one page give a count of 2, and each admitted navigation takes one off. A different address
// replaces the expectation and starts at 1. Errors and frame documents of the previous page are
// forgotten.
void WebView::expect_load(std::string uri) {
    if (uri == expected_uri_) {
        ++expected_loads_;
    } else {
        expected_uri_ = std::move(uri);
        expected_loads_ = 1;
    }
    load_failed_ = false;
    load_error_.reset();
    frame_documents_.clear();
}

void WebView::load(const std::string& folder, const std::string& relative) {
    // Slashes are kept, everything else that is special is escaped, including non-ASCII letters:
    // "a b/c#1.html" becomes "a%20b/c%231.html". Unescaped, the '#' would be cut off as a fragment
    // in resolve_scheme_uri.
    GString_ escaped(g_uri_escape_string(relative.c_str(), "/", FALSE));
    const std::string uri = std::string(scheme) + "://" + folder + "/" + escaped.get();
    load_again_ = {uri, [this, uri] { engine().webkit_web_view_load_uri(view_, uri.c_str()); }};
    reload();
}

// The folder becomes the base address, so a relative "logo.png" in the HTML is requested from that
// folder through serve. The closure keeps its own copy of the HTML, which lets reload show the
// page again without the caller.
void WebView::load_html(const std::string& html, const std::string& folder) {
    const std::string uri = std::string(scheme) + "://" + folder + "/";
    load_again_ = {uri, [this, html, uri] {
                       engine().webkit_web_view_load_html(view_, html.c_str(), uri.c_str());
                   }};
    reload();
}

void WebView::load_uri(const std::string& uri) {
    load_again_ = {uri, [this, uri] { engine().webkit_web_view_load_uri(view_, uri.c_str()); }};
    reload();
}

// Runs the remembered load; the load functions go through here for their first load too. Before
// any load there is nothing to repeat and the call does nothing.
void WebView::reload() {
    if (load_again_.second) {
        expect_load(load_again_.first);
        start_load(load_again_.second);
    }
}

// Takes effect with the next load, not on the page being shown. A view that does not decide per
// page ignores the call, as its policy was fixed at construction.
void WebView::set_allow_remote_content(bool allowed) {
    if (options_.remote_content_per_page) options_.allow_remote_content = allowed;
}

// Starts a load at once, or, in a view that decides per page, after the filter is compiled and set
// for this page. The permission is captured now, so a later set_allow_remote_content does not
// change a load that is already waiting.
void WebView::start_load(std::function<void()> load) {
    if (!options_.remote_content_per_page) return load();
    std::weak_ptr<bool> alive = alive_;
    when_remote_block_ready(
        [this, alive, allowed = options_.allow_remote_content, load = std::move(load)] {
            // The wait may outlast the WebView. This test has to come before content_ or load is
            // touched, since both go through this.
            if (alive.expired()) return;
            // Without the filter the sanitised page is all that keeps remote
            // addresses out.
            if (auto* filter = remote_block().filter) {
                if (allowed)
                    engine().webkit_user_content_manager_remove_filter(content_, filter);
                else
                    engine().webkit_user_content_manager_add_filter(content_, filter);
            }
            load();
        });
}

void WebView::execute_editing_command(const char* command) {
    engine().webkit_web_view_execute_editing_command(view_, command);
}

// Runs the script in script_world and hands the result to done later, from script_finished.
// Ownership of the Pending passes to that callback with release.
void WebView::evaluate(const std::string& script, std::function<void(ScriptResult)> done) {
    auto pending = std::make_unique<Pending>(Pending{alive_, std::move(done)});
    engine().webkit_web_view_evaluate_javascript(
        view_, script.c_str(), static_cast<gssize>(script.size()), script_world, nullptr, nullptr,
        script_finished, pending.release());
}

// Builds a call from a function path and JSON arguments: the name "a.b" with 1 and "x" becomes
// a.b(1,"x"). A bad name is reported at once, before this function returns; all other results
// arrive later.
void WebView::call(const std::string& name, const std::vector<nlohmann::json>& arguments,
                   std::function<void(ScriptResult)> done) {
    if (!is_identifier_path(name)) {
        done(ScriptResult{false, nullptr, "not a function name: " + name});
        return;
    }
    std::string script = name + "(";
    for (std::size_t i = 0; i < arguments.size(); ++i)
        script += (i ? "," : "") + js_literal(arguments[i]);
    evaluate(script + ")", std::move(done));
}

namespace {

// One print of a view: `done` runs once, when WebKit has finished (with the
// error of a print that failed) or when the dialog was cancelled. The run
// holds the operation until then.
struct PrintRun {
    std::weak_ptr<bool> alive;
    std::function<void(std::string)> done;
    WebKitPrintOperation* operation = nullptr;
    // Stays empty for a print that went well.
    std::string error;

    // Can be called more than once; after the first time operation is null and nothing happens.
    // Done is skipped when the WebView is gone, but the operation is released either way.
    void end() {
        if (!operation) return;
        if (!alive.expired() && done) done(error);
        g_object_unref(std::exchange(operation, nullptr));
    }
};

// Key under which a print operation keeps its share of the run.
constexpr const char* print_run_key = "kova-print-run";

PrintRun& run_of(gpointer data) {
    return **static_cast<std::shared_ptr<PrintRun>*>(data);
}

// A print of the view with the settings and page set-up; not started yet.
std::shared_ptr<PrintRun> start_print(WebKitWebView* view, const std::weak_ptr<bool>& alive,
                                      GtkPrintSettings* settings, GtkPageSetup* page,
                                      std::function<void(std::string)> done) {
    // The run owns the operation, and through the holder below the operation keeps the run. This
    // cycle keeps both alive while a print is going on without the caller, and PrintRun::end
    // breaks it. A run that is never ended would therefore never be freed.
    auto run = std::make_shared<PrintRun>(
        PrintRun{alive, std::move(done), engine().webkit_print_operation_new(view), {}});
    engine().webkit_print_operation_set_print_settings(run->operation, settings);
    engine().webkit_print_operation_set_page_setup(run->operation, page);
    auto* holder = new std::shared_ptr<PrintRun>(run);
    g_object_set_data_full(
        G_OBJECT(run->operation), print_run_key, holder,
        +[](gpointer data) { delete static_cast<std::shared_ptr<PrintRun>*>(data); });
    g_signal_connect(run->operation, "failed",
                     G_CALLBACK(+[](WebKitPrintOperation*, GError* error, gpointer data) {
                         // Only stores the reason. WebKit emits "finished" after "failed", and
                         // that handler reports it, so done is not called twice.
                         run_of(data).error =
                             error && error->message ? error->message : "printing failed";
                     }),
                     holder);
    g_signal_connect(run->operation, "finished",
                     G_CALLBACK(+[](WebKitPrintOperation*, gpointer data) {
                         // Held here: ending the run may release the operation
                         // and with it the holder.
                         auto self = *static_cast<std::shared_ptr<PrintRun>*>(data);
                         self->end();
                     }),
                     holder);
    return run;
}

}  // namespace

// Prints with default settings and page set-up through the overload below.
void WebView::print_to_pdf(const std::filesystem::path& file,
                           std::function<void(std::string)> done) {
    GRef<GtkPrintSettings> settings(gtk_print_settings_new());
    GRef<GtkPageSetup> page(gtk_page_setup_new());
    print_to_pdf(file, settings.get(), page.get(), std::move(done));
}

void WebView::print_to_pdf(const std::filesystem::path& file, GtkPrintSettings* settings,
                           GtkPageSetup* page, std::function<void(std::string)> done) {
    // A file URI needs an absolute path, so a relative name is resolved against the current
    // directory first.
    GString_ uri(g_filename_to_uri(std::filesystem::absolute(file).c_str(), nullptr, nullptr));
    if (!uri) {
        done("not a file name: " + file.string());
        return;
    }
    // Works on a copy, so the caller's settings do not keep the file printer and the output
    // address for their next print.
    GRef<GtkPrintSettings> to_file(gtk_print_settings_copy(settings));
    gtk_print_settings_set_printer(to_file.get(), "Print to File");
    gtk_print_settings_set(to_file.get(), GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
    gtk_print_settings_set(to_file.get(), GTK_PRINT_SETTINGS_OUTPUT_URI, uri.get());
    auto run = start_print(view_, alive_, to_file.get(), page, std::move(done));
    // Returns while the print is still running; the operation's holder keeps the run alive after
    // the local pointer is gone.
    engine().webkit_print_operation_print(run->operation);
}

// Unlike print_to_pdf this changes the caller's settings: after a confirmed dialog the chosen
// values are written into them. A cancelled dialog leaves them alone.
void WebView::print_with_dialog(GtkPrintSettings* settings, GtkPageSetup* page, GtkWindow* parent,
                                std::function<void(std::string)> done) {
    auto run = start_print(view_, alive_, settings, page, std::move(done));
    WebKitPrintOperation* operation = run->operation;
    // The print may finish and release the run's reference while the dialog call or the copying of
    // the settings still needs the operation. This extra reference covers the whole function.
    g_object_ref(operation);
    if (engine().webkit_print_operation_run_dialog(operation, parent) ==
        WEBKIT_PRINT_OPERATION_RESPONSE_PRINT) {
        // The dialog's choices (printer, copies, ...) are kept for the next
        // print.
        if (GtkPrintSettings* chosen =
                engine().webkit_print_operation_get_print_settings(operation);
            chosen && chosen != settings)
            gtk_print_settings_foreach(
                chosen,
                +[](const gchar* key, const gchar* value, gpointer data) {
                    gtk_print_settings_set(static_cast<GtkPrintSettings*>(data), key, value);
                },
                settings);
    } else {
        // A cancelled dialog starts no print, so the run is ended by hand. Done then receives an
        // empty string, the same as after a successful print.
        run->end();
    }
    g_object_unref(operation);
}

// Ends the web process of a view that has one to itself. For other views it does nothing, since
// their process also serves other pages. The end is reported as caused by the API, so
// on_process_terminated neither calls its handler nor reloads.
void WebView::terminate() {
    if (!options_.own_process) return;
    engine().webkit_web_view_terminate_web_process(view_);
}

// Captures the whole document, not just the visible part. The job passes to snapshot_taken, which
// frees it.
void WebView::snapshot_to_png(const std::filesystem::path& file,
                              std::function<void(std::string)> done) {
    engine().webkit_web_view_get_snapshot(
        view_, WEBKIT_SNAPSHOT_REGION_FULL_DOCUMENT, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        snapshot_taken,
        std::make_unique<SnapshotJob>(SnapshotJob{alive_, file, std::move(done)}).release());
}

// Passes a message from an injected script to the handler, with its value converted through JSON.
// An undefined value arrives as null; text that does not parse arrives as a discarded value, not
// as an exception.
void WebView::on_script_message(WebKitUserContentManager*, JSCValue* value, gpointer data) {
    auto* binding = static_cast<Binding*>(data);
    if (!binding->owner->message_handler_) return;
    nlohmann::json body;
    if (value && !engine().jsc_value_is_undefined(value)) {
        GString_ json(engine().jsc_value_to_json(value, 0));
        if (json) body = nlohmann::json::parse(json.get(), nullptr, false);
    }
    binding->owner->message_handler_(binding->name, body);
}

// Decides on every navigation, new window and response. The cases are tried in order: the
// program's own load, a jump within the page, a frame's document, a jump within a frame. Whatever
// is left is refused, and a clicked link goes to link_handler_. Returning TRUE tells WebKit that
// the decision has been made here.
gboolean WebView::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<WebView*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // Whatever the view cannot show would become a download.
        auto* response = G_TYPE_CHECK_INSTANCE_CAST(
            decision, engine().webkit_response_policy_decision_get_type(),
            WebKitResponsePolicyDecision);
        if (engine().webkit_response_policy_decision_is_mime_type_supported(response))
            engine().webkit_policy_decision_use(decision);
        else
            engine().webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    auto* navigation =
        G_TYPE_CHECK_INSTANCE_CAST(decision, engine().webkit_navigation_policy_decision_get_type(),
                                   WebKitNavigationPolicyDecision);
    WebKitNavigationAction* action =
        engine().webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = engine().webkit_navigation_action_get_request(action);
    const std::string uri = engine().webkit_uri_request_get_uri(request);
    const bool clicked = engine().webkit_navigation_action_get_navigation_type(action) ==
                         WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    // A navigation of the page or of one of its frames; not a new window.
    const bool in_view = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION;
    // The address must match the announced one exactly. A click never uses up an expectation, so a
    // link to the page's own address is not mistaken for a load of the program.
    if (in_view && !clicked && self->expected_loads_ > 0 && uri == self->expected_uri_) {
        if (--self->expected_loads_ == 0) self->expected_uri_.clear();
        engine().webkit_policy_decision_use(decision);
        return TRUE;
    }
    const char* current = engine().webkit_web_view_get_uri(self->view_);
    // A click that differs only after the '#' scrolls within the page: from a.html to a.html#part
    // is let through. A click on exactly the current address does not count as a jump and goes on
    // to the cases below.
    if (in_view && clicked && current && uri != current &&
        strip_fragment(uri) == strip_fragment(current)) {
        engine().webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Nothing but a frame of the page asks for one of our documents without a
    // click: the pages run no script of their own, carry no refresh and
    // submit no form, and their frames may not navigate the page.
    const bool ours = uri.rfind(std::string(scheme) + ":", 0) == 0;
    if (self->options_.frames && in_view && ours && !clicked) {
        // Remembered without its fragment, so that the next case can recognise a jump inside this
        // frame's document.
        self->frame_documents_.insert(strip_fragment(uri));
        engine().webkit_policy_decision_use(decision);
        return TRUE;
    }
    // The fragment is required: a click on one of our documents without a '#' is a real
    // navigation, refused here and handed to link_handler_.
    if (self->options_.frames && in_view && ours && clicked && uri.find('#') != uri.npos &&
        self->frame_documents_.contains(strip_fragment(uri))) {
        engine().webkit_policy_decision_use(decision);
        return TRUE;
    }
    engine().webkit_policy_decision_ignore(decision);
    // New windows end up here as well: opened by a click they reach the handler, otherwise they
    // are dropped silently.
    if (clicked && self->link_handler_) self->link_handler_(uri);
    return TRUE;
}

// Turns WebKit's load events into the handlers' calls. WebKit emits "load-failed" before the
// finished event, so load_failed_ is already set when load_handler_ is told about success.
// Clearing it at the start keeps an earlier failure from counting against a new load.
void WebView::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<WebView*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
        self->load_failed_ = false;
        self->load_error_.reset();
    }
    if (event == WEBKIT_LOAD_COMMITTED && self->committed_handler_) {
        const char* uri = engine().webkit_web_view_get_uri(self->view_);
        self->committed_handler_(uri ? uri : "");
    }
    if (event == WEBKIT_LOAD_FINISHED && self->load_handler_)
        self->load_handler_(!self->load_failed_);
}

// Handles a web process that ended by itself. With a process_handler_ the decision is left to it;
// without one the last load is simply repeated.
void WebView::on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                    gpointer data) {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    auto* self = static_cast<WebView*>(data);
    if (self->process_handler_)
        self->process_handler_();
    else
        self->reload();
}

// Removes the menu items that menu_filter_ turns down. Returning FALSE lets WebKit show what
// remains.
gboolean WebView::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, WebKitHitTestResult*,
                                  gpointer data) {
    auto* self = static_cast<WebView*>(data);
    if (!self->menu_filter_) return FALSE;
    // Collected first and removed afterwards, because removing an item while walking the list
    // could free the node the loop stands on.
    std::vector<WebKitContextMenuItem*> dropped;
    for (GList* node = engine().webkit_context_menu_get_items(menu); node; node = node->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(node->data);
        if (!self->menu_filter_(engine().webkit_context_menu_item_get_stock_action(item)))
            dropped.push_back(item);
    }
    for (auto* item : dropped) engine().webkit_context_menu_remove(menu, item);
    return FALSE;
}

gboolean WebView::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error,
                                 gpointer data) {
    auto* self = static_cast<WebView*>(data);
    self->load_failed_ = true;
    self->load_error_ =
        LoadError{error ? g_quark_to_string(error->domain) : "WebKitNetworkError",
                  error ? error->code : 0, error ? error->message : "The page could not be loaded"};
    return FALSE;
}

}  // namespace platform::web
