// Printing a thread: the print page is written, laid out in an off-screen
// web view and printed (here into a PDF instead of the panel, or through the
// panel answered by the test), scaled to the printable width with the
// application's one pair of print settings.
#include <gtest/gtest.h>
#include <gtk/gtkunixprint.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <sstream>

#include "Core/preferences/preference_data.h"
#include "app/shell/print_operation.h"
#include "platform/operation/operation_queue.h"
#include "tests/content/render_fixture.h"
#include "tests/content/restyling_mail_fixture.h"
#include "tests/content/tall_mail_fixture.h"
#include "tests/support/loopback_listener.h"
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

    // Prints the thread, as read in the folder, into the PDF instead of
    // the panel.
    std::shared_ptr<VKOPrintOperation> print_into(const std::filesystem::path& pdf,
                                                  const std::shared_ptr<VKOThread>& thread,
                                                  const std::shared_ptr<VKOFolder>& folder = {}) {
        auto op = std::make_shared<VKOPrintOperation>();
        op->thread = thread;
        op->current_folder = folder;
        op->print_runner = [pdf](platform::web::WebView& view, GtkPrintSettings* settings,
                                 GtkPageSetup* page, std::function<void(std::string)> done) {
            view.print_to_pdf(pdf, settings, page, std::move(done));
        };
        run(op);
        return op;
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
    const auto op = print_into(pdf, thread);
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

// A mail's body of `lines` lines, each naming itself ("<tag>line007"): text
// lines, headings and two-cell table rows of a larger type.
std::string lines_mail(const std::string& tag, int lines) {
    std::string html;
    for (int i = 0; i < lines; ++i) {
        char n[8];
        std::snprintf(n, sizeof n, "%03d", i);
        if (i % 17 == 5)
            html += "<h2>" + tag + "head" + n + " a heading</h2>";
        else if (i % 23 == 7)
            html += "<table><tr><td>" + tag + "left" + n +
                    " a cell</td><td style=\"font-size:20px\">" + tag + "right" + n +
                    "</td></tr></table>";
        else
            html += "<p style=\"margin:0 0 3px\">" + tag + "line" + n +
                    " lorem ipsum dolor sit amet consectetur</p>";
    }
    return html;
}

// Every line of a thread's mails is printed whole, on one page: a line cut
// by a page's end is printed half on each page, so its words are found on
// both. Each page but the last is filled to near its end.
TEST_F(PrintOperationTest, EveryLineIsPrintedWholeOnOnePage) {
    std::shared_ptr<VKOThread> thread;
    const std::pair<const char*, int> mails[] = {{"ma", 37}, {"mb", 123}, {"mc", 250}};
    write([&](transaction& tx) {
        int hour = 0;
        for (const auto& [tag, lines] : mails)
            thread = message(tx, "lines", hour++, "Minutes", lines_mail(tag, lines))->thread();
    });
    const auto pdf = fresh_folder("print-lines") / "thread.pdf";
    const auto op = print_into(pdf, thread);
    ASSERT_FALSE(op->error()) << op->error()->localized_description();
    const auto boxes = command_output("pdftotext -bbox '" + pdf.string() + "' -");
    const auto height = pdf_page_size(pdf).second;
    // Each word of the mails' lines, with the pages it is printed on; the
    // lowest word of each page.
    std::map<std::string, std::vector<int>> pages_of;
    std::vector<double> lowest;
    const std::regex word(
        "<word xMin=\"[0-9.]+\" yMin=\"[0-9.]+\" xMax=\"[0-9.]+\" "
        "yMax=\"([0-9.]+)\">(m[abc](line|head|left|right)[0-9]+)</word>|<page ");
    for (auto it = std::sregex_iterator(boxes.begin(), boxes.end(), word);
         it != std::sregex_iterator(); ++it) {
        if (!(*it)[2].matched) {
            lowest.push_back(0);
            continue;
        }
        pages_of[(*it)[2]].push_back(static_cast<int>(lowest.size()));
        lowest.back() = std::max(lowest.back(), std::stod((*it)[1]));
    }
    EXPECT_GE(pages_of.size(), 400u);
    ASSERT_GE(lowest.size(), 5u) << boxes;
    for (const auto& [text, pages] : pages_of)
        EXPECT_EQ(pages.size(), 1u)
            << text << " is printed on pages " << testing::PrintToString(pages);
    for (std::size_t page = 0; page + 1 < lowest.size(); ++page)
        EXPECT_GT(lowest[page], height * 0.85) << "page " << page + 1 << " ends early";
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

// An HTTP answer carrying a 200 x 100 picture of pure red.
std::string red_picture_response() {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 200, 100);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    std::string png;
    cairo_surface_write_to_png_stream(
        surface,
        [](void* out, const unsigned char* data, unsigned int length) {
            static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
            return CAIRO_STATUS_SUCCESS;
        },
        &png);
    cairo_surface_destroy(surface);
    return "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " +
           std::to_string(png.size()) + "\r\nConnection: close\r\n\r\n" + png;
}

// The pixels of the PDF's first page that are drawn red, at 36 dots per inch.
int red_pixels(const std::filesystem::path& pdf) {
    const auto ppm = pdf.parent_path() / "page";
    command_output("pdftoppm -r 36 -f 1 -l 1 -singlefile '" + pdf.string() + "' '" + ppm.string() +
                   "'");
    const auto image = platform::read_file(ppm.string() + ".ppm");
    int width = 0, height = 0, most = 0, read = 0;
    if (std::sscanf(image.c_str(), "P6 %d %d %d%n", &width, &height, &most, &read) != 3) return -1;
    int red = 0;
    for (std::size_t at = static_cast<std::size_t>(read) + 1; at + 2 < image.size(); at += 3) {
        const auto r = static_cast<unsigned char>(image[at]),
                   g = static_cast<unsigned char>(image[at + 1]),
                   b = static_cast<unsigned char>(image[at + 2]);
        if (r > 200 && g < 60 && b < 60) ++red;
    }
    return red;
}

// A picture a mail loads from a server is printed as the reading pane shows
// it: with remote pictures on (the default) it is fetched and printed; with
// them off, or in the spam folder, nothing is fetched and the print has
// none, but the table it lay under is printed with its text.
TEST_F(PrintOperationTest, RemotePicturesArePrintedAsTheReadingPaneShowsThem) {
    loopback_listener server(red_picture_response());
    const auto setting = VKOPreferenceData::shared().get_int("pref_auto_load_remote_images");
    struct row {
        const char* name;
        std::int64_t setting;
        bool spam;
        bool printed;
    };
    const row rows[] = {
        {"on", 1, false, true}, {"off", 0, false, false}, {"on, in spam", 1, true, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        VKOPreferenceData::shared().set("pref_auto_load_remote_images", r.setting);
        const std::string id =
            std::string("remote-") + (r.spam ? "spam" : "") + std::to_string(r.setting);
        std::shared_ptr<VKOThread> thread;
        std::shared_ptr<VKOFolder> spam;
        write([&](transaction& tx) {
            auto m =
                message(tx, id, 0, "Our news",
                        "<p>PICTUREBELOW</p><img src=\"" + server.address() +
                            "/red.png\" width=\"200\" height=\"100\"><p>PICTUREABOVE</p>"
                            "<table background=\"" +
                            server.address() + "/red.png\"><tr><td>ONTHETABLE</td></tr></table>");
            if (r.spam) {
                spam = folder(account(tx), folder_type::spam);
                m->add_folders(spam);
            }
            thread = m->thread();
        });
        const auto before = server.connections();
        const auto pdf = fresh_folder("print-" + id) / "news.pdf";
        const auto op = print_into(pdf, thread, spam);
        ASSERT_FALSE(op->error()) << op->error()->localized_description();
        const auto text = pdf_text(pdf);
        EXPECT_NE(text.find("PICTUREABOVE"), std::string::npos) << text;
        // A table laid on a picture is printed with its text, the picture or not.
        EXPECT_NE(text.find("ONTHETABLE"), std::string::npos) << text;
        EXPECT_EQ(red_pixels(pdf) > 100, r.printed) << red_pixels(pdf);
        EXPECT_EQ(server.connections() > before, r.printed);
    }
    VKOPreferenceData::shared().set("pref_auto_load_remote_images", setting);
}

// A mail taller than a million pixels is printed to its end: the text after
// a block 1,100,000 pixels tall is in the PDF, after the block's pages.
TEST_F(PrintOperationTest, TheTextAfterABlockTallerThanAMillionPixelsIsPrinted) {
    std::shared_ptr<VKOThread> thread;
    write([&](transaction& tx) {
        thread = message(tx, "tall", 0, "Tall",
                         "<p>before the tall block</p><div style=\"height:1100000px\"></div>"
                         "<p>after the tall block</p>")
                     ->thread();
    });
    const auto pdf = fresh_folder("print-taller") / "thread.pdf";
    const auto op = print_into(pdf, thread);
    ASSERT_FALSE(op->error()) << op->error()->localized_description();
    const auto text = pdf_text(pdf);
    const auto before = text.find("before the tall block"),
               after = text.find("after the tall block");
    ASSERT_NE(before, std::string::npos);
    ASSERT_NE(after, std::string::npos) << "the text after the block is not printed";
    // A page of the PDF per printed page: the block's pages lie between.
    EXPECT_GT(std::count(text.begin() + before, text.begin() + after, '\f'), 500);
}

// A log printed as a text mail and as an HTML mail's preformatted block:
// each of its lines is printed once and whole (a line cut at a page's end
// is printed in two pieces, neither of them the line), and so is its last.
TEST_F(PrintOperationTest, EveryLineOfALogIsPrintedWholeToItsLastLine) {
    std::string log;
    for (int i = 0; i < 1500; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, "line %06d ok\n", i);
        log += line;
    }
    log += "summary: all lines ok\n";
    for (const bool html : {false, true}) {
        const std::string id = html ? "log-html" : "log-text";
        SCOPED_TRACE(id);
        std::shared_ptr<VKOThread> thread;
        write([&](transaction& tx) {
            auto m = message(tx, id, 0, "Log", html ? "<p>The log:</p><pre>" + log + "</pre>" : "");
            m->set_text(log);
            thread = m->thread();
        });
        const auto pdf = fresh_folder("print-" + id) / "log.pdf";
        const auto op = print_into(pdf, thread);
        ASSERT_FALSE(op->error()) << op->error()->localized_description();
        std::map<std::string, int> printed;
        std::istringstream lines(command_output("pdftotext -layout '" + pdf.string() + "' -"));
        for (std::string line; std::getline(lines, line);) {
            const auto first = line.find_first_not_of(" \f");
            if (first != std::string::npos)
                ++printed[line.substr(first, line.find_last_not_of(' ') + 1 - first)];
        }
        std::istringstream expected(log);
        int wrong = 0;
        for (std::string line; std::getline(expected, line);)
            if (printed[line] != 1 && wrong++ < 5)
                ADD_FAILURE() << "\"" << line << "\" is printed " << printed[line]
                              << " times whole";
        EXPECT_EQ(wrong, 0);
    }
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
    EXPECT_EQ(VKOPrintRenderOperation::fitted_height(10, 2'000'000), 2'000'000);
    EXPECT_LT(VKOPrintRenderOperation::fitted_height(10, 50'000'000), 33'600'000);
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
