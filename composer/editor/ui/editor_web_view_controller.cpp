/*
 * Keeps a composer message's HTML in step with the web page that edits it. load_editor_page writes
 * the message out and loads it; the page's composer_doc_ready report leads to initialize_editor,
 * which sets page_state_ to ready and takes a first read as the baseline. From then on
 * composer_height_changed reports ask the pacer for reads, and the answer is patched into
 * page_pieces_, joined and stored in the message. The page answers asynchronously, so callbacks
 * waiting on it hold weak references and look again before acting. The controller must be owned by
 * a shared_ptr before its view or bridge is first asked for.
 */
#include "composer/editor/ui/editor_web_view_controller.h"

#include <gtkmm.h>

#include <utility>

#include "Core/error/errors.h"
#include "Core/logging/log.h"
#include "Core/preferences/preference_data.h"
#include "actions/action_manager.h"
#include "composer/drafts/composer_message_utility.h"
#include "composer/editor/html_update.h"
#include "composer/message/signature_proxy_sender.h"
#include "content/html_render_utility.h"
#include "content/mailto_link.h"
#include "content/thread_page_operation.h"
#include "mainwindow/presenters/presenter_utility.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/localization.h"
#include "platform/html/html_document.h"
#include "platform/ui/layer_widget.h"
#include "store/model/model.h"

namespace {

// Reads of the page's HTML while the user types: at most five a second.
constexpr auto k_read_interval = std::chrono::milliseconds(200);
// A flush waits for keys the page has not taken yet while the page keeps
// taking them, and at most this long after the last one it took.
constexpr auto k_key_wait = std::chrono::seconds(3);
// A page this slow to answer is busy (putting in a long quote, say), not
// refusing keys: the wait for its next key starts again.
constexpr auto k_page_busy = std::chrono::milliseconds(500);
// The pause between two questions about the page's key count. It is short because a send or close
// may be waiting for the answer.
constexpr auto k_key_poll = std::chrono::milliseconds(16);

std::string scheme_of(const std::string& uri) {
    const auto colon = uri.find(':');
    if (colon == std::string::npos) return "";
    std::string scheme = uri.substr(0, colon);
    for (auto& c : scheme) c = static_cast<char>(g_ascii_tolower(c));
    return scheme;
}

}  // namespace

VKOComposerEditorWebViewController::VKOComposerEditorWebViewController(VKOEditorServices services)
    : services_(std::move(services)) {
    // Services left empty are filled in here once, so the methods below can call them without a
    // test; calling an empty std::function would throw.
    if (!services_.open_url) services_.open_url = VKOPresenterUtility::open_url;
    if (!services_.compose_to)
        services_.compose_to = [](const std::string& link) {
            VKOActionManager::arguments args;
            args.composer_bag = composer_bag_of_mailto(link);
            VKOActionManager::shared()->perform_action(vko_action_type::compose_custom,
                                                       std::move(args));
        };
    if (!services_.present_error)
        services_.present_error = [](const VKOError& error) {
            VKOErrorUtility::present_error(error);
        };
}

VKOComposerEditorWebViewController::~VKOComposerEditorWebViewController() = default;

// The view is made on first use. Methods that must not bring it into being, such as flush_html or
// a late callback, test web_view_ instead of calling this.
VKOComposerWKWebView& VKOComposerEditorWebViewController::composer_wk_web_view() {
    if (!web_view_) {
        web_view_ = std::make_unique<VKOComposerWKWebView>();
        // Set once, when the view is made: without a shared_ptr owner at that moment
        // weak_from_this() is empty, and the view's reports would have nowhere to go.
        web_view_->composer_wk_delegate = weak_from_this();
    }
    return *web_view_;
}

// Made on first use and shared with callers. The bridge gets a weak pointer back to the
// controller, since a strong one would form a cycle that keeps both alive.
std::shared_ptr<VKOComposerMacEditorJavascriptManager>
VKOComposerEditorWebViewController::editor_javascript() {
    if (!bridge_)
        bridge_ = std::make_shared<VKOComposerMacEditorJavascriptManager>(
            std::weak_ptr<VKOComposerMacEditorJavascriptManagerProtocol>(weak_from_this()));
    return bridge_;
}

