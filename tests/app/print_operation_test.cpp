// Printing a thread: the print page is written, laid out in an off-screen
// web view and printed (here into a PDF instead of the panel), scaled to the
// printable width.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "app/shell/print_operation.h"
#include "platform/operation/operation_queue.h"
#include "tests/content/render_fixture.h"
#include "tests/support/main_loop.h"

namespace kova_test {
namespace {

std::string pdf_text(const std::filesystem::path& pdf) {
    std::string text;
    std::unique_ptr<FILE, decltype(&pclose)> pipe(
        popen(("pdftotext '" + pdf.string() + "' -").c_str(), "r"), pclose);
    char buffer[4096];
    while (pipe && fgets(buffer, sizeof buffer, pipe.get())) text += buffer;
    return text;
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
        view.print_to_pdf(pdf, std::move(done));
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
