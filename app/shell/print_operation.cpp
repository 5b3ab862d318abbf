#include "app/shell/print_operation.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <utility>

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

// A text mail is one run of preformatted text: its lines are made text
// nodes of their own, which the page draws as before, so that one line can
// be measured and moved without measuring the whole mail again.
constexpr const char* line_nodes_script = R"JS((function () {
  function keeps_breaks(element) {
    var style = element.ownerDocument.defaultView.getComputedStyle(element);
    var collapse = style.whiteSpaceCollapse || style.whiteSpace || "";
    return /^(pre|pre-wrap|pre-line|break-spaces|preserve|preserve-breaks)$/.test(collapse);
  }
  function split(doc) {
    if (!doc || !doc.body) return;
    var walker = doc.createTreeWalker(doc.body, NodeFilter.SHOW_TEXT), long = [];
    for (var node = walker.nextNode(); node; node = walker.nextNode()) {
      var at = node.data.indexOf("\n");
      if (at >= 0 && at < node.data.length - 1) long.push(node);
    }
    long.forEach(function (node) {
      var parent = node.parentNode;
      if (!parent || parent.nodeType !== 1 || !keeps_breaks(parent)) return;
      var fragment = doc.createDocumentFragment(), text = node.data, from = 0;
      while (from < text.length) {
        var end = text.indexOf("\n", from);
        end = end < 0 ? text.length : end + 1;
        fragment.appendChild(doc.createTextNode(text.substring(from, end)));
        from = end;
      }
      parent.replaceChild(fragment, node);
    });
  }
  split(document);
  document.querySelectorAll("iframe.message-body").forEach(function (frame) {
    split(frame.contentDocument);
  });
  return true;
}))JS";

// WebKit pushes a line of the print page that would straddle a page's end
// to the next page, but a mail's frame prints as one box, cut wherever the
// page ends, through a line of text or a picture. So each line and picture
// of a mail (and of the page) that would straddle an end is moved to the
// next page by a spacer put before it, in the off-screen copy only; the
// frame grows by as much. One pass finds the lines by their boxes, all
// before anything moves, then puts in every spacer at once; a piece taller
// than half a page is left where it is. A frame whose mail has grown taller
// than the frame (a line that moved took more room than it was given) is
// first made as tall as its mail. Answers how many pieces moved or frames
// grew, and the document's and the body's heights; null without a page.
constexpr const char* whole_lines_pass_script = R"JS((function (pageHeight, width) {
  var root = document.documentElement;
  if (!root || !document.body || !(pageHeight > 0)) return null;
  root.style.width = width + "px";
  var frames = Array.prototype.slice.call(document.querySelectorAll("iframe.message-body"));
  var whole = "img,svg,video,canvas,input,textarea,select,button,meter,progress";
  function frame_top(frame) {
    return frame.getBoundingClientRect().top + window.scrollY + frame.clientTop;
  }
  var grown = 0;
  frames.forEach(function (frame) {
    var doc = frame.contentDocument, next = frame.nextElementSibling;
    // A mail cut where the engine stops laying out stays cut there.
    if (!doc || !doc.body || next && next.classList.contains("message-cut")) return;
    var need = doc.body.scrollHeight;
    if (need > frame.clientHeight) {
      frame.style.height = need + "px";
      ++grown;
    }
  });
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
  // The first character of the text node drawn on the line at `top` or
  // below. A character's box is read by its bottom: the box of the first
  // character after a line break can take in the end of the line before.
  function line_start(node, top) {
    var range = node.ownerDocument.createRange(), low = 0, high = node.data.length;
    while (low < high) {
      var mid = (low + high) >> 1;
      range.setStart(node, mid);
      range.setEnd(node, mid + 1);
      var r = range.getBoundingClientRect();
      if (r.height > 0 && r.bottom > top + 1) high = mid; else low = mid + 1;
    }
    return low;
  }
  var all = [];
  pieces(document, window.scrollY, null, all);
  frames.forEach(function (frame) {
    pieces(frame.contentDocument, frame_top(frame), frame, all);
  });
  all.sort(function (a, b) { return a.top - b.top || a.order - b.order; });
  var cuts = [], shift = 0, first = 0, end = root.scrollHeight;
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
    cuts.push({piece: cut, by: by});
    shift += by;
  }
  // Read while nothing has moved: where each moved line starts in its text,
  // and each frame's height.
  var heights = new Map(), added = new Map();
  frames.forEach(function (frame) { heights.set(frame, frame.getBoundingClientRect().height); });
  cuts.forEach(function (c) {
    var p = c.piece;
    c.at = p.element ? 0 : line_start(p.node, p.top - (p.frame ? frame_top(p.frame) : window.scrollY));
  });
  // Last first: a text split later in a node leaves the offsets before it
  // where they were.
  for (var j = cuts.length - 1; j >= 0; --j) {
    var c = cuts[j], node = c.piece.node;
    if (!c.piece.element && c.at > 0 && c.at < node.data.length) node = node.splitText(c.at);
    var spacer = node.ownerDocument.createElement("div");
    spacer.style.cssText = "display:block;height:" + c.by + "px;margin:0;padding:0;border:0";
    node.parentNode.insertBefore(spacer, node);
    if (c.piece.frame) added.set(c.piece.frame, (added.get(c.piece.frame) || 0) + c.by);
  }
  added.forEach(function (by, frame) { frame.style.height = heights.get(frame) + by + "px"; });
  var result = {moved: cuts.length + grown,
                heights: [root.scrollHeight, document.body.scrollHeight]};
  root.style.width = "";
  return result;
}))JS";