void VKOComposerEditorWebViewController::setup_interface() {
    auto* widget = composer_wk_web_view().widget();
    platform::set_accessible_label(*widget, platform::localized("Message body"));
    view().append(*widget);
}

void VKOComposerEditorWebViewController::update_appearance() {
    update_border();
}

// Does nothing for an ordinary message. For a signature it replaces the "Message body" label that
// setup_interface gives the widget, so it has to run after setup_interface for the label to stay.
void VKOComposerEditorWebViewController::update_border() {
    if (!composer_message || !composer_message->is_signature_editor()) return;
    composer_wk_web_view().widget()->add_css_class("frame");
    platform::set_accessible_label(*composer_wk_web_view().widget(),
                                   platform::localized("Signature"));
}

// The page is written before any state is reset: if there is no message or the writing throws, the
// page shown, its pieces and page_state_ stay as they were.
bool VKOComposerEditorWebViewController::load_editor_page() {
    if (!composer_message) return false;
    std::filesystem::path page;
    try {
        page = VKOComposerProxyMessageUtility::load_composer_render(*composer_message);
    } catch (const std::exception& e) {
        log_error(std::string("cannot load html ") + e.what());
        return false;
    }
    // A new page knows nothing of the versions an earlier one sent. Version 0 with no pieces makes
    // the first read fetch the whole body instead of a difference to text the new page never had.
    page_version_ = 0;
    page_pieces_.clear();
    page_state_ = VKOEditorPageState::loading;
    composer_wk_web_view().load_page(page, load_remote_images_setting() == 1);
    return true;
}

// The leading :: in the body selects the free function. Without it the name would find this
// member, which does not take the bridge as an argument.
void VKOComposerEditorWebViewController::run_editor_command(
    editor_command command, const nlohmann::json& values,
    VKOComposerMacEditorJavascriptManager::result_completion completion) {
    ::run_editor_command(*editor_javascript(), command, values, std::move(completion));
}

// Builds the signature block for the account's default signature, links its attachments into the
// message's folder, then queues the change for the page. The block is captured by value, so it is
// the one that held when the sender was chosen, even if the page takes it much later.
void VKOComposerEditorWebViewController::change_sender_signature(
    const std::shared_ptr<VKOAccount>& account,
    std::function<void(std::optional<VKOError>)> completion) {
    if (!account || !composer_message || !composer_message->composer_folder) return;
    auto signature = VKOSignatureUtility::default_signature(*account);
    VKOComposerContentBag bag(account, signature);
    bag.composer_typex = composer_message->type;
    bag.composer_stylex = composer_message->style;
    std::string block = VKODraftSignatureUtility::signature_block(bag);
    // Attachments are linked only when the account uses a signature and has one; otherwise the
    // block goes to the page as signature_block made it.
    if (account->useSignature() > 0 && signature) {
        try {
            auto document = platform::html::document::parse(block);
            std::vector<std::shared_ptr<VKOAttachment>> rows;
            for (auto& row : signature->signature_attachments()) rows.push_back(row);
            VKOHtmlRenderUtility::link_internal_attachments(
                document, *composer_message->composer_folder, rows, false, true);
            // Assigned last, after linking has succeeded. If parsing or linking throws, block
            // still holds its first form and the signature change goes ahead with that.
            block = document.serialize_body();
        } catch (const std::exception& e) {
            log_error(std::string("change_sender_signature ") + e.what());
        }
    }
    // In its turn: after what the user did before choosing the sender, and
    // once the page can take it (a page still loading would drop it).
    std::weak_ptr<VKOComposerMacEditorJavascriptManager> weak = editor_javascript();
    composer_wk_web_view().in_turn_of_page([weak, block, completion] {
        // The change is started from the answer to vko_focus(), which puts the two in order. The
        // answer itself is not examined, so a failed focus does not hold the signature back.
        if (auto bridge = weak.lock())
            bridge->evaluate_javascript("vko_focus()", [weak, block, completion](auto, auto) {
                if (auto b = weak.lock()) b->run_change_signature(block, completion);
            });
    });
}

