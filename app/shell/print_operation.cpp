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
// The engine lays nothing out lower than this (the range of its layout
// unit); a mail's frame ends early enough that the rest of the thread under
// it still lays out.
constexpr double k_layout_limit = 33'554'000.0;
constexpr double k_room_below = 1'000'000.0;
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
// of it is cut off (its viewport lengths were fixed when it was cleaned). A
// mail taller than the engine lays out is cut, and the page says so there.
// Answers the document's and the body's heights.
constexpr const char* fit_page_script = R"((function (limit, room, width) {
  var root = document.documentElement, body = document.body;
  if (!root || !body) return null;
  root.style.width = width + "px";
  document.querySelectorAll("iframe.message-body").forEach(function (frame) {
    var doc = frame.contentDocument;
    if (!doc || !doc.body) return;
    frame.style.width = Math.max(frame.clientWidth, doc.documentElement.scrollWidth) + "px";
    var top = frame.getBoundingClientRect().top + window.scrollY;
    var most = Math.max(0, Math.floor(limit - room - top));
    var height = Math.min(doc.body.scrollHeight, most);
    frame.style.height = height + "px";
    var again = Math.min(doc.body.scrollHeight, most);
    if (again > height) frame.style.height = again + "px";
    if (Math.max(height, again) < most) return;
    var notice = document.createElement("div");
    notice.className = "message-cut";
    notice.textContent = "This message is too long to be printed whole: the rest of it, " +
        "after this point, is not printed.";
    frame.after(notice);
  });
  var heights = [root.scrollHeight, body.scrollHeight];
  root.style.width = "";
  return heights;
}))";

// WebKit pushes a line of the print page that would straddle a page's end
// to the next page, but a mail's frame prints as one box, cut wherever the
// page ends, through a line of text or a picture. So each line and picture
// of a mail (and of the page) that would straddle an end is moved to the
// next page by a spacer put before it, in the off-screen copy only; the
// frame grows by as much. Lines are found by their boxes, pass after pass
// until none straddles (a line beside another in a table moves in a later
// pass); a piece taller than half a page is left where it is. Answers the
// document's and the body's heights, or null.
constexpr const char* whole_lines_script = R"JS((function (pageHeight, width) {
  var root = document.documentElement;
  if (!root || !document.body || !(pageHeight > 0)) return null;
  root.style.width = width + "px";
  var frames = Array.prototype.slice.call(document.querySelectorAll("iframe.message-body"));
  var whole = "img,svg,video,canvas,input,textarea,select,button,meter,progress";
  function frame_top(frame) {
    return frame.getBoundingClientRect().top + window.scrollY + frame.clientTop;
  }
  // What a document draws as one piece: each line of its text, each picture
  // and control; with its place on the page (its frame's added), in
  // document order.
  function pieces(doc, offset, frame, out) {
    if (!doc || !doc.body) return;
    var walker = doc.createTreeWalker(doc.body, NodeFilter.SHOW_TEXT);
    var range = doc.createRange();
    for (var node = walker.nextNode(); node; node = walker.nextNode()) {
      if (!/\S/.test(node.data)) continue;
      range.selectNodeContents(node);
      var rects = range.getClientRects();
      for (var i = 0; i < rects.length; ++i)
        if (rects[i].height > 0 && rects[i].width > 0)
          out.push({frame: frame, node: node, top: rects[i].top + offset,
                    bottom: rects[i].bottom + offset, order: out.length});
    }
    doc.body.querySelectorAll(whole).forEach(function (e) {
      var r = e.getBoundingClientRect();
      if (r.height > 0)
        out.push({frame: frame, node: e, element: true, top: r.top + offset,
                  bottom: r.bottom + offset, order: out.length});
    });
  }
  // The first character of the text node drawn at `top` or below.
  function line_start(node, top) {
    var range = node.ownerDocument.createRange(), low = 0, high = node.data.length;
    while (low < high) {
      var mid = (low + high) >> 1;
      range.setStart(node, mid);
      range.setEnd(node, mid + 1);
      var r = range.getBoundingClientRect();
      if (r.height > 0 && r.top > top - 1) high = mid; else low = mid + 1;
    }
    return low;
  }
  // Moves the piece, and all that follows it, down by `by`.
  function push(piece, by, top) {
    var node = piece.node, doc = node.ownerDocument;
    if (!piece.element) {
      var local = top - (piece.frame ? frame_top(piece.frame) : window.scrollY);
      var at = line_start(node, local);
      if (at > 0 && at < node.data.length) node = node.splitText(at);
    }
    var spacer = doc.createElement("div");
    spacer.style.cssText = "display:block;height:" + by + "px;margin:0;padding:0;border:0";
    node.parentNode.insertBefore(spacer, node);
    if (piece.frame)
      piece.frame.style.height = piece.frame.getBoundingClientRect().height + by + "px";
  }
  for (var pass = 0; pass < 8; ++pass) {
    var all = [];
    pieces(document, window.scrollY, null, all);
    frames.forEach(function (frame) {
      pieces(frame.contentDocument, frame_top(frame), frame, all);
    });
    all.sort(function (a, b) { return a.top - b.top || a.order - b.order; });
    var moved = 0, shift = 0, first = 0, end = root.scrollHeight;
    for (var k = 1; k * pageHeight < end + shift; ++k) {
      var edge = k * pageHeight, cut = null, highest = Infinity;
      while (first < all.length && all[first].bottom + shift <= edge - pageHeight) ++first;
      for (var i = first; i < all.length && all[i].top + shift < edge - 1; ++i) {
        var p = all[i];
        // A piece taller than half a page is cut wherever it stands.
        if (p.bottom + shift <= edge + 1 || p.bottom - p.top > pageHeight / 2) continue;
        if (!cut || p.frame === cut.frame && p.order < cut.order) cut = p;
        if (p.frame === cut.frame) highest = Math.min(highest, p.top);
      }
      if (!cut) continue;
      var by = Math.ceil(edge - (highest + shift)) + 1;
      push(cut, by, cut.top + shift);
      shift += by;
      ++moved;
    }
    if (!moved) break;
  }
  var heights = [root.scrollHeight, document.body.scrollHeight];
  root.style.width = "";
  return heights;
}))JS";

