#include "app/shell/print_operation.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "Core/config/config.h"
#include "Core/error/errors.h"
#include "Core/logging/log.h"
#include "content/print_data_operation.h"
#include "platform/dispatch/queue.h"

namespace {

constexpr double k_margin_points = 20.0;
constexpr double k_max_height = 1'000'000.0;
// WebKit lays a printed page out 1.25 CSS pixels wide for each point of the
// printable width, whatever the scale (which shrinks what it drew).
constexpr double k_print_pixels_per_point = 1.25;

// The off-screen view has no width of its own: the page is laid out as wide
// as it will be printed, and each mail's frame is sized to its body at that
// width (nothing of ours runs in the page to do it), widened to a wide mail's
// width so that the print shrinks the page instead of cutting the mail; its
// width then stays, so a print laid out otherwise never reflows a mail
// inside its frame. A mail whose rules answer its frame's height is measured
// again at the height it was given and keeps the larger of the two, so none
// of it is cut off (its viewport lengths were fixed when it was cleaned).
// Answers the document's and the body's heights.
constexpr const char* fit_page_script = R"((function (most, width) {
  var root = document.documentElement, body = document.body;
  if (!root || !body) return null;
  root.style.width = width + "px";
  document.querySelectorAll("iframe.message-body").forEach(function (frame) {
    var doc = frame.contentDocument;
    if (!doc || !doc.body) return;
    frame.style.width = Math.max(frame.clientWidth, doc.documentElement.scrollWidth) + "px";
    var height = Math.min(doc.body.scrollHeight, most);
    frame.style.height = height + "px";
    var again = Math.min(doc.body.scrollHeight, most);
    if (again > height) frame.style.height = again + "px";
  });
  var heights = [root.scrollHeight, body.scrollHeight];
  root.style.width = "";
  return heights;
}))";

void set_print_margins(GtkPageSetup* page) {
    for (auto side : {&gtk_page_setup_set_left_margin, &gtk_page_setup_set_right_margin,
                      &gtk_page_setup_set_top_margin, &gtk_page_setup_set_bottom_margin})
        side(page, k_margin_points, GTK_UNIT_POINTS);
}

// The print panel, modal over the application's window.
void run_print_panel(platform::web::WebView& view, GtkPrintSettings* settings, GtkPageSetup* page,
                     std::function<void(std::string)> done) {
    GtkWindow* parent = nullptr;
    if (auto* application = g_application_get_default();
        application && GTK_IS_APPLICATION(application))
        parent = gtk_application_get_active_window(GTK_APPLICATION(application));
    view.print_with_dialog(settings, page, parent, std::move(done));
}

}  // namespace

VKOSharedPrintInfo shared_print_info() {
    static const VKOSharedPrintInfo info{gtk_print_settings_new(), gtk_page_setup_new()};
    return info;
}

double VKOPrintRenderOperation::scaling_factor(GtkPageSetup* page, double view_width) {
    return gtk_page_setup_get_page_width(page, GTK_UNIT_POINTS) / view_width;
}

double VKOPrintRenderOperation::fitted_height(double document_height, double body_height) {
    return std::min(std::max(document_height, body_height), k_max_height);
}

void VKOPrintRenderOperation::execute() {
    if (!url) {
        if (auto previous = previous_result_as<std::optional<std::filesystem::path>>())
            url = *previous;
    }
    if (!url) throw VKOError(data_error::missing_data);
    auto self = std::static_pointer_cast<VKOPrintRenderOperation>(shared_from_this());
    platform::main_queue().async([self, file = *url] { self->load_page(file); });
}

void VKOPrintRenderOperation::load_page(const std::filesystem::path& file) {
    const auto render = VKOConfig::shared().app_render_path;
    const auto relative = render ? file.lexically_relative(*render) : std::filesystem::path();
    if (relative.empty() || *relative.begin() == "..") {
        finish({}, std::make_exception_ptr(VKOError(path_error::invalid_file_path)));
        return;
    }
    // No script of ours is given to this view: nothing runs in a print page.
    web_view = std::make_unique<platform::web::WebView>(
        platform::web::WebView::Options{.folders = {{"render", *render}}, .frames = true});
    std::weak_ptr<VKOPrintRenderOperation> weak =
        std::static_pointer_cast<VKOPrintRenderOperation>(shared_from_this());
    web_view->on_load_finished([weak](bool ok) {
        auto self = weak.lock();
        if (!self) return;
        if (ok) {
            self->fit_and_schedule_print();
            return;
        }
        const auto& failure = self->web_view->load_error();
        self->finish({}, std::make_exception_ptr(
                             failure ? VKOError(failure->domain, failure->code, failure->message)
                                     : VKOError(render_error::missing_render_url)));
    });
    loading = true;
    web_view->load("render", relative.string());
}

void VKOPrintRenderOperation::fit_and_schedule_print() {
    if (!web_view) return;
    std::weak_ptr<VKOPrintRenderOperation> weak =
        std::static_pointer_cast<VKOPrintRenderOperation>(shared_from_this());
    const auto page = shared_print_info().page;
    set_print_margins(page);
    const auto width =
        std::round(gtk_page_setup_get_page_width(page, GTK_UNIT_POINTS) * k_print_pixels_per_point);
    web_view->evaluate(
        std::string(fit_page_script) + "(" + std::to_string(static_cast<int>(k_max_height)) + ", " +
            std::to_string(static_cast<int>(width)) + ")",
        [weak](platform::web::ScriptResult result) {
            auto self = weak.lock();
            if (!self) return;
            if (!result.ok || !result.value.is_array() || result.value.size() != 2) {
                // A page without a document element or a body has nothing to
                // print.
                self->finish({}, nullptr);
                return;
            }
            const double height =
                fitted_height(result.value[0].get<double>(), result.value[1].get<double>());
            gtk_widget_set_size_request(self->web_view->widget(),
                                        static_cast<int>(self->web_view_width),
                                        static_cast<int>(std::ceil(height)));
            log_verbose("webRect {{0, 0}, {" + std::to_string(self->web_view_width) + ", " +
                        std::to_string(height) + "}}");
            self->loading = false;
            platform::main_queue().after(std::chrono::seconds(1), [weak] {
                if (auto op = weak.lock()) op->print_page();
            });
        });
}

void VKOPrintRenderOperation::print_page() {
    if (!web_view) return;
    const auto [settings, page] = shared_print_info();
    set_print_margins(page);
    gtk_print_settings_set_scale(settings, 100.0 * scaling_factor(page, web_view_width));
    std::weak_ptr<VKOPrintRenderOperation> weak =
        std::static_pointer_cast<VKOPrintRenderOperation>(shared_from_this());
    auto runner = print_runner ? print_runner : VKOPrintRunner(run_print_panel);
    runner(*web_view, settings, page, [weak](std::string error) {
        auto self = weak.lock();
        if (!self) return;
        if (error.empty())
            self->finish({}, nullptr);
        else
            self->finish({}, std::make_exception_ptr(VKOError("print", 0, error)));
    });
}

void VKOPrintOperation::execute() {
    auto data = std::make_shared<VKOPrintDataOperation>();
    data->message = message;
    data->thread = thread;
    data->current_folder = current_folder;
    auto render = std::make_shared<VKOPrintRenderOperation>();
    render->create_pdf = create_pdf;
    render->print_runner = print_runner;
    run_children({data, render}, chain_mode::op_last);
}