void VKOComposerEditorWebViewController::take_keyboard() {
    composer_wk_web_view().make_first_responder();
    editor_javascript()->evaluate_javascript("vko_focus()", nullptr);
}

// The steps are: held keys are passed on, after_keys waits until the page has taken them, the
// pacer reads, read_html stores, and then done runs. Without a view there is no page to read, so
// done runs at once.
void VKOComposerEditorWebViewController::flush_html(std::function<void()> done) {
    if (!web_view_) {
        if (done) done();
        return;
    }
    // Keys and presses the window holds go to the page first: a read before
    // them would miss the words typed ahead of the command that flushes.
    std::weak_ptr<VKOComposerEditorWebViewController> weak = weak_from_this();
    web_view_->when_held_passed([weak, done = std::move(done)]() mutable {
        auto self = weak.lock();
        // The callback may come after the controller has gone. done still runs, because a send or
        // close may be waiting for it, and read_after_keys may only be called while there is a
        // view.
        if (!self || !self->web_view_) {
            if (done) done();
            return;
        }
        self->read_after_keys(std::move(done));
    });
}

// Passes no fixed count, so after_keys asks the view for its total again in each round: keys typed
// during the wait are waited for too.
void VKOComposerEditorWebViewController::read_after_keys(std::function<void()> done) {
    std::weak_ptr<VKOComposerEditorWebViewController> weak = weak_from_this();
    after_keys(std::nullopt, 0, std::chrono::steady_clock::now(), "flush_html read",
               [weak, done = std::move(done)] {
                   if (auto self = weak.lock())
                       self->reads().read_now(done);
                   else if (done)
                       done();
               });
}

// Waits for a fixed count, unlike read_after_keys: keys typed after the one numbered count do not
// put off the action. Without a view there is nothing to wait for and it runs immediately.
void VKOComposerEditorWebViewController::when_keys_taken(std::uint64_t count,
                                                         std::function<void()> then) {
    if (!web_view_) return then();
    after_keys(count, 0, std::chrono::steady_clock::now(), "inline image put in", std::move(then));
}