// The fitting script's call, followed by the moves that keep lines whole on
// pages `page_height` pixels high; the fitting's heights when it moved
// nothing.
std::string with_lines_whole(const std::string& fit_call, double page_height, double width) {
    return "(function () { var fitted = " + fit_call + "; if (!fitted) return null; return (" +
           std::string(whole_lines_script) + ")(" + std::to_string(page_height) + ", " +
           std::to_string(static_cast<int>(width)) + ") || fitted; })()";
}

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
    return std::min(std::max(document_height, body_height), k_layout_limit);
}

void VKOPrintRenderOperation::execute() {
    if (!url) {
        if (auto previous = previous_result_as<std::optional<std::filesystem::path>>())
            url = *previous;
    }
    if (!url) throw VKOError(data_error::missing_data);
    if (auto data = std::dynamic_pointer_cast<VKOPrintDataOperation>(first_dependency()))
        remote_images = data->remote_images;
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
    // Remote pictures load only when the page was written with them.
    web_view = std::make_unique<platform::web::WebView>(platform::web::WebView::Options{
        .folders = {{"render", *render}}, .allow_remote_content = remote_images, .frames = true});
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
    // A printed page holds its printable height in points, at the print's
    // scale, in the same pixels; WebKit cuts its pages at whole pixels.
    const auto page_height =
        std::floor(gtk_page_setup_get_page_height(page, GTK_UNIT_POINTS) *
                   k_print_pixels_per_point / scaling_factor(page, web_view_width));
    web_view->evaluate(with_lines_whole(std::string(fit_page_script) + "(" +
                                            std::to_string(static_cast<int>(k_layout_limit)) +
                                            ", " + std::to_string(static_cast<int>(k_room_below)) +
                                            ", " + std::to_string(static_cast<int>(width)) + ")",
                                        page_height, width),
                       [weak](platform::web::ScriptResult result) {
                           auto self = weak.lock();
                           if (!self) return;
                           if (!result.ok || !result.value.is_array() || result.value.size() != 2) {
                               // A page without a document element or a body has nothing to
                               // print.
                               self->finish({}, nullptr);
                               return;
                           }
                           const double height = fitted_height(result.value[0].get<double>(),
                                                               result.value[1].get<double>());
                           gtk_widget_set_size_request(self->web_view->widget(),
                                                       static_cast<int>(self->web_view_width),
                                                       static_cast<int>(std::ceil(height)));
                           log_verbose("webRect {{0, 0}, {" + std::to_string(self->web_view_width) +
                                       ", " + std::to_string(height) + "}}");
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
