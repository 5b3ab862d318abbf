// The program's calls into the page: plain scripts and vko_ functions with a
// parameter, moving the selection between the page's messages, a press of
// the pointer handed on, the quote and header toggles, the space bar and the
// diagnostic dumps.
#include "mainwindow/detail/detail_full_web_view_controller.h"

#include <glib.h>

#include <algorithm>

#include "Core/logging/log.h"
#include "mainwindow/detail/detail_page_ids.h"
#include "store/model/model.h"
#include "store/thread_utility.h"

using detail_page::page_form;

namespace {

// A zguid between single quotes of a plain script: page forms are UUIDs, but
// a value that is anything else goes in as a JSON string instead.
std::string quoted_id(const std::string& id) {
    const bool plain = std::all_of(id.begin(), id.end(),
                                   [](unsigned char c) { return g_ascii_isalnum(c) || c == '_'; });
    return plain ? "'" + id + "'" : nlohmann::json(id).dump(-1, ' ', true);
}

}  // namespace

void VKODetailFullWebViewController::run_page_script(const std::string& script) {
    if (!web_view_) return;
    web_view_->evaluate(script, [script](VKOScriptAnswer answer) {
        if (answer.error) log_error("js_execute_simple failed " + script + " " + *answer.error);
    });
}

void VKODetailFullWebViewController::call_page_function(
    const std::string& name, const std::optional<nlohmann::json>& parameter,
    std::function<void(std::optional<nlohmann::json>)> completion) {
    if (!web_view_) return;
    try {
        web_view_->call_js_function(name, parameter,
                                    [name, completion](std::optional<nlohmann::json> result,
                                                       std::optional<std::string> error) {
                                        if (error) {
                                            log_error("js_execute failed " + name + " " + *error);
                                            return;
                                        }
                                        if (completion) completion(std::move(result));
                                    });
    } catch (const VKOError& e) {
        log_error("cannot js_execute " + e.localized_description());
    }
}

std::vector<std::shared_ptr<VKOMessage>> VKODetailFullWebViewController::page_messages() const {
    if (!last_thread_) return {};
    return VKOThreadUtility::messages_for_folder(*last_thread_, selected_folder());
}

std::shared_ptr<VKOMessage> VKODetailFullWebViewController::neighbour_message(int offset) {
    if (!selected_message_ || !last_thread_) return nullptr;
    auto list = page_messages();
    const auto n = list.size();
    if (n < 2) return nullptr;
    if (n >= 4 && !is_expanded) list = {list[0], list[n - 2], list[n - 1]};
    auto it = std::find(list.begin(), list.end(), selected_message_);
    if (it == list.end()) return nullptr;
    const auto size = static_cast<long>(list.size());
    long j = (it - list.begin()) + offset;
    if (j < 0) j = size - 1;
    if (j >= size) j = 0;
    return list[static_cast<std::size_t>(j)];
}

void VKODetailFullWebViewController::select_message_in_page(int offset) {
    auto m = neighbour_message(offset);
    if (!m) return;
    run_page_script("vko_select_message(" + quoted_id(page_form(m->zguid())) + ")");
}

void VKODetailFullWebViewController::page_pressed(double x, double y) {
    // Only the page made for the selection may take it; the page tells
    // which message the press selected, if any.
    if (!page_is_current() || !page_script_ready_) return;
    call_page_function("vko_pressed", nlohmann::json{{"x", x}, {"y", y}});
}

void VKODetailFullWebViewController::toggle_quote() {
    if (!selected_message_ || !selected_message_->zguid()) return;
    run_page_script("vko_show_quote(" + quoted_id(page_form(selected_message_->zguid())) + ")");
}

void VKODetailFullWebViewController::toggle_header() {
    if (!selected_message_ || !last_thread_ || !selected_message_->zguid()) return;
    const auto list = page_messages();
    const bool last = !list.empty() && list.back() == selected_message_;
    run_page_script("vko_toggle_header(" + quoted_id(page_form(selected_message_->zguid())) + "," +
                    (last ? "false" : "true") + ")");
}

void VKODetailFullWebViewController::spacebar(std::function<void(bool)> done) {
    if (!web_view_) return;
    web_view_->evaluate("vko_spacebar()", [done = std::move(done)](VKOScriptAnswer answer) {
        if (answer.error) {
            if (done) done(false);
            return;
        }
        if (answer.value && answer.value->is_boolean() && done) done(answer.value->get<bool>());
    });
}

void VKODetailFullWebViewController::reveal_render_folder() {
    if (last_render_ && last_render_->url) services_.reveal(*last_render_->url);
}

void VKODetailFullWebViewController::show_render() {
    if (web_view_) web_view_->wk_show_render(services_.downloads_folder(), services_.reveal);
}

void VKODetailFullWebViewController::show_message_content(const std::string& zguid) {
    if (web_view_)
        web_view_->wk_show_message_content(zguid, services_.downloads_folder(), services_.reveal);
}