// The passes that keep lines whole end here, whatever is still moving.
constexpr int k_whole_line_passes = 8;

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

// A small window over the application's window telling that a print is
// being prepared, with a moving bar and Cancel; it opens only once the
// work has taken a moment, so a short mail's print goes straight to the
// panel. Cancel, Escape and closing the window all cancel. Main thread.
class VKOPrintProgress {
  public:
    explicit VKOPrintProgress(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    ~VKOPrintProgress() { close(); }
    VKOPrintProgress(const VKOPrintProgress&) = delete;
    VKOPrintProgress& operator=(const VKOPrintProgress&) = delete;

    // Tells `text`, at once when the window is open, else when it opens.
    void tell(const std::string& text) {
        text_ = text;
        if (label_) {
            gtk_label_set_text(GTK_LABEL(label_), text_.c_str());
            return;
        }
        if (!opening_)
            opening_ = g_timeout_add(
                k_open_after_ms,
                +[](gpointer data) -> gboolean {
                    auto* self = static_cast<VKOPrintProgress*>(data);
                    self->opening_ = 0;
                    self->open();
                    return G_SOURCE_REMOVE;
                },
                this);
    }

    void close() {
        if (opening_) g_source_remove(std::exchange(opening_, 0));
        if (pulsing_) g_source_remove(std::exchange(pulsing_, 0));
        label_ = nullptr;
        bar_ = nullptr;
        if (GtkWidget* window = std::exchange(window_, nullptr)) {
            g_signal_handlers_disconnect_by_data(window, this);
            gtk_window_destroy(GTK_WINDOW(window));
        }
    }

  private:
    static constexpr guint k_open_after_ms = 300;

    void open() {
        GtkWindow* parent = nullptr;
        if (auto* application = g_application_get_default();
            application && GTK_IS_APPLICATION(application))
            parent = gtk_application_get_active_window(GTK_APPLICATION(application));
        window_ = gtk_window_new();
        gtk_window_set_title(GTK_WINDOW(window_), "Preparing to Print");
        gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
        gtk_window_set_default_size(GTK_WINDOW(window_), 360, -1);
        if (parent) gtk_window_set_transient_for(GTK_WINDOW(window_), parent);
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
        gtk_widget_set_margin_top(box, 18);
        gtk_widget_set_margin_bottom(box, 18);
        gtk_widget_set_margin_start(box, 18);
        gtk_widget_set_margin_end(box, 18);
        label_ = gtk_label_new(text_.c_str());
        gtk_label_set_xalign(GTK_LABEL(label_), 0);
        gtk_label_set_wrap(GTK_LABEL(label_), TRUE);
        gtk_box_append(GTK_BOX(box), label_);
        bar_ = gtk_progress_bar_new();
        gtk_progress_bar_set_pulse_step(GTK_PROGRESS_BAR(bar_), 0.08);
        gtk_box_append(GTK_BOX(box), bar_);
        GtkWidget* cancel = gtk_button_new_with_label("Cancel");
        gtk_widget_set_halign(cancel, GTK_ALIGN_END);
        g_signal_connect_swapped(cancel, "clicked",
                                 G_CALLBACK(+[](VKOPrintProgress* self) { self->cancel(); }), this);
        gtk_box_append(GTK_BOX(box), cancel);
        gtk_window_set_child(GTK_WINDOW(window_), box);
        GtkEventController* keys = gtk_event_controller_key_new();
        g_signal_connect(keys, "key-pressed",
                         G_CALLBACK(+[](GtkEventControllerKey*, guint key, guint, GdkModifierType,
                                        gpointer data) -> gboolean {
                             if (key != GDK_KEY_Escape) return FALSE;
                             static_cast<VKOPrintProgress*>(data)->cancel();
                             return TRUE;
                         }),
                         this);
        gtk_widget_add_controller(window_, keys);
        g_signal_connect(window_, "close-request",
                         G_CALLBACK(+[](GtkWindow*, gpointer data) -> gboolean {
                             static_cast<VKOPrintProgress*>(data)->cancel();
                             return TRUE;
                         }),
                         this);
        pulsing_ = g_timeout_add(
            100,
            +[](gpointer data) -> gboolean {
                auto* self = static_cast<VKOPrintProgress*>(data);
                if (self->bar_) gtk_progress_bar_pulse(GTK_PROGRESS_BAR(self->bar_));
                return G_SOURCE_CONTINUE;
            },
            this);
        gtk_window_present(GTK_WINDOW(window_));
        gtk_widget_grab_focus(cancel);
    }

    // The owner closes (and may destroy) this window from the call: nothing
    // of it is touched after.
    void cancel() {
        auto cancel = cancel_;
        if (cancel) cancel();
    }

    std::function<void()> cancel_;
    std::string text_;
    GtkWidget* window_ = nullptr;
    GtkWidget* label_ = nullptr;
    GtkWidget* bar_ = nullptr;
    guint opening_ = 0;
    guint pulsing_ = 0;
};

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

VKOPrintRenderOperation::VKOPrintRenderOperation() = default;
VKOPrintRenderOperation::~VKOPrintRenderOperation() = default;

void VKOPrintRenderOperation::load_page(const std::filesystem::path& file) {
    const auto render = VKOConfig::shared().app_render_path;
    const auto relative = render ? file.lexically_relative(*render) : std::filesystem::path();
    if (relative.empty() || *relative.begin() == "..") {
        finish({}, std::make_exception_ptr(VKOError(path_error::invalid_file_path)));
        return;
    }
    std::weak_ptr<VKOPrintRenderOperation> weak =
        std::static_pointer_cast<VKOPrintRenderOperation>(shared_from_this());
    progress_ = std::make_unique<VKOPrintProgress>([weak] {
        if (auto self = weak.lock()) self->cancel_print();
    });
    progress_->tell("Preparing the print: reading the mail…");
    // No script of ours is given to this view: nothing runs in a print page.
    // Remote pictures load only when the page was written with them. The
    // view has a web process of its own: a long mail's layout keeps no
    // other page waiting, and a cancel ends it where it stands.
    web_view = std::make_unique<platform::web::WebView>(
        platform::web::WebView::Options{.folders = {{"render", *render}},
                                        .allow_remote_content = remote_images,
                                        .own_process = true,
                                        .frames = true});
    web_view->on_load_finished([weak](bool ok) {
        auto self = weak.lock();
        if (!self || self->cancelled) return;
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
    if (progress_) progress_->tell("Preparing the print: laying out the pages…");
    const std::string fit_call = std::string(fit_page_script) + "(" +
                                 std::to_string(static_cast<int>(k_layout_limit)) + ", " +
                                 std::to_string(static_cast<int>(k_room_below)) + ", " +
                                 std::to_string(static_cast<int>(width)) + ")";
    web_view->evaluate(
        "(function () { " + std::string(line_nodes_script) + "(); return " + fit_call + "; })()",
        [weak, page_height, width](platform::web::ScriptResult result) {
            auto self = weak.lock();
            if (!self || self->cancelled) return;
            if (!result.ok || !result.value.is_array() || result.value.size() != 2) {
                // A page without a document element or a body has nothing to print.
                self->finish({}, nullptr);
                return;
            }
            self->keep_lines_whole(0, page_height, width, result.value);
        });
}

void VKOPrintRenderOperation::keep_lines_whole(int pass, double page_height, double width,
                                               const nlohmann::json& heights) {
    if (!web_view || cancelled) return;
    if (pass == k_whole_line_passes) {
        size_and_schedule_print(heights);
        return;
    }
    std::weak_ptr<VKOPrintRenderOperation> weak =
        std::static_pointer_cast<VKOPrintRenderOperation>(shared_from_this());
    // One pass a call: a cancel is taken between two.
    web_view->evaluate(
        std::string(whole_lines_pass_script) + "(" + std::to_string(page_height) + ", " +
            std::to_string(static_cast<int>(width)) + ")",
        [weak, pass, page_height, width, heights](platform::web::ScriptResult r) {
            auto self = weak.lock();
            if (!self || self->cancelled) return;
            const bool read = r.ok && r.value.is_object() && r.value["moved"].is_number() &&
                              r.value["heights"].is_array() && r.value["heights"].size() == 2;
            if (!read)
                self->size_and_schedule_print(heights);
            else if (r.value["moved"].get<int>() == 0)
                self->size_and_schedule_print(r.value["heights"]);
            else
                self->keep_lines_whole(pass + 1, page_height, width, r.value["heights"]);
        });
}

void VKOPrintRenderOperation::size_and_schedule_print(const nlohmann::json& heights) {
    if (!web_view || cancelled) return;
    const double height = fitted_height(heights[0].get<double>(), heights[1].get<double>());
    gtk_widget_set_size_request(web_view->widget(), static_cast<int>(web_view_width),
                                static_cast<int>(std::ceil(height)));
    log_verbose("webRect {{0, 0}, {" + std::to_string(web_view_width) + ", " +
                std::to_string(height) + "}}");
    loading = false;
    std::weak_ptr<VKOPrintRenderOperation> weak =
        std::static_pointer_cast<VKOPrintRenderOperation>(shared_from_this());
    platform::main_queue().after(std::chrono::seconds(1), [weak] {
        if (auto op = weak.lock(); op && !op->cancelled) op->print_page();
    });
}

void VKOPrintRenderOperation::print_page() {
    if (!web_view) return;
    // The panel takes over: the print is prepared.
    if (progress_) progress_->close();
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

void VKOPrintRenderOperation::cancel_print() {
    if (cancelled || is_finished()) return;
    cancelled = true;
    log_info("print cancelled while it was prepared");
    // The page's own process stops at once, whatever it was laying out.
    if (web_view) web_view->terminate();
    web_view.reset();
    finish({}, nullptr);
}

void VKOPrintRenderOperation::finish(std::any result, std::exception_ptr error) {
    if (progress_) progress_->close();
    VKOBaseOperation::finish(std::move(result), std::move(error));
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
