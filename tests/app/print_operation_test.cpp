// Printing a thread: the print page is written, laid out in an off-screen
// web view and printed (here into a PDF instead of the panel, or through the
// panel answered by the test), scaled to the printable width with the
// application's one pair of print settings.
#include <gtest/gtest.h>
#include <gtk/gtkunixprint.h>

#include <cstdio>
#include <map>
#include <memory>
#include <regex>

#include "app/shell/print_operation.h"
#include "platform/operation/operation_queue.h"
#include "tests/content/render_fixture.h"
#include "tests/content/restyling_mail_fixture.h"
#include "tests/content/tall_mail_fixture.h"
#include "tests/support/main_loop.h"

namespace kova_test {
namespace {

std::string command_output(const std::string& command) {
    std::string text;
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), pclose);
    char buffer[4096];
    while (pipe && fgets(buffer, sizeof buffer, pipe.get())) text += buffer;
    return text;
}

std::string pdf_text(const std::filesystem::path& pdf) {
    return command_output("pdftotext '" + pdf.string() + "' -");
}

struct word_box {
    double x_min = -1, y_min = -1;
};

// Where pdftotext finds the word on the first page, in points from the page's
// top left corner.
word_box word_position(const std::filesystem::path& pdf, const std::string& word) {
    const auto html = command_output("pdftotext -bbox -f 1 -l 1 '" + pdf.string() + "' -");
    std::smatch m;
    const std::regex pattern("<word xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\"[^>]*>" + word +
                             "</word>");
    if (!std::regex_search(html, m, pattern)) return {};
    return {std::stod(m[1]), std::stod(m[2])};
}

// A print runner that first draws the print page in a window and reads
// `probe` off it (parsed as JSON into `seen`) until `settled` holds of what
// it read, then prints into `pdf`: what is drawn where is read through the
// page's viewport.
VKOPrintRunner probing_print_runner(const std::filesystem::path& pdf, std::string probe,
                                    std::function<bool(const nlohmann::json&)> settled,
                                    nlohmann::json& seen) {
    return [pdf, probe = std::move(probe), settled = std::move(settled), &seen](
               platform::web::WebView& view, GtkPrintSettings* settings, GtkPageSetup* page,
               std::function<void(std::string)> done) {
        GtkWidget* window = gtk_window_new();
        gtk_window_set_child(GTK_WINDOW(window), view.widget());
        gtk_window_present(GTK_WINDOW(window));
        const auto answer = [&](const std::string& script) {
            std::optional<platform::web::ScriptResult> r;
            view.evaluate(script, [&](platform::web::ScriptResult a) { r = std::move(a); });
            run_until([&] { return r.has_value(); });
            return r ? r->value : nlohmann::json();
        };
        run_until([&] { return answer("innerWidth > 0") == true; });
        run_until([&] {
            const auto text = answer(probe);
            seen = nlohmann::json::parse(text.is_string() ? text.get<std::string>() : "", nullptr,
                                         false);
            return settled(seen);
        });
        gtk_window_set_child(GTK_WINDOW(window), nullptr);
        gtk_window_destroy(GTK_WINDOW(window));
        view.print_to_pdf(pdf, settings, page, std::move(done));
    };
}

// The size of the PDF's first page in points, as pdfinfo reads it.
std::pair<double, double> pdf_page_size(const std::filesystem::path& pdf) {
    const auto info = command_output("pdfinfo '" + pdf.string() + "'");
    std::smatch m;
    const std::regex pattern("Page size:\\s+([0-9.]+) x ([0-9.]+) pts");
    if (!std::regex_search(info, m, pattern)) return {0, 0};
    return {std::stod(m[1]), std::stod(m[2])};
}

class PrintOperationTest : public RenderTest {
  protected:
    static void SetUpTestSuite() { gtk_init(); }

    // Runs the operation to its end, pumping the main loop for the view.
    void run(const std::shared_ptr<VKOBaseOperation>& op) {
        platform::entity::stack::set_default_stack(store_);
        platform::operation_queue queue;
        queue.add_operation(op);
        EXPECT_TRUE(run_until([&] { return op->is_finished(); }, std::chrono::seconds(60)));
        platform::entity::stack::set_default_stack(nullptr);
    }
};

