/*
 * Drives the composer toolbar, its editor pane and its link sheet as live GTK widgets and checks
 * layout, stored state and the commands that come out. The fixture gives each test a new toolbar
 * whose delegate is a Recorder, so commands end up in one list that is compared as a whole. A test
 * calls set_up with a message first, then feeds selection reports in through update_selection or
 * acts on a control. Some results arrive later through the main loop, so the tests wait on a
 * condition before they compare.
 */
#include <gtest/gtest.h>
#include <gtkmm.h>
#include <gtkmm/init.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "composer/editor/ui/editor_view_controller.h"
#include "composer/editor/ui/link_sheet.h"
#include "platform/foundation/user_defaults.h"
#include "tests/support/main_loop.h"

// X11 last: its macros clash with names in the headers above.
#include "tests/support/display_input.h"

namespace {

namespace fs = std::filesystem;
using c = editor_command;

// Gives the toolbar its mail layout, the one that has the attachment and list buttons.
class Mail : public VKOComposerMessageProtocol {
  public:
    bool is_signature_editor() const override { return false; }
};

// Gives the toolbar its signature layout, which starts further left and leaves out the attachment
// and list buttons.
class Signature : public VKOComposerMessageProtocol {
  public:
    bool is_signature_editor() const override { return true; }
};

struct Sent {
    editor_command command;
    nlohmann::json arguments;
    // Memberwise equality lets EXPECT_EQ compare whole command lists, order and arguments
    // included.
    bool operator==(const Sent&) const = default;
};

struct Recorder : VKOComposerEditorToolbarViewControllerProtocol {
    std::vector<Sent> sent;
    void toolbar_did_command(editor_command command, const nlohmann::json& arguments,
                             std::function<void()> completion) override {
        sent.push_back({command, arguments});
        // The completion runs at once, so a sender that waits for it is not held up. It may be
        // empty, and calling an empty std::function throws.
        if (completion) completion();
    }
};

// Lets time pass with the main loop running, where a plain sleep would also hold back the timers
// and events under observation. The steady clock keeps the wait right if the system time changes.
void pause(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    kova_test::run_until([&] { return std::chrono::steady_clock::now() > until; });
}

class ToolbarGuiTest : public ::testing::Test {
  protected:
    // There is no Gtk::Application here to initialise the libraries. gtk_init starts GTK itself,
    // and the second call registers the gtkmm wrappers, which must be in place before the first
    // widget is made.
    static void SetUpTestSuite() {
        gtk_init();
        Gtk::init_gtkmm_internals();
    }

    // The expanded state outlives a toolbar because it sits in the user defaults, so it is removed
    // before the new toolbar is made. The recorder is kept, so commands already recorded stay in
    // its list if this is called again within a test.
    void SetUp() override {
        platform::user_defaults::shared().remove(
            VKOComposerEditorToolbarViewController::toolbar_expanded_key);
        toolbar = std::make_shared<VKOComposerEditorToolbarViewController>();
        toolbar->composer_editor_toolbar_delegatex = recorder;
    }

    // The visible controls as (command, x, y, width) in row order.
    std::vector<std::tuple<editor_command, double, double, double>> visible() {
        std::vector<std::tuple<editor_command, double, double, double>> out;
        const auto& buttons = toolbar->toolbar_buttons();
        const auto& frames = toolbar->button_frames();
        // Buttons and frames are matched by index. A hidden control keeps its place in both lists
        // and is told apart by a frame of zero width.
        for (std::size_t i = 0; i < buttons.size(); ++i)
            if (frames[i].width > 0)
                out.emplace_back(buttons[i]->btn_command(), frames[i].x, frames[i].y,
                                 frames[i].width);
        return out;
    }

