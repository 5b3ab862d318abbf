// Printing a thread or a message: the print page is written in a store
// transaction, then loaded into an off-screen web view (our pages' scripts
// never run there) laid out 700 points wide, and handed to the print panel.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "Core/operations/base_operation.h"
#include "platform/web/web_view.h"

class VKOFolder;
class VKOPrintProgress;
class VKOMessage;
class VKOThread;

// The application's print settings and page set-up, one pair for the
// process: each print sets its margins and scale in them, and the print
// panel keeps the user's choices there for the next print. Main thread.
struct VKOSharedPrintInfo {
    GtkPrintSettings* settings;
    GtkPageSetup* page;
};
VKOSharedPrintInfo shared_print_info();

// What prints the loaded page with the settings: the print panel by
// default. It calls `done` once, with an error text or an empty one.
using VKOPrintRunner =
    std::function<void(platform::web::WebView& view, GtkPrintSettings* settings, GtkPageSetup* page,
                       std::function<void(std::string)> done)>;

// Needs the page's file (`url`, or its first dependency's result), which
// must lie in the render folder; data_error::missing_data without one.
// Finishes once the page has printed or the panel was cancelled (no
// result), or with the load's error (as WebKit gave it) or the print's. Runs once; its work
// after execute happens on the main thread. While the page is prepared
// (loaded and laid out in pages, which a very long mail makes take a
// while) a small window says so and offers Cancel, which ends the
// preparation where it stands: no panel, nothing printed, no error.
class VKOPrintRenderOperation : public VKOBaseOperation {
  public:
    VKOPrintRenderOperation();
    ~VKOPrintRenderOperation() override;
    std::optional<std::filesystem::path> url;
    bool create_pdf = false;
    // Whether the page may load remote pictures: as the print page was
    // written (taken from the data operation when it is the dependency).
    bool remote_images = false;
    bool loading = false;
    double web_view_width = 700.0;
    std::unique_ptr<platform::web::WebView> web_view;
    VKOPrintRunner print_runner;

    // The scale that fits a page laid out `view_width` wide to the page's
    // printable width.
    static double scaling_factor(GtkPageSetup* page, double view_width);
    // The height the whole page needs, in points: the larger of the
    // document's and the body's scroll heights, at most what the engine lays out.
    static double fitted_height(double document_height, double body_height);

    void execute() override;
    void finish(std::any result, std::exception_ptr error) override;
    virtual void load_page(const std::filesystem::path& file);
    virtual void fit_and_schedule_print();
    virtual void print_page();
    // What the preparation window's Cancel does; main thread.
    void cancel_print();
    bool cancelled = false;

  private:
    // One pass of the moves that keep every line on one page, then the
    // next, until nothing moves; `heights` are the page's as last measured.
    void keep_lines_whole(int pass, double page_height, double width,
                          const nlohmann::json& heights);
    void size_and_schedule_print(const nlohmann::json& heights);
    std::unique_ptr<VKOPrintProgress> progress_;
};

// Needs `thread` or `message` (and the folder the user is in). Ends with the
// render operation's outcome; the print page's errors reach it first.
class VKOPrintOperation : public VKOBaseOperation {
  public:
    std::shared_ptr<VKOMessage> message;
    std::shared_ptr<VKOThread> thread;
    std::shared_ptr<VKOFolder> current_folder;
    bool create_pdf = false;
    VKOPrintRunner print_runner;

    void execute() override;
};

// The same operation; both show the print panel.
class VKOPDFOperation : public VKOPrintOperation {
  public:
    VKOPDFOperation() { create_pdf = true; }
};