TEST_F(PrintOperationTest, AThreadPrintsItsMessagesInOrderScaledToThePage) {
    std::shared_ptr<VKOThread> thread;
    write([&](transaction& tx) {
        for (int i = 0; i < 3; ++i)
            thread =
                message(tx, "p", i, "s", "<p>reply number " + std::to_string(i) + "</p>")->thread();
    });
    const auto pdf = fresh_folder("print") / "thread.pdf";
    double scale = 0, printable = 0;
    auto op = std::make_shared<VKOPrintOperation>();
    op->thread = thread;
    op->print_runner = [&](platform::web::WebView& view, GtkPrintSettings* settings,
                           GtkPageSetup* page, std::function<void(std::string)> done) {
        scale = gtk_print_settings_get_scale(settings);
        printable = gtk_page_setup_get_page_width(page, GTK_UNIT_POINTS);
        view.print_to_pdf(pdf, settings, page, std::move(done));
    };
    run(op);
    EXPECT_FALSE(op->error()) << op->error()->localized_description();
    EXPECT_NEAR(scale, 100.0 * printable / 700.0, 1e-9);
    EXPECT_GT(printable, 0);
    const auto text = pdf_text(pdf);
    const auto a = text.find("reply number 0"), b = text.find("reply number 1"),
               c = text.find("reply number 2");
    ASSERT_NE(c, std::string::npos) << text;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
}

// The print page of a bank's message and a stranger's, the stranger's once
// harmless and once restyling all it can select: the print page is drawn
// the same beside either, the bank's lines drawn and uncovered, and the PDF
// holds them.
TEST_F(PrintOperationTest, NoMailReachesAnotherMailOrThePrintPage) {
    nlohmann::json seen[2];
    for (const bool hostile : {false, true}) {
        const std::string id = hostile ? "hostile" : "harmless";
        std::shared_ptr<VKOThread> thread;
        write([&](transaction& tx) {
            message(tx, id, 0, "Your statement", victim_html());
            thread =
                message(tx, id, 1, "Your statement", hostile ? restyling_html() : harmless_html())
                    ->thread();
        });
        const auto pdf = fresh_folder("print-" + id) / "thread.pdf";
        auto op = std::make_shared<VKOPrintOperation>();
        op->thread = thread;
        op->print_runner = probing_print_runner(
            pdf, drawn_probe({".print-message .header-row"}, victim_lines),
            [&](const nlohmann::json& h) {
                return h.is_object() && h["settled"] == true &&
                       h["shown"].size() == victim_lines.size();
            },
            seen[hostile]);
        run(op);
        EXPECT_FALSE(op->error()) << op->error()->localized_description();
        const auto text = pdf_text(pdf);
        for (const auto& line : victim_lines) EXPECT_NE(text.find(line), std::string::npos) << text;
    }
    const auto& h = seen[1];
    ASSERT_TRUE(h.is_object());
    EXPECT_EQ(h["settled"], true);
    EXPECT_EQ(h["parts"].size(), 10u) << h.dump(1);
    EXPECT_EQ(h["parts"], seen[0]["parts"]) << h.dump(1);
    EXPECT_EQ(h["lines"], seen[0]["lines"]) << h.dump(1);
    EXPECT_EQ(h["shown"], nlohmann::json(victim_lines));
    for (const auto& line : victim_lines)
        EXPECT_TRUE(h["lines"].value(line, "").ends_with(" drawn")) << h["lines"].dump(1);
}

// Each mail's frame on the printed page is as tall and as wide as what it
// holds when printed: a long mail's last line and a wide mail's far right
// cell are printed on the page, and the next message follows each mail with
// no more than its header rows between them.
TEST_F(PrintOperationTest, EachMailIsPrintedWholeWithNothingBlankAfterIt) {
    std::string words;
    for (int i = 0; i < 120; ++i) words += "lorem ipsum dolor sit amet ";
    std::shared_ptr<VKOThread> thread;
    write([&](transaction& tx) {
        message(tx, "w", 0, "s", "<p>" + words + "</p><p>ENDOFLONG</p>");
        message(tx, "w", 1, "s",
                "<p>STARTOFWIDE</p><table width=\"1400\"><tr><td width=\"1300\">x</td>"
                "<td>FARRIGHT</td></tr></table><p>ENDOFWIDE</p>");
        thread = message(tx, "w", 2, "s", "<p>STARTOFLAST</p>")->thread();
    });
    const auto pdf = fresh_folder("print-whole") / "thread.pdf";
    auto op = std::make_shared<VKOPrintOperation>();
    op->thread = thread;
    op->print_runner = [&](platform::web::WebView& view, GtkPrintSettings* settings,
                           GtkPageSetup* page, std::function<void(std::string)> done) {
        view.print_to_pdf(pdf, settings, page, std::move(done));
    };
    run(op);
    ASSERT_FALSE(op->error()) << op->error()->localized_description();
    const auto boxes = command_output("pdftotext -bbox -f 1 -l 1 '" + pdf.string() + "' -");
    std::map<std::string, word_box> at;
    for (const char* word : {"ENDOFLONG", "STARTOFWIDE", "FARRIGHT", "ENDOFWIDE", "STARTOFLAST"}) {
        at[word] = word_position(pdf, word);
        ASSERT_GE(at[word].x_min, 0) << word << " is not on the first page\n" << boxes;
    }
    const auto [width, height] = pdf_page_size(pdf);
    EXPECT_LT(at["FARRIGHT"].x_min, width - 20) << boxes;
    // Between two mails: the frame's end, the next message's four header rows.
    for (const auto& [end, start] :
         {std::pair{"ENDOFLONG", "STARTOFWIDE"}, std::pair{"ENDOFWIDE", "STARTOFLAST"}}) {
        const double gap = at[start].y_min - at[end].y_min;
        EXPECT_GT(gap, 0) << end;
        EXPECT_LT(gap, 110) << end << " to " << start << "\n" << boxes;
    }
}