    // Made with the fixture object, so it already exists when SetUp hands it to the toolbar.
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<VKOComposerEditorToolbarViewController> toolbar;
};

TEST_F(ToolbarGuiTest, RowsAreLaidOutByTheirFrameRules) {
    // Each x is the previous x plus the previous width: 71 + 20 = 91, then 91 + 20 = 111.
    const std::vector<std::tuple<editor_command, double, double, double>> collapsed_mail = {
        {c::insert_link, 71, -4, 20}, {c::insert_image, 91, -4, 20}, {c::attach_file, 111, -4, 20}};
    // The same running sum holds across the mixed widths, for example 131 + 90 = 221 after the
    // font name. The y values differ by kind of control: 6 for the colour well, -5 for the two
    // pop-ups and -4 for the others.
    const std::vector<std::tuple<editor_command, double, double, double>> expanded_mail = {
        {c::fore_color, 71, 6, 10},
        {c::spacer, 81, -4, 10},
        {c::bold, 91, -4, 20},
        {c::italic, 111, -4, 20},
        {c::font_name, 131, -5, 90},
        {c::spacer, 221, -4, 10},
        {c::font_size, 231, -5, 40},
        {c::spacer, 271, -4, 10},
        {c::justify_left, 281, -4, 20},
        {c::justify_center, 301, -4, 20},
        {c::justify_right, 321, -4, 20},
        {c::spacer, 341, -4, 10},
        {c::outdent, 351, -4, 20},
        {c::indent, 371, -4, 20},
        {c::spacer, 391, -4, 10},
        {c::insert_ordered_list, 401, -4, 20},
        {c::insert_unordered_list, 421, -4, 20},
        {c::spacer, 441, -4, 10},
        {c::insert_link, 451, -4, 20},
        {c::insert_image, 471, -4, 20},
        {c::attach_file, 491, -4, 20},
    };
    struct Case {
        std::string name;
        bool signature;
        // With nullopt the key stays absent, which is a different case from a stored 0.
        std::optional<std::int64_t> stored;
        std::vector<std::tuple<editor_command, double, double, double>> row;
    };
    // The signature row is derived from the mail row by dropping three buttons, which leaves 18 of
    // 21 entries. The spacers on both sides of the lists stay and end up next to each other.
    auto expanded_signature = expanded_mail;
    std::erase_if(expanded_signature, [](const auto& t) {
        auto command = std::get<0>(t);
        return command == c::attach_file || command == c::insert_ordered_list ||
               command == c::insert_unordered_list;
    });
    // The remaining controls close up from x 45, keeping their y and width. The link button, for
    // example, moves from 451 to 385: 26 for the earlier start and 40 for the two list buttons
    // that are gone.
    double x = 45;
    for (auto& [command, fx, fy, width] : expanded_signature) {
        fx = x;
        x += width;
    }
    const std::vector<Case> cases = {
        {"first mail composer", false, std::nullopt, collapsed_mail},
        {"expanded mail", false, 1, expanded_mail},
        {"stored 2 is expanded", false, 2, expanded_mail},
        {"collapsed signature",
         true,
         0,
         {{c::insert_link, 45, -4, 20}, {c::insert_image, 65, -4, 20}}},
        {"expanded signature", true, 1, expanded_signature},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Run again by hand so that no case sees the toolbar or the stored value of the one
        // before. The value is then written ahead of set_up, so it is there when the row is laid
        // out.
        SetUp();
        if (test.stored)
            platform::user_defaults::shared().set_integer(
                VKOComposerEditorToolbarViewController::toolbar_expanded_key, *test.stored);
        std::shared_ptr<VKOComposerMessageProtocol> message;
        if (test.signature)
            message = std::make_shared<Signature>();
        else
            message = std::make_shared<Mail>();
        toolbar->set_up(message);
        EXPECT_EQ(visible(), test.row);
        // The count is the same for both kinds of message and both states, since hidden controls
        // keep a frame.
        EXPECT_EQ(toolbar->button_frames().size(), 21u);
    }
    // A mail's full row spans x 71 to 511.
    const auto& last = expanded_mail.back();
    EXPECT_EQ(std::get<1>(last) + std::get<3>(last), 511);
}

TEST_F(ToolbarGuiTest, TogglingStoresTheStateAndSlidesTheRow) {
    Gtk::Window window;
    toolbar->set_up(std::make_shared<Mail>());
    window.set_child(toolbar->view());
    window.present();
    ASSERT_TRUE(kova_test::run_until([&] { return window.get_mapped(); }));
    auto& defaults = platform::user_defaults::shared();
    // Starts with true because the absent key means a collapsed row, so each pass is a real change
    // of state.
    for (const bool on : {true, false, true}) {
        // The handler takes the new state from the button, so the button is set first.
        toolbar->expand_btn().set_active(on);
        toolbar->act_toolbar_expand();
        // The new state is already stored while the row is still sliding.
        EXPECT_EQ(defaults.integer(VKOComposerEditorToolbarViewController::toolbar_expanded_key),
                  on ? 1 : 0);
        EXPECT_TRUE(toolbar->is_animating());
        // The widths are compared only after the slide has ended.
        ASSERT_TRUE(kova_test::run_until([&] { return !toolbar->is_animating(); }));
        EXPECT_EQ(visible().size(), on ? 21u : 3u);
    }
    // After a toggle the swatch is black until the next report.
    toolbar->update_selection({{"foreColor", "rgb(255,0,0)"}});
    // The red report comes first so that black can't be just the starting colour. The button was
    // not changed before this call, and the swatch is still reset.
    toolbar->act_toolbar_expand();
    auto well =
        std::dynamic_pointer_cast<VKOToolbarColorWell>(toolbar->button_for_command(c::fore_color));
    EXPECT_EQ(well->toolbar_color.color, (platform::color{0, 0, 0, 1}));
    // The window is a local and is destroyed before the fixture's toolbar, so the toolbar's view
    // is taken out of it first.
    window.set_child(*Gtk::make_managed<Gtk::Label>());
}

TEST_F(ToolbarGuiTest, SelectionReportsSetTheControls) {
    toolbar->set_up(std::make_shared<Mail>());
    auto bold = std::dynamic_pointer_cast<VKOComposerEditorToolbarButton>(
        toolbar->button_for_command(c::bold));
    auto family = std::dynamic_pointer_cast<VKOComposerEditorToolbarPopUpButton>(
        toolbar->button_for_command(c::font_name));
    auto size = std::dynamic_pointer_cast<VKOComposerEditorToolbarPopUpButton>(
        toolbar->button_for_command(c::font_size));
    auto well =
        std::dynamic_pointer_cast<VKOToolbarColorWell>(toolbar->button_for_command(c::fore_color));
    // A cast to the wrong control type gives null, so this stops the test before any of the
    // pointers is used.
    ASSERT_TRUE(bold && family && size && well);
    // The last title is used below, and back() on an empty list is undefined.
    ASSERT_FALSE(family->titles().empty());
    auto sorted = family->titles();
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(family->titles(), sorted);
    std::string shouted = family->titles().back();
    // Upper-cases only ASCII letters, so the bytes of other UTF-8 characters stay intact. The
    // reported family must then be matched without regard to case.
    for (auto& ch : shouted) ch = static_cast<char>(g_ascii_toupper(ch));

    struct Case {
        std::string name;
        nlohmann::json report;
        bool bold;
        // Here nullopt means that no title is selected, as before the first report that names a
        // family.
        std::optional<std::string> family;
        std::optional<std::string> size;
        platform::color color;
    };
    const platform::color black{0, 0, 0, 1};
    // The cases share one toolbar and their order matters. Bold, family and size keep their last
    // good value when a report lacks them or has one that can't be used, so "13" survives both
    // 13.5 and 20. The colour is not carried over: a report without a readable one turns it black.
    const std::vector<Case> cases = {
        {"bold on, size 13, red",
         {{"bold", 1}, {"fontSizePx", 13}, {"foreColor", "rgb(255,0,0)"}},
         true,
         std::nullopt,
         "13",
         {1, 0, 0, 1}},
        {"text bold and fractional size change nothing; rgba half black",
         {{"bold", "0"}, {"fontSizePx", 13.5}, {"foreColor", "rgba(0,0,0,0.5)"}},
         true,
         std::nullopt,
         "13",
         {0, 0, 0, 0.5}},
        {"bold off, size 20 unknown, keyword colour",
         {{"bold", 0}, {"fontSizePx", 20}, {"foreColor", "red"}, {"fontName", shouted}},
         false,
         family->titles().back(),
         "13",
         black},
        {"no colour is black", {{"bold", 2}}, true, family->titles().back(), "13", black},
        {"a list of two numbers is black",
         {{"foreColor", "rgb(1,2)"}},
         true,
         family->titles().back(),
         "13",
         black},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        toolbar->update_selection(test.report);
        EXPECT_EQ(bold->get_active(), test.bold);
        // The selection is an index into the titles. Comparing the title keeps the expectation
        // independent of the fonts installed.
        EXPECT_EQ(family->selected() ? std::optional(family->titles()[*family->selected()])
                                     : std::nullopt,
                  test.family);
        EXPECT_EQ(
            size->selected() ? std::optional(size->titles()[*size->selected()]) : std::nullopt,
            test.size);
        EXPECT_EQ(well->toolbar_color.color, test.color);
    }
}

TEST_F(ToolbarGuiTest, ControlsSendTheirCommands) {
    toolbar->set_up(std::make_shared<Mail>());
    std::vector<std::vector<std::string>> chooser_answers = {{"/a/one.pdf", "/b/two", "/c/3.txt"}};
    // Both choosers are replaced by functions that answer at once, so no dialog opens.
    toolbar->run_attachment_chooser = [&](auto done) { done(chooser_answers.front()); };
    toolbar->run_image_chooser = [&](auto done) { done(std::string("/p/pic.png")); };

    // Goes through the widget's own signal, so the link from a click to the command is covered
    // too.
    g_signal_emit_by_name(toolbar->button_for_command(c::bold)->widget().gobj(), "clicked");
    auto size = std::dynamic_pointer_cast<VKOComposerEditorToolbarPopUpButton>(
        toolbar->button_for_command(c::font_size));
    // popup_chosen takes a position in the list, so the title is looked up first.
    const auto at = std::find(size->titles().begin(), size->titles().end(), "24");
    size->popup_chosen(static_cast<std::size_t>(at - size->titles().begin()));
    std::dynamic_pointer_cast<VKOToolbarColorWell>(toolbar->button_for_command(c::fore_color))
        ->color_chosen(0);
    toolbar->button_did_command(c::attach_file, std::nullopt);
    toolbar->button_did_command(c::insert_image, std::nullopt);
    // Five actions give six commands, because inserting an image sends backup_range ahead of the
    // image itself.
    ASSERT_TRUE(kova_test::run_until([&] { return recorder->sent.size() == 6; }))
        << recorder->sent.size();
    // The size goes out as a number, the colour as rgba text with two decimals of alpha, and all
    // chosen files in a single attach_file command.
    const std::vector<Sent> expected = {
        {c::bold, nlohmann::json::object()},
        {c::style_with_css, {{"size", 24}}},
        {c::style_with_css, {{"color", "rgba(0,0,0,1.00)"}}},
        {c::attach_file, {{"attach_file", chooser_answers.front()}}},
        {c::backup_range, nlohmann::json::object()},
        {c::insert_image, {{"insert_image", "/p/pic.png"}}},
    };
    EXPECT_EQ(recorder->sent, expected);

    // A disabled well shows its colour at half strength and ignores clicks.
    auto well =
        std::dynamic_pointer_cast<VKOToolbarColorWell>(toolbar->button_for_command(c::fore_color));
    toolbar->set_enabled(false);
    EXPECT_EQ(well->swatch_alpha(), 0.5);
    EXPECT_FALSE(well->open_colors_menu());
    EXPECT_FALSE(toolbar->button_for_command(c::bold)->widget().get_sensitive());
}

TEST_F(ToolbarGuiTest, ThePaneCarriesOutFileCommandsAndRelaysFocus) {
    struct Files : VKOComposerEditorViewControllerProtocol {
        std::vector<fs::path> attached, inlined;
        // Returning nullopt tells the pane that there is no inlined file to go on with. The call
        // is still recorded.
        std::optional<fs::path> add_inline_image(const fs::path& file) override {
            inlined.push_back(file);
            return std::nullopt;
        }
        void add_attachment(const fs::path& file) override { attached.push_back(file); }
    };
    auto files = std::make_shared<Files>();
    auto pane = std::make_shared<VKOComposerEditorViewController>();
    pane->composer_editor_delegatex = files;
    pane->toolbar_did_command(c::attach_file, {{"attach_file", {"/x/3.pdf", "/x/1.txt", "/x/2"}}},
                              nullptr);
    // Text in place of a list adds no attachment, so the count below stays at three, in the order
    // given.
    pane->toolbar_did_command(c::attach_file, {{"attach_file", "/not/a/list"}}, nullptr);
    pane->toolbar_did_command(c::insert_image, {{"insert_image", "/x/pic.png"}}, nullptr);
    EXPECT_EQ(files->attached, (std::vector<fs::path>{"/x/3.pdf", "/x/1.txt", "/x/2"}));
    EXPECT_EQ(files->inlined, std::vector<fs::path>{"/x/pic.png"});

    pane->toolbar_controller()->set_up(std::make_shared<Mail>());
    auto bold = pane->toolbar_controller()->button_for_command(c::bold);
    // The focus the body lost is told once the window has moved it.
    for (const bool focused : {true, false}) {
        pane->editor_focus_changed(focused);
        EXPECT_TRUE(kova_test::run_until([&] { return bold->widget().get_sensitive() == focused; },
                                         std::chrono::seconds(2)));
    }
}

TEST_F(ToolbarGuiTest, TheLinkSheetOpensWithTheLinkAtTheCaretAndAnswersAfterItCloses) {
    Gtk::Window window;
    window.set_default_size(500, 300);
    toolbar->set_up(std::make_shared<Mail>());
    window.set_child(toolbar->view());
    window.present();
    std::shared_ptr<VKOComposerEditorToolbarLinkViewController> shown;
    // The sheet is built here so that the test keeps a handle on it. With the toolbar as its
    // delegate, the answer goes back through the toolbar and on to the recorder.
    toolbar->present_link_sheet = [&](std::optional<std::string> href) {
        shown = std::make_shared<VKOComposerEditorToolbarLinkViewController>();
        shown->composer_toolbar_link_delegatex = toolbar;
        shown->anchor_href = std::move(href);
        shown->present_over(&window);
    };
    kova_test::display_input input(window);
    ASSERT_TRUE(input.ready()) << "no X11 display";

    struct Case {
        std::string name;
        nlohmann::json selection;
        std::string prefilled;
        KeySym key;
        // The commands expected after the leading backup_range.
        std::vector<Sent> after;
    };
    // An anchorHref that isn't text, here the number 7, leaves the field blank.
    const std::vector<Case> cases = {
        {"Return sends the edited link",
         {{"anchorHref", "https://a.example/x"}},
         "https://a.example/x",
         XK_Return,
         {{c::insert_link, {{"link", "https://a.example/xy"}}}}},
        {"Escape sends nothing", {{"anchorHref", 7}}, "", XK_Escape, {}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Both are cleared so that the counts start from zero and the wait below can't be
        // satisfied by the previous sheet.
        recorder->sent.clear();
        shown.reset();
        // The report has to come before the command, because the sheet is filled from the link
        // last reported.
        toolbar->update_selection(test.selection);
        toolbar->button_did_command(c::insert_link, std::nullopt);
        ASSERT_TRUE(kova_test::run_until([&] { return shown != nullptr; }));
        EXPECT_EQ(recorder->sent, (std::vector<Sent>{{c::backup_range, nlohmann::json::object()}}));
        EXPECT_EQ(std::string(shown->link_field().get_text()), test.prefilled);
        kova_test::display_input sheet(shown->window());
        ASSERT_TRUE(sheet.focus());
        // The field's text part holds the focus.
        ASSERT_TRUE(kova_test::run_until([&] {
            auto* focus = shown->window().get_focus();
            return focus && focus->is_ancestor(shown->link_field());
        }));
        // Moves the caret to the end and drops any selection, so "y" is appended to the link and
        // doesn't replace it.
        sheet.key(XK_End);
        sheet.type(test.key == XK_Return ? "y" : "zzz");
        sheet.key(test.key);
        // Taken right after the key press, before the wait for the window to close, so the time
        // measured below includes the closing.
        const auto closed_at = std::chrono::steady_clock::now();
        ASSERT_TRUE(kova_test::run_until([&] { return !shown->window().get_visible(); }));
        // The sheet has closed by now, but the link must still be held back, so backup_range is
        // the only command.
        pause(250);
        EXPECT_EQ(recorder->sent.size(), 1u);
        // For Return this waits for the second command. For Escape the count is already 1 and it
        // ends at once, which is why the extra pause below gives a stray command time to show up.
        kova_test::run_until([&] { return recorder->sent.size() == 1 + test.after.size(); },
                             std::chrono::seconds(2));
        if (!test.after.empty()) {
            EXPECT_GE(std::chrono::steady_clock::now() - closed_at,
                      VKOComposerEditorToolbarLinkViewController::confirm_delay);
        } else {
            pause(500);
        }
        std::vector<Sent> tail(recorder->sent.begin() + 1, recorder->sent.end());
        EXPECT_EQ(tail, test.after);
    }
    window.set_child(*Gtk::make_managed<Gtk::Label>());
}

}  // namespace