// One round of the wait; web_view_ must exist. `seen` is the count from the round before and
// `progress` the time it last moved. Say 10 keys were passed on and 7 seen: an answer of 8 sets
// progress to now and asks again after k_key_poll. If quick answers then stay at 8 for more than 3
// seconds, the wait ends with the warning "8 of 10".
void VKOComposerEditorWebViewController::after_keys(std::optional<std::uint64_t> count,
                                                    std::uint64_t seen,
                                                    std::chrono::steady_clock::time_point progress,
                                                    const char* what, std::function<void()> done) {
    const auto passed = count.value_or(web_view_->keys_passed_on());
    const auto asked = std::chrono::steady_clock::now();
    std::weak_ptr<VKOComposerEditorWebViewController> weak = weak_from_this();
    web_view_->evaluate("vko_keys()", [weak, count, passed, seen, progress, asked, what,
                                       done = std::move(done)](platform::script_answer answer) {
        auto self = weak.lock();
        if (!self || !self->web_view_) {
            if (done) done();
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        // An error or an answer that is not an unsigned number counts as all keys taken. A page
        // that cannot say how far it is would otherwise be polled until the time ran out.
        const std::uint64_t taken = answer.value && answer.value->is_number_unsigned()
                                        ? answer.value->get<std::uint64_t>()
                                        : passed;
        const bool busy = now - asked > k_page_busy;
        // Giving up needs all three conditions: no new key since the last round, a prompt answer,
        // and k_key_wait gone by since the last progress. Dropping the second would cut off a page
        // that is merely slow.
        if (taken >= passed || (taken <= seen && !busy && now - progress > k_key_wait)) {
            if (taken < passed)
                log_warn(std::string(what) + " before the page took every key (" +
                         std::to_string(taken) + " of " + std::to_string(passed) + ")");
            if (done) done();
            return;
        }
        // A slow answer counts as progress even without a new key: one that took 700 ms is over
        // the 500 ms limit, so the 3 seconds start again from now.
        const auto moved = taken > seen || busy ? now : progress;
        platform::main_queue().after(
            std::chrono::duration_cast<platform::clock::duration>(k_key_poll),
            [weak, count, taken, moved, what, done] {
                if (auto self = weak.lock())
                    self->after_keys(count, taken, moved, what, done);
                else if (done)
                    done();
            });
    });
}

// The pacer is made on first use and decides when its callback runs. Every way through the
// callback has to end in answered(), which reports that this read is over; read_html does so
// through its done.
VKOHtmlReadPacer& VKOComposerEditorWebViewController::reads() {
    if (!reads_) {
        std::weak_ptr<VKOComposerEditorWebViewController> weak = weak_from_this();
        reads_ = std::make_unique<VKOHtmlReadPacer>(
            [weak](std::function<void()> answered) {
                auto self = weak.lock();
                if (!self || !self->web_view_) {
                    answered();
                    return;
                }
                // Both flags are taken when a read starts, not when it was asked for, so whichever
                // request comes first after loading serves as the read at load. Later reads find
                // false and count as ordinary ones, and height reports may ask for reads again.
                const bool as_loaded = std::exchange(self->loaded_read_, false);
                self->loaded_read_waits_ = false;
                self->read_html(std::move(answered), as_loaded);
            },
            std::chrono::duration_cast<platform::clock::duration>(k_read_interval));
    }
    return *reads_;
}

// Names the version held here, so that the page can answer with what changed since. The message is
// left alone when the call fails or the answer does not fit, but done runs in each case.
void VKOComposerEditorWebViewController::read_html(std::function<void()> done, bool as_loaded) {
    std::weak_ptr<VKOComposerEditorWebViewController> weak = weak_from_this();
    web_view_->evaluate(
        "vko_html_update(" + std::to_string(page_version_) + ")",
        [weak, done, as_loaded](platform::script_answer answer) {
            auto self = weak.lock();
            bool edited = false;
            if (self && answer.value && answer.value->is_string() &&
                self->apply_html_update(answer.value->get_ref<const std::string&>(), edited)) {
                // The sizes are added up first so that a long body is joined in one allocation
                // instead of growing piece by piece.
                std::size_t size = 0;
                for (const auto& piece : self->page_pieces_) size += piece.size();
                std::string html;
                html.reserve(size);
                for (const auto& piece : self->page_pieces_) html += piece;
                // The page may write the same body differently from the stored HTML. Taking that
                // form over without mark_modified keeps an untouched draft unmodified; if the user
                // has already typed, the text goes through store_changed_html and counts as a
                // change.
                if (as_loaded && !edited && self->composer_message)
                    self->composer_message->html = std::move(html);
                else
                    self->store_changed_html(std::move(html));
            } else if (self && answer.error) {
                log_error("evaluateJavaScript vko_html_update() error " + *answer.error);
            }
            if (done) done();
        });
}

// Keeps `front` pieces from the start and `back` pieces from the end, and puts the new ones
// between them. With A B C D held, front 1, back 2 and the new piece X, the result is A X C D: B
// has been replaced.
bool VKOComposerEditorWebViewController::apply_html_update(std::string_view text, bool& edited) {
    auto update = parse_html_update(text);
    if (!update) return false;
    edited = update->edited;
    // A missing count means 0. With both missing nothing is kept, and the pieces sent become the
    // whole body.
    const std::size_t front = update->front.value_or(0), back = update->back.value_or(0);
    // The page answered for the pieces of the version named; anything
    // else is a fault of the page, and the next read asks for all.
    if (front + back > page_pieces_.size()) {
        page_version_ = 0;
        return false;
    }
    // The check above keeps the two kept ranges from overlapping, so no piece is moved from twice,
    // and keeps size() - back from wrapping below zero.
    std::vector<std::string> next;
    next.reserve(front + update->pieces.size() + back);
    for (std::size_t i = 0; i < front; ++i) next.push_back(std::move(page_pieces_[i]));
    for (auto& piece : update->pieces) next.push_back(std::move(piece));
    for (std::size_t i = page_pieces_.size() - back; i < page_pieces_.size(); ++i)
        next.push_back(std::move(page_pieces_[i]));
    page_pieces_ = std::move(next);
    // Set together with the pieces it describes, because the next read names this version as its
    // starting point. A mismatch would apply a difference to the wrong text.
    page_version_ = update->version;
    return true;
}

// Identical HTML returns early, so a height change without new text, such as a resized window,
// does not mark the message modified. The comparison has to come before the move.
void VKOComposerEditorWebViewController::store_changed_html(std::string html) {
    if (!composer_message || composer_message->html == html) return;
    composer_message->html = std::move(html);
    composer_message->mark_modified();
}

bool body_takes_focus(const VKOComposerMessageProtocol& message) {
    return !message.get_recipients(recipient_type::to).empty();
}

// Runs on composer_doc_ready, for a first load as well as a reload. Replies get the caret in the
// body whatever their recipients; other messages get it when a To recipient is set.
void VKOComposerEditorWebViewController::initialize_editor() {
    log_verbose("WK composer_loaded");
    const bool reply = composer_message && (composer_message->type == composer_type::reply ||
                                            composer_message->type == composer_type::reply_all);
    const bool caret = reply || (composer_message && body_takes_focus(*composer_message));
    nlohmann::json values = {{"focus", caret ? 1 : 0}};
    // The page lets them in before the rest of a long quote.
    if (web_view_ && web_view_->holds_keys()) values["keys_held"] = 1;
    auto& preferences = VKOPreferenceData::shared();
    if (auto font = preferences.get_string("pref_composer_font_name")) values["font"] = *font;
    // A size stored as text wins over one stored as a number. A number of 0 or less is left out,
    // so the page is given no size at all.
    if (auto size = preferences.get_string("pref_composer_font_size"))
        values["size"] = *size;
    else if (auto number = preferences.get_int("pref_composer_font_size"); number > 0)
        values["size"] = number;
    std::weak_ptr<VKOComposerEditorWebViewController> weak = weak_from_this();
    editor_javascript()->initialize_composer(values, [weak](std::optional<VKOError> error) {
        auto self = weak.lock();
        if (!self) return;
        if (error) {
            log_error(std::string("initialize_composer ") + error->what());
            self->page_failed();
            return;
        }
        // From here keys reach the body where the page put the caret.
        log_verbose("WK composer_ready");
        self->page_state_ = VKOEditorPageState::ready;
        if (!self->web_view_) return;
        // Asked before page_initialized(): the choice below depends on whether keys were held
        // during loading, not on whether some are still held afterwards.
        const bool keys_held = self->web_view_->holds_keys();
        self->web_view_->page_initialized();
        // The page's own serialisation of the body, not a change; taken as
        // the pieces later reads start from, so the first change brings only
        // itself and not a long quote again. Keys held while the page loaded
        // go in first: written out before them, a long body would hold them
        // back.
        self->loaded_read_ = true;
        if (keys_held) {
            // Set until the read starts. A height report from the held keys going in would
            // otherwise ask for a read ahead of them, and that read would use up loaded_read_.
            self->loaded_read_waits_ = true;
            self->read_after_keys(nullptr);
        } else {
            self->reads().read_now(nullptr);
        }
    });
}

// Null until the view has been made; asking here does not make it.
VKOEditorScriptHost* VKOComposerEditorWebViewController::editor_script_host() {
    return web_view_.get();
}

void VKOComposerEditorWebViewController::present_error(const VKOError& error) {
    services_.present_error(error);
}

void VKOComposerEditorWebViewController::editor_focus_changed(bool focused) {
    if (auto delegate = compose_editor_web_delegatex.lock())
        delegate->editor_focus_changed(focused);
}

// The pane is held weakly and may have gone. The image then has no place to be stored, and the
// caller gets nullopt.
std::optional<std::filesystem::path> VKOComposerEditorWebViewController::add_inline_image(
    const std::filesystem::path& file) {
    auto delegate = compose_editor_web_delegatex.lock();
    return delegate ? delegate->add_inline_image(file) : std::nullopt;
}

void VKOComposerEditorWebViewController::add_attachment(const std::filesystem::path& file) {
    if (auto delegate = compose_editor_web_delegatex.lock()) delegate->add_attachment(file);
}

// "clog" carries the page's log lines and "cmsg" its events. An event body is tested key by key
// and the first match returns, so a body with two known keys is handled for the earlier test
// alone.
void VKOComposerEditorWebViewController::script_message(const std::string& name,
                                                        const nlohmann::json& body) {
    if (name == "clog") {
        if (!body.is_object()) {
            log_error("CWK log not a dict");
            return;
        }
        // Strings are logged as they are and other values as JSON text, since get<std::string>()
        // throws on a value that is not a string.
        auto text = [](const nlohmann::json& v) {
            return v.is_string() ? v.get<std::string>() : v.dump();
        };
        if (body.contains("err")) log_error("CWK err " + text(body["err"]));
        if (body.contains("log")) log_verbose("CWK log " + text(body["log"]));
        return;
    }
    if (name != "cmsg") return;
    if (!body.is_object()) {
        log_error("CWK msg not a dict");
        return;
    }
    if (body.contains("composer_height_changed")) {
        // A height report is taken as a sign that the body may have changed. It asks the pacer for
        // a read and carries no text itself.
        if (!loaded_read_waits_) reads().changed();
        return;
    }
    if (auto state = body.find("composer_selection_changed");
        state != body.end() && state->is_object()) {
        if (auto delegate = compose_editor_web_delegatex.lock())
            delegate->editor_selection_changed(*state);
        return;
    }
    if (body.contains("composer_doc_ready")) {
        initialize_editor();
        return;
    }
    if (auto link = body.find("composer_link_clicked"); link != body.end() && link->is_string())
        link_clicked(link->get<std::string>());
}

void VKOComposerEditorWebViewController::web_process_ended() {
    // Keys since the last read are lost with the page; the body as last
    // read is the message's, and the page is made again from it.
    log_error("composer web process ended; the page is loaded again from the draft");
    // The same path as a first load: the state returns to loading, the old pieces are dropped, and
    // the new page's composer_doc_ready brings initialize_editor again.
    load_editor_page();
}

// The page's script has run by the time its load has finished: a page
// that has not started then never will.
void VKOComposerEditorWebViewController::page_loaded(bool ok) {
    // Asked only while still loading: a page that is ready has shown that it started, and one that
    // failed has been reported.
    if (!ok || !web_view_ || page_state_ != VKOEditorPageState::loading) return;
    std::weak_ptr<VKOComposerEditorWebViewController> weak = weak_from_this();
    web_view_->evaluate("vko_started()", [weak](platform::script_answer answer) {
        auto self = weak.lock();
        // Anything but a JSON true counts as not started, including an error or an empty answer.
        if (!self || (answer.value && *answer.value == true)) return;
        if (answer.error) log_error("evaluateJavaScript vko_started() error " + *answer.error);
        self->page_failed();
    });
}

// Both initialize_editor and page_loaded can end here for the same page. The state test lets the
// first one through, so the user is told once.
void VKOComposerEditorWebViewController::page_failed() {
    if (page_state_ == VKOEditorPageState::failed) return;
    page_state_ = VKOEditorPageState::failed;
    log_error("composer editor page did not start");
    if (web_view_) web_view_->page_failed();
    if (on_page_failed)
        on_page_failed();
    else
        present_error(editor_page_failed_error());
}

// Decides by scheme alone. "MAILTO:" works like "mailto:", while a relative link, which has no
// colon, is refused with an empty scheme.
void VKOComposerEditorWebViewController::link_clicked(const std::string& uri) {
    const auto scheme = scheme_of(uri);
    if (scheme == "http" || scheme == "https") {
        services_.open_url(uri);
    } else if (scheme == "mailto") {
        services_.compose_to(uri);
    } else {
        // Logs the scheme and not the link, whose remaining text may be private.
        log_warn("editor link refused " + scheme);
    }
}

void VKOComposerEditorWebViewController::format_command(editor_command command) {
    editor_javascript()->execute_command(command, nlohmann::json::object(), nullptr);
}