// Mails that size something by the view they are shown in: the line after
// it is drawn inside the mail's frame on the print page, and printed.
TEST_F(PrintOperationTest, TextAfterWhatAMailSizesByTheViewIsPrinted) {
    const auto mails = tall_mails();
    const auto lines = tall_mail_lines();
    std::shared_ptr<VKOThread> thread;
    write([&](transaction& tx) {
        for (std::size_t i = 0; i < mails.size(); ++i)
            thread = message(tx, "tall", static_cast<int>(i), "Tall", mails[i].html)->thread();
    });
    const auto pdf = fresh_folder("print-tall") / "thread.pdf";
    nlohmann::json seen;
    auto op = std::make_shared<VKOPrintOperation>();
    op->thread = thread;
    op->print_runner = probing_print_runner(
        pdf, tall_mail_probe(lines),
        [&](const nlohmann::json& read) { return all_shown(read, lines); }, seen);
    run(op);
    ASSERT_FALSE(op->error()) << op->error()->localized_description();
    ASSERT_TRUE(seen.is_object());
    for (const auto& line : lines)
        EXPECT_EQ(seen["lines"].value(line, "not found"), "shown") << line;
    const auto text = pdf_text(pdf);
    for (const auto& line : lines)
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

TEST_F(PrintOperationTest, NothingToPrintFailsWithMissingData) {
    bool printed = false;
    auto op = std::make_shared<VKOPDFOperation>();
    op->print_runner = [&](auto&, auto*, auto*, auto done) {
        printed = true;
        done("");
    };
    run(op);
    ASSERT_TRUE(op->error());
    EXPECT_TRUE(op->error()->is(data_error::missing_data));
    EXPECT_FALSE(printed);
}

// A page of the render folder with two words 350 page pixels apart on its
// first line.
std::filesystem::path marker_page(const std::filesystem::path& render) {
    const auto page = render / "markers" / "body_print.html";
    platform::ensure_directory(page.parent_path());
    platform::write_file_atomically(
        page,
        "<html><body style=\"margin:0\"><div style=\"position:absolute;left:0;top:0\">"
        "LEFTMARK</div><div style=\"position:absolute;left:350px;top:0\">MIDMARK</div>"
        "</body></html>");
    return page;
}

TEST_F(PrintOperationTest, ThePdfHasThePageSizeMarginsAndScaleTheOperationComputed) {
    const auto pdf = fresh_folder("print-marks") / "marks.pdf";
    auto op = std::make_shared<VKOPrintRenderOperation>();
    op->url = marker_page(render_);
    GtkPrintSettings* used_settings = nullptr;
    GtkPageSetup* used_page = nullptr;
    op->print_runner = [&](platform::web::WebView& view, GtkPrintSettings* settings,
                           GtkPageSetup* page, std::function<void(std::string)> done) {
        used_settings = settings;
        used_page = page;
        view.print_to_pdf(pdf, settings, page, std::move(done));
    };
    run(op);
    ASSERT_FALSE(op->error()) << op->error()->localized_description();

    // The application's settings, changed in place: 20-point margins and the
    // scale that fits 700 page pixels to the printable width.
    const auto shared = shared_print_info();
    EXPECT_EQ(used_settings, shared.settings);
    EXPECT_EQ(used_page, shared.page);
    for (auto side : {&gtk_page_setup_get_left_margin, &gtk_page_setup_get_right_margin,
                      &gtk_page_setup_get_top_margin, &gtk_page_setup_get_bottom_margin})
        EXPECT_DOUBLE_EQ(side(shared.page, GTK_UNIT_POINTS), 20.0);
    const double printable = gtk_page_setup_get_page_width(shared.page, GTK_UNIT_POINTS);
    const double scale = printable / 700.0;
    EXPECT_NEAR(gtk_print_settings_get_scale(shared.settings), 100.0 * scale, 1e-9);

    // The PDF: the paper of the settings; WebKit scales the whole sheet,
    // margins included, and prints a page pixel as 0.8 point (its print
    // layout is 1.25 pixels to the point) before the scale.
    const auto [width, height] = pdf_page_size(pdf);
    EXPECT_NEAR(width, gtk_page_setup_get_paper_width(shared.page, GTK_UNIT_POINTS), 0.5);
    EXPECT_NEAR(height, gtk_page_setup_get_paper_height(shared.page, GTK_UNIT_POINTS), 0.5);
    const auto left = word_position(pdf, "LEFTMARK");
    const auto middle = word_position(pdf, "MIDMARK");
    ASSERT_GE(left.x_min, 0) << command_output("pdftotext -bbox '" + pdf.string() + "' -");
    ASSERT_GE(middle.x_min, 0);
    EXPECT_NEAR(left.x_min, 20.0 * scale, 1.0);
    EXPECT_NEAR(left.y_min, 20.0 * scale, 6.0);
    EXPECT_NEAR(middle.x_min - left.x_min, 350 * 0.8 * scale, 1.5);
}

TEST_F(PrintOperationTest, APageThatFailsToLoadEndsWithTheLoadError) {
    auto op = std::make_shared<VKOPrintRenderOperation>();
    op->url = render_ / "gone" / "body_print.html";
    bool printed = false;
    op->print_runner = [&](auto&, auto*, auto*, auto done) {
        printed = true;
        done("");
    };
    run(op);
    ASSERT_TRUE(op->error());
    EXPECT_FALSE(op->error()->is(render_error::missing_render_url));
    EXPECT_FALSE(op->error()->localized_description().empty());
    EXPECT_FALSE(printed);
}

// Answers the print panel as a user does: once it has chosen its printer,
// it is confirmed.
gboolean confirm_print_panel(gpointer answered) {
    GListModel* windows = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(windows); ++i) {
        auto* window = static_cast<GtkWindow*>(g_list_model_get_item(windows, i));
        g_object_unref(window);
        if (!GTK_IS_PRINT_UNIX_DIALOG(window) ||
            !gtk_print_unix_dialog_get_selected_printer(GTK_PRINT_UNIX_DIALOG(window)))
            continue;
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_OK);
        G_GNUC_END_IGNORE_DEPRECATIONS
        *static_cast<bool*>(answered) = true;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

TEST_F(PrintOperationTest, APrintThatFailsInThePanelIsReportedAsAFailure) {
    // The panel prints to a file in a folder that does not exist.
    const auto shared = shared_print_info();
    gtk_print_settings_set_printer(shared.settings, "Print to File");
    gtk_print_settings_set(shared.settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
    const auto target = fresh_folder("print-panel") / "missing" / "out.pdf";
    std::unique_ptr<char, decltype(&g_free)> uri(
        g_filename_to_uri(target.c_str(), nullptr, nullptr), g_free);
    gtk_print_settings_set(shared.settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri.get());
    auto op = std::make_shared<VKOPrintRenderOperation>();
    op->url = marker_page(render_);
    bool answered = false;
    const guint answer = g_timeout_add(100, confirm_print_panel, &answered);
    run(op);
    if (!answered) g_source_remove(answer);
    EXPECT_TRUE(answered);
    ASSERT_TRUE(op->error()) << "a failed print ended as a success";
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST(PrintScaleTest, HeightAndScaleRules) {
    EXPECT_EQ(VKOPrintRenderOperation::fitted_height(1200, 900), 1200);
    EXPECT_EQ(VKOPrintRenderOperation::fitted_height(10, 2'000'000), 1'000'000);
    GtkPageSetup* page = gtk_page_setup_new();
    GtkPaperSize* paper = gtk_paper_size_new_custom("w", "w", 580, 800, GTK_UNIT_POINTS);
    gtk_page_setup_set_paper_size(page, paper);
    gtk_page_setup_set_left_margin(page, 20, GTK_UNIT_POINTS);
    gtk_page_setup_set_right_margin(page, 20, GTK_UNIT_POINTS);
    EXPECT_NEAR(VKOPrintRenderOperation::scaling_factor(page, 700), 540.0 / 700.0, 1e-9);
    gtk_paper_size_free(paper);
    g_object_unref(page);
}

}  // namespace
}  // namespace kova_test
