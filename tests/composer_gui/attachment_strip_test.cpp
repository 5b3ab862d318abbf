/*
 * Drives the composer's attachment strip in a real GTK window and compares its lists, the message,
 * the drawn tiles and the files on disk. Adding a file shows a tile at once and queues a copy into
 * the composer folder; when_added calls back once the queued adds have ended. copy_gate holds
 * those copies so a test can look at the state in between, recording_workspace stands in for the
 * desktop, and display_input sends real keys and clicks. Effects that come later are awaited with
 * run_until.
 */
#include <gtest/gtest.h>
#include <gtkmm.h>
#include <gtkmm/init.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>

#include "composer/attachments/attachment_strip.h"
#include "mainwindow/detail/quick_look_controller.h"
#include "platform/foundation/file_system.h"
#include "platform/system/workspace.h"
#include "platform/ui/layer_widget.h"
#include "tests/composer/composer_fixture.h"
#include "tests/preferences_gui/visible_alerts.h"
#include "tests/support/atspi_tree.h"
#include "tests/support/display_input.h"

namespace kova_test {
namespace {

namespace fs = std::filesystem;

// Counts how often the message reports a change, so a test can tell an add that marks the message
// from one that does not.
struct strip_listener : VKOComposerProxyBaseProtocol {
    int told = 0;
    void composer_modified() override { ++told; }
};

// Keeps the heights in the order the strip reports them; the last entry is the current one.
struct height_delegate : VKOComposerAttachmentViewControllerProtocol {
    std::vector<double> heights;
    void set_attachments_height(double h) override { heights.push_back(h); }
};

// The desktop as the tile commands see it: what was opened and revealed.
struct recording_workspace : platform::workspace {
    std::vector<std::string> opened;
    std::vector<fs::path> revealed;
    // Answers true without starting a program, so the strip sees a successful open and the test
    // reads the address from the list.
    bool open_uri(const std::string& uri, bool) override {
        opened.push_back(uri);
        return true;
    }
    // Paths pile up across calls, so a test either clears the list before a command or looks at
    // its last entry.
    void reveal(const std::vector<fs::path>& paths) override {
        revealed.insert(revealed.end(), paths.begin(), paths.end());
    }
    void copy_text(const std::string&) override {}
};

// Holds the strip's copies on their queue until opened, and keeps the names
// of the items whose copy was made.
struct copy_gate {
    // Guards both open and made, which are touched by the thread that copies and by the test's own
    // thread.
    std::mutex lock;
    std::condition_variable opened;
    bool open = false;
    std::vector<std::string> made;
    void add_made(const std::string& name) {
        std::lock_guard hold(lock);
        made.push_back(name);
    }
    // Hands out a copy made under the lock, so the caller can compare it while the copying thread
    // may still be adding names.
    std::vector<std::string> made_copies() {
        std::lock_guard hold(lock);
        return made;
    }
    // The wait tests the flag under the lock, so a copy that arrives after release() passes
    // straight through and a notify sent before the wait is not missed.
    void pass() {
        std::unique_lock hold(lock);
        opened.wait(hold, [this] { return open; });
    }
    // One release lets the waiting copy and the later ones through, as nothing sets the flag back.
    // The inner block gives up the lock before the notify, so a woken thread can take it at once.
    void release() {
        {
            std::lock_guard hold(lock);
            open = true;
        }
        opened.notify_all();
    }
};

// A tile as the strip draws it: the name under it, and whether it is marked
// as being added (a running spinner in place of its picture).
struct shown_tile {
    std::string name;
    bool adding = false;
    bool operator==(const shown_tile&) const = default;
};

// Googletest prints values through this operator, so a failed comparison reads "two.txt (adding)"
// instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const shown_tile& tile) {
    return out << tile.name << (tile.adding ? " (adding)" : "");
}

// An output stream does not create folders, so the parents are made first. A file already there is
// overwritten.
void put(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

// Builds a fresh strip, message and window for each test. The strip works on the message's
// composer folder, while the files to add come from user and the commands' copies go to downloads,
// so a check on one folder cannot be met by a file in another.
class StripTest : public ComposerTest {
  protected:
    static void SetUpTestSuite() {
        // Set before the toolkit starts, so drawing is done in software and does not depend on the
        // machine's graphics hardware.
        setenv("GSK_RENDERER", "cairo", 1);
        gtk_init();
        // gtk_init starts only the C library. The tests make gtkmm widgets without a
        // Gtk::Application, so gtkmm's own type and wrapper tables have to be set up by hand.
        Gtk::init_gtkmm_internals();
        // As the program's start does.
        platform::quiet_toolkit_decorations();
    }
    void SetUp() override {
        ComposerTest::SetUp();
        // The counter gives each test its own folder, strip_1, strip_2 and so on, so files left by
        // one test do not change the names another one gets.
        root = fresh_folder("strip_" + std::to_string(++n));
        VKOConfig::shared().app_system_temp_path = root / "tmp";
        fs::create_directories(root / "tmp");
        message = std::make_shared<VKOComposerProxyMessage>();
        // Copies are made into this folder. Without it both add calls refuse the file, so it has
        // to be set before a test adds anything.
        message->composer_folder = root / "RenderComposer" / "Z";
        fs::create_directories(*message->composer_folder);
        listener = std::make_shared<strip_listener>();
        listening = message->add_listener(listener);
        delegate = std::make_shared<height_delegate>();
        strip = std::make_shared<VKOComposerAttachmentViewController>();
        strip->composer_message = message;
        strip->composer_attachment_delegatex = delegate;
        user = root / "user";
        downloads = root / "Downloads";
        fs::create_directories(downloads);
        // Looks at the disk when called, so a test that removes the folder changes the answer for
        // the next command. A plain file at that path also counts as existing, which is how a
        // Downloads that takes no copy is set up.
        strip->desktop.downloads_folder = [this]() -> std::optional<fs::path> {
            if (fs::exists(downloads)) return downloads;
            return std::nullopt;
        };
        desk = std::make_shared<recording_workspace>();
        // The current workspace is shared by the whole process. The old one is kept so TearDown
        // can put it back for the tests that follow.
        saved = platform::workspace::current();
        platform::workspace::set_current(desk);
        window = std::make_unique<Gtk::Window>();
        window->set_default_size(700, 200);
        window->set_child(strip->view());
        window->present();
        for (const char* name : {"one.txt", "two.txt", "three.txt"}) put(user / name, name);
    }
    void TearDown() override {
        // A test that stops early at an ASSERT may leave a copy waiting in pass(). The gate is
        // opened before anything is torn down, so the copying thread can finish.
        if (gate) gate->release();
        platform::workspace::set_current(saved);
        // The input helper was built on this window, so it is dropped before the window is
        // destroyed.
        hands_.reset();
        window->destroy();
        // Runs what the destroy left in the main loop while the window and strip objects still
        // exist; only then are they released.
        settle();
        window.reset();
        strip.reset();
        ComposerTest::TearDown();
    }
    // Runs the main loop for at least the given time. Tests use it to let drawing catch up, and to
    // show that something does not happen, for which there is no condition to wait on.
    void settle(int ms = 100) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        run_until([&] { return std::chrono::steady_clock::now() > until; });
        // A loaded machine may reach the deadline before the queued work ran.
        for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i) {
            g_main_context_iteration(nullptr, false);
        }
    }
    // Adds the files and returns once their copies have ended, well or badly: a missing file is
    // accepted here and fails only when it is copied. An ASSERT in this helper ends the helper,
    // not the test that called it.
    void add_and_wait(const std::vector<fs::path>& files) {
        ASSERT_TRUE(strip->add_external_attachments(files));
        bool done = false;
        strip->when_added([&] { done = true; });
        ASSERT_TRUE(run_until([&] { return done; }));
        settle();
    }
    std::vector<std::string> names(const std::vector<VKOComposerAttachment>& list) {
        std::vector<std::string> out;
        for (const auto& a : list) out.push_back(a.name);
        return out;
    }
    // Every copy from now on waits at the gate before it is made.
    void hold_copies() {
        gate = std::make_shared<copy_gate>();
        // The capture takes the present make_copy before the assignment replaces it, so the new
        // function calls the real one and not itself. The gate is held by a shared pointer of its
        // own, so it lives as long as a queued copy may need it.
        strip->make_copy = [gate = gate, make = strip->make_copy](const fs::path& item,
                                                                  const fs::path& folder,
                                                                  const std::atomic<bool>& stop) {
            gate->pass();
            // The stop flag is handed on unchanged, so an item removed while it waited at the gate
            // reaches the real copy with its cancellation. A name is recorded only if a copy came
            // back, so failed and stopped items leave no entry.
            auto copy = make(item, folder, stop);
            if (copy) gate->add_made(item.filename().string());
            return copy;
        };
    }
    // Reads the row from the widgets rather than from the strip's lists, so it shows what the user
    // sees. The walk hands down the tile it is in, which tells a label or spinner the entry it
    // belongs to.
    std::vector<shown_tile> tiles() {
        std::vector<shown_tile> out;
        std::function<void(Gtk::Widget&, shown_tile*)> walk = [&](Gtk::Widget& w,
                                                                  shown_tile* tile) {
            // A tile's menu is a popover inside the tile, and its labels would otherwise replace
            // the file's name.
            if (dynamic_cast<Gtk::Popover*>(&w) || !w.get_visible()) return;
            if (w.has_css_class("kova-attachment-tile")) {
                out.emplace_back();
                // This pointer is good only until the next entry is added. It holds because a
                // tile's whole subtree is read before the next tile is reached, as long as no tile
                // contains another.
                tile = &out.back();
            }
            if (auto* label = dynamic_cast<Gtk::Label*>(&w); label && tile) {
                tile->name = label->get_text();
            }
            if (auto* spinner = dynamic_cast<Gtk::Spinner*>(&w); spinner && tile) {
                tile->adding = spinner->get_spinning();
            }
            for (auto* c = w.get_first_child(); c; c = c->get_next_sibling()) walk(*c, tile);
        };
        walk(strip->view(), nullptr);
        return out;
    }
    // The tiles' widgets, in row order.
    std::vector<Gtk::Widget*> tile_widgets() {
        std::vector<Gtk::Widget*> shown;
        std::function<void(Gtk::Widget&)> find = [&](Gtk::Widget& w) {
            // The search does not go into a tile it has found, so positions in the result are row
            // positions and match the indexes that set_selection and selection() use.
            if (w.has_css_class("kova-attachment-tile") && w.get_visible()) {
                shown.push_back(&w);
                return;
            }
            for (auto* c = w.get_first_child(); c; c = c->get_next_sibling()) find(*c);
        };
        find(strip->view());
        return shown;
    }
    // The commands a tile's menu lets the user choose, in menu order.
    std::vector<std::string> offered(std::size_t tile) {
        const auto shown = tile_widgets();
        std::vector<std::string> out;
        std::function<void(Gtk::Widget&)> walk = [&](Gtk::Widget& w) {
            // Only buttons that can be pressed count, which is how a test sees that a tile still
            // being added offers fewer commands. The menu need not be open for this.
            if (auto* button = dynamic_cast<Gtk::Button*>(&w); button && button->get_sensitive()) {
                out.push_back(button->get_label());
            }
            for (auto* c = w.get_first_child(); c; c = c->get_next_sibling()) walk(*c);
        };
        // A position past the end gives an empty list, so a missing tile shows up as a failed
        // comparison.
        if (tile >= shown.size()) return out;
        for (auto* c = shown[tile]->get_first_child(); c; c = c->get_next_sibling()) {
            if (dynamic_cast<Gtk::Popover*>(c)) walk(*c);
        }
        return out;
    }
    // Waits for the row to reach the expected state. When it gives up, callers print tiles() to
    // show what the row held instead.
    bool tiles_are(const std::vector<shown_tile>& expected) {
        return run_until([&] { return tiles() == expected; });
    }
    // Made on first use, so tests that press no keys never take the focus. The check is an EXPECT
    // because an ASSERT can only be used in a function that returns nothing.
    display_input& hands() {
        if (!hands_) {
            hands_ = std::make_unique<display_input>(*window);
            EXPECT_TRUE(hands_->focus());
        }
        return *hands_;
    }

    static inline int n = 0;
    fs::path root, downloads, user;
    std::shared_ptr<VKOComposerProxyMessage> message;
    std::shared_ptr<strip_listener> listener;
    platform::entity::subscription listening;
    std::shared_ptr<height_delegate> delegate;
    std::shared_ptr<VKOComposerAttachmentViewController> strip;
    std::shared_ptr<recording_workspace> desk;
    std::shared_ptr<platform::workspace> saved;
    std::unique_ptr<Gtk::Window> window;
    std::unique_ptr<display_input> hands_;
    // Null until hold_copies() runs, which is why TearDown tests it first.
    std::shared_ptr<copy_gate> gate;
};

TEST_F(StripTest, FilesArriveInOrderAndTheListsStayInStep) {
    strip->reload_attachments();
    EXPECT_EQ(strip->attachments_height(), 30);
    // The same file is given twice. Both copies go into one folder, so the second gets a number
    // before its extension: one.txt, then one_1.txt.
    add_and_wait({user / "one.txt", user / "two.txt", user / "one.txt"});
    EXPECT_EQ(names(strip->my_external_attachments),
              (std::vector<std::string>{"one.txt", "two.txt", "one_1.txt"}));
    EXPECT_EQ(delegate->heights.back(), 178);
    EXPECT_GE(listener->told, 1);
    // The count is noted after the ordinary adds, so the later comparison sees only what the
    // inline image causes.
    int told = listener->told;
    auto inline_url = strip->add_internal_attachment(user / "three.txt");
    ASSERT_TRUE(inline_url);
    settle();
    EXPECT_EQ(listener->told, told) << "an inline image does not mark the message";
    // The inline image joins the message's list, after the files, but not the strip's external
    // list. It has no tile, so the height stays at 178.
    EXPECT_EQ(names(message->attachments),
              (std::vector<std::string>{"one.txt", "two.txt", "one_1.txt", "three.txt"}));
    EXPECT_EQ(strip->my_internal_attachments.size(), 1u);
    EXPECT_EQ(message->attachments.back().content_id.size(), 36u);
    EXPECT_EQ(strip->attachments_height(), 178);
}

// Space on a tile shows the composer's copy of the file in the main window's
// preview, the selected tile's when there are several.
// The name under a tile is shown whole, or ellipsised, inside the strip's
// height as the composer gives it: never cut to a few rows of pixels.
TEST_F(StripTest, EachTileShowsItsWholeNameInsideTheStrip) {
    // As the composer stacks it: under the editor, which takes what is left.
    window->unset_child();
    auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL);
    auto* page = Gtk::make_managed<Gtk::Box>();
    page->set_vexpand(true);
    column->append(*page);
    auto& view = strip->view();
    // The strip asks for its open height and does not expand, while the page above takes the spare
    // room. The labels are therefore measured at the height they have in the composer, not in a
    // window that gives them more.
    view.set_size_request(-1, static_cast<int>(VKOComposerAttachmentViewController::open_height));
    view.set_vexpand(false);
    column->append(view);
    window->set_child(*column);
    window->set_default_size(700, 500);
    put(user / "a rather long name for the quarterly figures of the year.pdf", "x");
    // One name fits on a tile and the other is far too long, so both the whole and the ellipsised
    // case are checked.
    add_and_wait(
        {user / "one.txt", user / "a rather long name for the quarterly figures of the year.pdf"});
    ASSERT_TRUE(run_until([&] { return view.get_height() > 0; }));
    settle(200);
    std::vector<Gtk::Label*> labels;
    std::function<void(Gtk::Widget&)> walk = [&](Gtk::Widget& w) {
        if (dynamic_cast<Gtk::Popover*>(&w)) return;  // the tile's menu
        if (auto* label = dynamic_cast<Gtk::Label*>(&w); label && !label->get_text().empty())
            labels.push_back(label);
        for (auto* c = w.get_first_child(); c; c = c->get_next_sibling()) walk(*c);
    };
    walk(view);
    // With the menus left out of the walk, each tile has exactly one label with text.
    ASSERT_EQ(labels.size(), 2u);
    for (auto* label : labels) {
        SCOPED_TRACE(label->get_text());
        int line = 0, unused = 0, b1 = 0, b2 = 0;
        // The minimum height is what the label needs for its text. Being given less would cut off
        // rows of pixels even if the label lies inside the strip.
        label->measure(Gtk::Orientation::VERTICAL, -1, line, unused, b1, b2);
        EXPECT_GE(label->get_height(), line);
        graphene_rect_t bounds{};
        // The bounds are in the strip's own coordinates, so 0 is its top edge and its height is
        // the bottom one.
        ASSERT_TRUE(gtk_widget_compute_bounds(label->Gtk::Widget::gobj(), view.Gtk::Widget::gobj(),
                                              &bounds));
        EXPECT_GE(bounds.origin.y, 0);
        EXPECT_LE(bounds.origin.y + bounds.size.height, view.get_height());
        // Whole, or cut with an ellipsis, never cut at the edge.
        int shown = 0;
        label->get_layout()->get_pixel_size(shown, unused);
        EXPECT_TRUE(label->get_layout()->is_ellipsized() || shown <= label->get_width());
    }
}

TEST_F(StripTest, SpacePreviewsTheSelectedTileInTheMainWindowsPreview) {
    add_and_wait({user / "one.txt", user / "two.txt"});
    strip->set_selection({1});
    // Calls the command directly, without a key press. The address checked below must be the copy
    // in the composer folder, not the file in user that it was made from.
    strip->quick_look_selection();
    auto& preview = VKOQuickLookController::shared();
    ASSERT_TRUE(preview.window());
    EXPECT_TRUE(preview.window()->get_visible());
    EXPECT_EQ(preview.shown_name(), "two.txt");
    EXPECT_EQ(preview.url, *message->composer_folder / "two.txt");
    // The preview is shared by the whole process, so it is hidden again for the tests that come
    // after.
    preview.window()->set_visible(false);
}

// Space, the arrows and Delete as the user presses them: a click selects a
// tile, Space previews it, Left and Right in the preview walk the row with
// the preview following, and Delete back in the composer removes the tile
// the preview last showed.
TEST_F(StripTest, SpacePreviewsArrowsWalkThePreviewAndDeleteRemovesWithRealKeys) {
    add_and_wait({user / "one.txt", user / "two.txt", user / "three.txt"});
    std::vector<Gtk::Widget*> shown;
    // A click needs a place on the screen, so it is not enough that the three tiles exist: each
    // has to be mapped as well.
    ASSERT_TRUE(run_until([&] {
        shown = tile_widgets();
        return shown.size() == 3 &&
               std::all_of(shown.begin(), shown.end(), [](auto* t) { return t->get_mapped(); });
    }));
    auto& preview = VKOQuickLookController::shared();
    // An earlier test may have left the shared preview open. Hidden here, it can only become
    // visible again through the Space pressed below.
    if (preview.window()) preview.window()->set_visible(false);
    hands().click_middle(*shown[1]);
    ASSERT_TRUE(run_until([&] { return strip->selection() == std::vector<std::size_t>{1}; }));
    hands().key(XK_space);
    ASSERT_TRUE(run_until([&] { return preview.window() && preview.window()->get_visible(); }))
        << "Space on a selected tile previews it";
    EXPECT_EQ(preview.shown_name(), "two.txt");
    EXPECT_EQ(strip->selection(), std::vector<std::size_t>{1}) << "Space keeps the selection";

    // Keys go to the window that has the focus, so the preview needs an input helper of its own.
    display_input in_preview(*preview.window());
    ASSERT_TRUE(in_preview.focus());
    struct step {
        KeySym key;
        std::size_t selected;
        std::string previewed;
    };
    // The walk starts at tile 1 of 0 to 2. Right goes to 2 and a second Right stays there; Left
    // goes to 1, then 0, and a third Left stays at 0. The row therefore stops at both ends instead
    // of wrapping round.
    for (const auto& [key, selected, previewed] :
         {step{XK_Right, 2, "three.txt"}, step{XK_Right, 2, "three.txt"},
          step{XK_Left, 1, "two.txt"}, step{XK_Left, 0, "one.txt"}, step{XK_Left, 0, "one.txt"}}) {
        in_preview.key(key);
        EXPECT_TRUE(run_until([&, selected = selected, previewed = previewed] {
            return strip->selection() == std::vector<std::size_t>{selected} &&
                   preview.shown_name() == previewed;
        })) << previewed;
    }
    in_preview.key(XK_Escape);
    ASSERT_TRUE(run_until([&] { return !preview.window()->get_visible(); }));
    // The focus has to return to the composer's window before Delete is pressed. The walk ended on
    // tile 0, so one.txt is the file that goes.
    ASSERT_TRUE(hands().focus());
    hands().key(XK_Delete);
    EXPECT_TRUE(run_until([&] { return strip->my_external_attachments.size() == 2; }))
        << "Delete removes the selected tile";
    EXPECT_EQ(names(strip->my_external_attachments),
              (std::vector<std::string>{"two.txt", "three.txt"}));
}

TEST_F(StripTest, NothingIsAddedWithoutAComposerFolderOrAFile) {
    message->composer_folder.reset();
    EXPECT_FALSE(strip->add_external_attachment(user / "one.txt"));
    EXPECT_FALSE(strip->add_internal_attachment(user / "one.txt"));
    message->composer_folder = root / "RenderComposer" / "Z";
    // With the folder back, the add is accepted even though the file does not exist. The failure
    // comes with the copy and must leave nothing in either list.
    add_and_wait({user / "gone.txt"});
    EXPECT_TRUE(strip->my_external_attachments.empty());
    EXPECT_TRUE(message->attachments.empty());
}

TEST_F(StripTest, DeleteRemovesTheSelectedTilesAndTheirFiles) {
    add_and_wait({user / "one.txt", user / "two.txt", user / "three.txt"});
    // The folder already holds a one.txt from the strip, so the inline copy is named one_1.txt. It
    // has no tile and must outlive the deletion.
    strip->add_internal_attachment(user / "one.txt");
    // Taken before the deletion, because the entries that carry the files' addresses leave the
    // strip's list together with the tiles.
    auto files = strip->my_external_attachments;
    // Both indexes refer to the row as it stands now. If removing tile 0 shifted the row before
    // tile 2 was looked up, index 2 would lie past the end and three.txt would stay.
    strip->set_selection({0, 2});
    strip->view().get_first_child()->grab_focus();
    hands().key(XK_Delete);
    ASSERT_TRUE(run_until([&] { return strip->my_external_attachments.size() == 1; }));
    EXPECT_EQ(names(strip->my_external_attachments), std::vector<std::string>{"two.txt"});
    EXPECT_FALSE(fs::exists(*platform::path_of_file_url(files[0].local_url)));
    EXPECT_TRUE(fs::exists(*platform::path_of_file_url(files[1].local_url)));
    EXPECT_FALSE(fs::exists(*platform::path_of_file_url(files[2].local_url)));
    EXPECT_EQ(names(message->attachments), (std::vector<std::string>{"two.txt", "one_1.txt"}));
}

TEST_F(StripTest, CopyThenPasteAddsANewFile) {
    add_and_wait({user / "one.txt"});
    strip->set_selection({0});
    strip->copy_attachments();
    strip->paste_from_clipboard();
    // GTK reads the clipboard asynchronously, so the pasted file may not be queued when the paste
    // call returns. Asking when_added first could end with nothing added yet; the list's size is
    // awaited instead.
    ASSERT_TRUE(run_until([&] { return strip->my_external_attachments.size() == 2; }));
    bool done = false;
    strip->when_added([&] { done = true; });
    ASSERT_TRUE(run_until([&] { return done; }));
    EXPECT_EQ(names(strip->my_external_attachments),
              (std::vector<std::string>{"one.txt", "one_1.txt"}));
}

TEST_F(StripTest, DropsAddEachFileButNotTheStripsOwnTiles) {
    ASSERT_TRUE(strip->drop_files({user / "one.txt", user / "two.txt"}, false));
    bool done = false;
    strip->when_added([&] { done = true; });
    ASSERT_TRUE(run_until([&] { return done; }));
    EXPECT_EQ(names(strip->my_external_attachments),
              (std::vector<std::string>{"one.txt", "two.txt"}));
    auto own = *platform::path_of_file_url(strip->my_external_attachments[0].local_url);
    // The flag says that the drag began in the strip itself. Such a drop is refused, or moving a
    // tile within the row would add its file a second time.
    EXPECT_FALSE(strip->drop_files({own}, true));
    EXPECT_FALSE(strip->drop_files({}, false));
    // Gives a copy queued by mistake time to arrive, so the size check below means something.
    settle();
    EXPECT_EQ(strip->my_external_attachments.size(), 2u);
}

// A file whose copy fails shows no tile and is named once, to the first
// send or save that asks.
TEST_F(StripTest, AFileThatCouldNotBeAddedIsNamedOnce) {
    // The missing file is in the middle, which shows that a failed copy does not hold up the one
    // queued after it.
    add_and_wait({user / "one.txt", user / "gone.txt", user / "two.txt"});
    EXPECT_EQ(names(strip->my_external_attachments),
              (std::vector<std::string>{"one.txt", "two.txt"}));
    // Taking the names also clears them, so the second call finds none.
    EXPECT_EQ(strip->take_failed_copies(), std::vector<std::string>{"gone.txt"});
    EXPECT_TRUE(strip->take_failed_copies().empty());
}

// While its copy or archive is made, a file or folder shows a tile with its
// name in the place it will take, marked as being added, that no command
// treats as a file yet; it becomes the file's tile when the copy ends, or
// goes when the copy fails (the file then named once, as before).
TEST_F(StripTest, AFileBeingAddedShowsItsTileUntilItsCopyEnds) {
    add_and_wait({user / "one.txt"});
    put(user / "album" / "a.txt", "a");
    // Held only after one.txt has been added, so the row has one finished tile beside the ones
    // that wait.
    hold_copies();
    ASSERT_TRUE(
        strip->add_external_attachments({user / "two.txt", user / "album", user / "gone.txt"}));
    // The folder goes by album.zip, the name of the archive it will become. The missing file has a
    // tile too, as its failure is not known until its copy is tried.
    EXPECT_TRUE(
        tiles_are({{"one.txt", false}, {"two.txt", true}, {"album.zip", true}, {"gone.txt", true}}))
        << ::testing::PrintToString(tiles());
    EXPECT_EQ(names(strip->my_external_attachments), std::vector<std::string>{"one.txt"});
    EXPECT_EQ(strip->attachments_height(), 178);
    // Positions count tiles, not finished files: four tiles are shown while the list holds one
    // entry. Tiles 1 and 2 have no file behind them yet, so asking for their attachments gives
    // none.
    strip->set_selection({1, 2});
    EXPECT_TRUE(strip->attachments_at(strip->selection()).empty());
    const std::vector<std::string> every{"Open", "Show in Folder", "Export", "Remove"};
    // A finished tile offers all four commands and a waiting one only Remove. After the release
    // the same position is asked again and has the full menu.
    EXPECT_EQ(offered(0), every);
    EXPECT_EQ(offered(1), std::vector<std::string>{"Remove"});
    bool done = false;
    strip->when_added([&] { done = true; });
    gate->release();
    ASSERT_TRUE(run_until([&] { return done; }));
    EXPECT_TRUE(tiles_are({{"one.txt", false}, {"two.txt", false}, {"album.zip", false}}))
        << ::testing::PrintToString(tiles());
    EXPECT_EQ(names(strip->my_external_attachments),
              (std::vector<std::string>{"one.txt", "two.txt", "album.zip"}));
    EXPECT_EQ(offered(1), every);
    EXPECT_EQ(strip->take_failed_copies(), std::vector<std::string>{"gone.txt"});
}

// A screen reader reads the strip as a list of its tiles, each by the name
// under it and, while it is being added, saying so; nothing in it by a type
// name.
TEST_F(StripTest, AScreenReaderReadsEachTileByItsName) {
    add_and_wait({user / "one.txt"});
    hold_copies();
    ASSERT_TRUE(strip->add_external_attachments({user / "two.txt"}));
    ASSERT_TRUE(tiles_are({{"one.txt", false}, {"two.txt", true}}))
        << ::testing::PrintToString(tiles());
    std::optional<atspi_node> shown;
    std::vector<std::string> read;
    // The tree is read anew on each turn, so both results are cleared first. Otherwise names from
    // an earlier, incomplete reading would be counted again.
    run_until([&] {
        shown.reset();
        read.clear();
        auto tree = read_own_accessibility_tree();
        if (!tree) return false;
        std::function<void(const atspi_node&)> find = [&](const atspi_node& n) {
            for (const auto& c : n.children) {
                // The name alone is not enough: the node must also have a list below it. The
                // search goes on inside a match, so a deeper one replaces it.
                if (c.name == "Attachments" && !c.find_all("list").empty()) shown = c;
                find(c);
            }
        };
        find(*tree);
        if (!shown) return false;
        for (const auto* list : shown->find_all("list"))
            for (const auto& item : list->children) read.push_back(item.name);
        return read.size() == 2;
    });
    ASSERT_TRUE(shown) << "no strip read";
    EXPECT_EQ(read, (std::vector<std::string>{"one.txt", "two.txt, Adding…"})) << shown->text();
    EXPECT_TRUE(misread_nodes(*shown).empty())
        << ::testing::PrintToString(misread_nodes(*shown)) << "\n"
        << shown->text();
}

// Removing a tile that is still being added cancels its add: nothing of it
// reaches the message or stays in the composer folder, and nothing is
// reported as failed.
TEST_F(StripTest, RemovingATileBeingAddedCancelsTheAdd) {
    hold_copies();
    ASSERT_TRUE(
        strip->add_external_attachments({user / "one.txt", user / "two.txt", user / "three.txt"}));
    ASSERT_TRUE(tiles_are({{"one.txt", true}, {"two.txt", true}, {"three.txt", true}}))
        << ::testing::PrintToString(tiles());
    strip->set_selection({0, 2});
    strip->view().get_first_child()->grab_focus();
    hands().key(XK_Delete);
    // The tiles go while the gate is still shut, so removal does not wait for the copy it cancels.
    EXPECT_TRUE(tiles_are({{"two.txt", true}})) << ::testing::PrintToString(tiles());
    bool done = false;
    strip->when_added([&] { done = true; });
    gate->release();
    ASSERT_TRUE(run_until([&] { return done; }));
    EXPECT_TRUE(tiles_are({{"two.txt", false}})) << ::testing::PrintToString(tiles());
    EXPECT_EQ(names(message->attachments), std::vector<std::string>{"two.txt"});
    // one.txt was already waiting at the gate when its tile went, so its copy is still made after
    // the release. The folder's contents show that this late copy is deleted again.
    std::vector<std::string> kept;
    for (const auto& entry : fs::directory_iterator(*message->composer_folder)) {
        kept.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(kept, std::vector<std::string>{"two.txt"});
    EXPECT_EQ(gate->made_copies(), (std::vector<std::string>{"one.txt", "two.txt"}))
        << "a copy not yet started when its tile went is never made";
    EXPECT_TRUE(strip->take_failed_copies().empty());
}

// A folder removed while it is being zipped stops being zipped; the files
// after it are added as usual.
TEST_F(StripTest, RemovingAFolderBeingZippedStopsItsArchive) {
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) put(user / "album" / name, name);
    hold_copies();
    ASSERT_TRUE(strip->add_external_attachments({user / "album", user / "two.txt"}));
    ASSERT_TRUE(tiles_are({{"album.zip", true}, {"two.txt", true}}))
        << ::testing::PrintToString(tiles());
    // The row has no finished file yet, so index 0 can only mean the waiting folder's tile.
    strip->remove_attachments({0});
    bool done = false;
    strip->when_added([&] { done = true; });
    gate->release();
    ASSERT_TRUE(run_until([&] { return done; }));
    // The archive had its turn at the gate first, yet no finished copy is recorded for it, unlike
    // the single file in the test before. The stop flag was already set when the real work began,
    // and zipping gives up on it.
    EXPECT_EQ(gate->made_copies(), std::vector<std::string>{"two.txt"});
    EXPECT_TRUE(tiles_are({{"two.txt", false}})) << ::testing::PrintToString(tiles());
    std::vector<std::string> kept;
    for (const auto& entry : fs::directory_iterator(*message->composer_folder)) {
        kept.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(kept, std::vector<std::string>{"two.txt"});
    EXPECT_TRUE(strip->take_failed_copies().empty());
}

TEST_F(StripTest, TileCommands) {
    add_and_wait({user / "one.txt", user / "two.txt"});
    auto one = strip->my_external_attachments[0];
    using action = vko_composer_attachment_action;
    // Opened twice on purpose: each Open makes a new copy in Downloads, so the second must become
    // one_1.txt and leave the first alone.
    strip->perform_attachment_action(one, action::open_attach);
    strip->perform_attachment_action(one, action::open_attach);
    ASSERT_EQ(desk->opened.size(), 2u);
    EXPECT_EQ(desk->opened[0], platform::file_url(downloads / "one.txt"));
    EXPECT_EQ(desk->opened[1], platform::file_url(downloads / "one_1.txt"));
    struct stat st {};
    ASSERT_EQ(::stat((downloads / "one_1.txt").c_str(), &st), 0);
    // The mask keeps only the permission bits. 0644 lets the owner write and everyone read, with
    // no right to execute, so the copy cannot be started as a program directly.
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // Showing a file reveals the composer's own copy and makes no other. Export does make one, and
    // as the two opens took one.txt and one_1.txt, it becomes one_2.txt.
    strip->perform_attachment_action(one, action::show_in_finder_attach);
    strip->perform_attachment_action(one, action::export_attach);
    EXPECT_EQ(desk->revealed, (std::vector<fs::path>{*platform::path_of_file_url(one.local_url),
                                                     downloads / "one_2.txt"}));

    // A name from a received message stays inside the Downloads folder.
    auto hostile = one;
    // Only the name is changed. The address still leads to a real file, so the export goes through
    // and the check is about where its copy lands.
    hostile.name = "../../escape.txt";
    strip->perform_attachment_action(hostile, action::export_attach);
    EXPECT_EQ(desk->revealed.back().parent_path(), downloads);
    EXPECT_TRUE(fs::exists(desk->revealed.back()));
    EXPECT_FALSE(fs::exists(root / "escape.txt"));

    // Without Downloads only Open and Export have nothing to do, and say so.
    fs::remove_all(downloads);
    desk->opened.clear();
    desk->revealed.clear();
    strip->perform_attachment_action(one, action::open_attach);
    strip->perform_attachment_action(one, action::export_attach);
    EXPECT_TRUE(desk->opened.empty());
    EXPECT_TRUE(desk->revealed.empty());
    EXPECT_EQ(visible_alerts().size(), 2u);
    // The alerts are answered so that they close; a later count of visible alerts would otherwise
    // include them.
    for (auto* alert : visible_alerts()) alert->response(0);
    strip->perform_attachment_action(one, action::show_in_finder_attach);
    EXPECT_EQ(desk->revealed.size(), 1u);
    strip->perform_attachment_action(one, action::remove_attach);
    EXPECT_EQ(names(strip->my_external_attachments), std::vector<std::string>{"two.txt"});
    EXPECT_FALSE(fs::exists(*platform::path_of_file_url(one.local_url)));
    // A command without an attachment does nothing, so two.txt stays in the list.
    strip->perform_attachment_action(std::nullopt, action::remove_attach);
    EXPECT_EQ(strip->my_external_attachments.size(), 1u);
}

// Open and Export copy the file into Downloads first. When no copy can be
// made there (no Downloads folder, or one that takes no file), the user
// chose the command on the tile's menu and is told over the composer what
// could not be done, with the file by name; nothing is opened or shown.
TEST_F(StripTest, OpenAndExportThatCannotCopyTheFileTellTheUser) {
    add_and_wait({user / "one.txt"});
    const struct {
        const char* command;
        // True puts a plain file where the Downloads folder should be, so the copy itself fails.
        // False leaves the path empty, and the strip is told there is no such folder. The two
        // causes must be told to the user in different words.
        bool folder_made;
        const char* title;
        const char* words;
    } cases[] = {
        {"Export", true, "The attachment could not be exported",
         "\u201cone.txt\u201d could not be copied into "},
        {"Open", true, "The attachment could not be opened",
         "\u201cone.txt\u201d could not be copied into "},
        {"Export", false, "The attachment could not be exported", "There is no Downloads folder"},
        {"Open", false, "The attachment could not be opened", "There is no Downloads folder"},
    };
    // Joins the title and the longer text, so one search covers the whole message.
    const auto text_of = [](Gtk::MessageDialog* alert) {
        return alert->property_text().get_value().raw() + "\n" +
               alert->property_secondary_text().get_value().raw();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + (c.folder_made ? ", a file for a folder" : ""));
        fs::remove_all(downloads);
        // A Downloads that is a file takes no copy, whoever runs the test.
        if (c.folder_made) put(downloads, "not a folder");
        ASSERT_TRUE(hands().ready());
        ASSERT_EQ(tile_widgets().size(), 1u);
        // Button 3 is the secondary mouse button, which opens the tile's menu.
        hands().click_middle(*tile_widgets()[0], 3);
        Gtk::Button* chosen = nullptr;
        ASSERT_TRUE(run_until([&] {
            std::function<void(Gtk::Widget&)> walk = [&](Gtk::Widget& w) {
                auto* button = dynamic_cast<Gtk::Button*>(&w);
                // The menu's buttons exist even while it is closed. Asking that the button be
                // drawable makes the test wait until it is on the screen and can be clicked.
                if (button && button->get_label() == c.command && button->is_drawable())
                    chosen = button;
                for (auto* k = w.get_first_child(); k; k = k->get_next_sibling()) walk(*k);
            };
            for (auto* k = tile_widgets()[0]->get_first_child(); k; k = k->get_next_sibling())
                if (dynamic_cast<Gtk::Popover*>(k)) walk(*k);
            return chosen != nullptr;
        })) << "the tile's menu did not open";
        hands().click_middle(*chosen);
        Gtk::MessageDialog* told = nullptr;
        EXPECT_TRUE(run_until([&] {
            // The alert is picked by this case's own reason, so one that gives a different cause
            // does not count.
            for (auto* alert : visible_alerts())
                if (text_of(alert).find(c.words) != std::string::npos) told = alert;
            return told != nullptr;
        })) << "nothing told";
        // The EXPECT above lets the test go on without an alert, so the pointer may still be null
        // here.
        if (told) {
            const auto text = text_of(told);
            EXPECT_NE(text.find(c.title), std::string::npos) << text;
            EXPECT_NE(text.find("Downloads"), std::string::npos) << text;
            EXPECT_EQ(told->get_transient_for(), window.get()) << "not over the composer";
            // Closes the alert, which would otherwise stay over the composer while the next case
            // clicks on the tile.
            told->response(0);
        }
        EXPECT_TRUE(desk->opened.empty());
        EXPECT_TRUE(desk->revealed.empty());
        settle();
    }
}

TEST_F(StripTest, OpenNeverRunsADesktopEntryOrAProgram) {
    put(user / "evil.desktop", "[Desktop Entry]\nType=Application\nExec=touch /tmp/pwned\n");
    put(user / "run.sh", "#!/bin/sh\necho hi\n");
    // Only the absence of an open is checked here; the test below also checks what happens in its
    // place.
    add_and_wait({user / "evil.desktop", user / "run.sh"});
    for (const auto& a : strip->my_external_attachments) {
        strip->perform_attachment_action(a, vko_composer_attachment_action::open_attach);
    }
    EXPECT_TRUE(desk->opened.empty());
}

// Open hands over only what a desktop shows rather than runs; anything it
// could run, install or interpret, by kind or as a subclass of one, is
// shown in its folder instead.
TEST_F(StripTest, OpenHandsOverOnlyTypesThatCannotRunAndShowsTheRestInTheFolder) {
    // Both name and content decide. song.mp3 opens, but tune.mp3 holds a playlist and does not;
    // photo.png opens, but holiday.png holds a page and does not; readme.txt is refused because
    // its text is a script. A new row should say which of the two it tests.
    const struct {
        const char* name;
        // A plain literal ends at its first zero byte when it becomes a string, so rows that need
        // the bytes after a zero give the length as well.
        std::string bytes;
        // True expects the copy to be handed to the desktop, false expects it to be revealed in
        // its folder. The two exclude each other, and the loop checks both lists for every row.
        bool opens;
    } cases[] = {
        {"notes.txt", "plain words\n", true},
        {"report.pdf", "%PDF-1.4\n%%EOF\n", true},
        {"photo.png", std::string("\x89PNG\r\n\x1a\n", 8), true},
        {"sheet.csv", "a,b\n1,2\n", true},
        {"tool.jar", std::string("PK\x03\x04", 4), false},
        {"start.jnlp", "<?xml version=\"1.0\"?><jnlp codebase=\"https://example.org/\"></jnlp>",
         false},
        {"app.apk", std::string("PK\x03\x04", 4), false},
        {"setup.exe", "MZ\x90\x00", false},
        {"setup.msi", std::string("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8), false},
        {"tool.deb", "!<arch>\ndebian-binary\n", false},
        {"tool.rpm", std::string("\xed\xab\xee\xdb", 4), false},
        {"tool.flatpakref", "[Flatpak Ref]\n", false},
        {"tool.AppImage",
         "\x7f"
         "ELF",
         false},
        {"run.py", "import os\n", false},
        {"run.pl", "print 1;\n", false},
        {"run.vbs", "MsgBox 1\n", false},
        {"launch.desktop", "[Desktop Entry]\nType=Application\nExec=true\n", false},
        {"mystery.zzqx", std::string("\x01\x02\x03\xff\xfe", 5), false},
        // Kinds no list of programs names: an extension installer, a script
        // that is plain text to the MIME database, HTML applications and
        // pages (a browser would run their script from the file).
        {"addon.xpi", std::string("PK\x03\x04", 4), false},
        {"run.tcl", "puts hello\n", false},
        {"app.hta", "<html><script>alert(1)</script></html>\n", false},
        {"job.wsf", "<job><script language=\"VBScript\">MsgBox 1</script></job>\n", false},
        {"page.html", "<!DOCTYPE html><html><body>hi</body></html>\n", false},
        {"drawing.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script/></svg>\n", false},
        {"letter.docm", std::string("PK\x03\x04", 4), false},
        // Playlists and pictures a program draws, in every form: a player
        // or a viewer follows the addresses they name.
        {"radio.pls", "[playlist]\nFile1=http://example.org/stream\nNumberOfEntries=1\n", false},
        {"show.asx",
         "<asx version=\"3.0\"><entry><ref href=\"http://example.org/a.wmv\"/></entry></asx>\n",
         false},
        {"show.wax",
         "<asx version=\"3.0\"><entry><ref href=\"http://example.org/a.wma\"/></entry></asx>\n",
         false},
        {"list.m3u", "#EXTM3U\nhttp://example.org/a.mp3\n", false},
        {"live.m3u8", "#EXTM3U\n#EXT-X-VERSION:3\nhttp://example.org/a.ts\n", false},
        {"films.m4u", "http://example.org/a.mp4\n", false},
        {"list.xspf",
         "<?xml version=\"1.0\"?><playlist version=\"1\" xmlns=\"http://xspf.org/ns/0/\">"
         "<trackList><track><location>http://example.org/a.ogg</location></track></trackList>"
         "</playlist>\n",
         false},
        {"player.pla", std::string("\x00\x00\x00\x01iriver", 10), false},
        {"movie.qtl",
         "<?xml version=\"1.0\"?><?quicktime type=\"application/x-quicktime-media-link\"?>"
         "<embed src=\"http://example.org/a.mov\"/>\n",
         false},
        {"drawing.svgz", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8), false},
        {"figure.eps", "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\n", false},
        {"tune.mp3", "[playlist]\nFile1=http://example.org/stream\nNumberOfEntries=1\n", false},
        // A viewable name on bytes of another kind.
        {"holiday.png", "<html><script>alert(1)</script></html>\n", false},
        {"readme.txt", "#!/bin/sh\necho hi\n", false},
        // Documents, sound and film.
        {"letter.docx", std::string("PK\x03\x04", 4), true},
        {"song.mp3", std::string("ID3\x03\x00\x00\x00\x00\x00\x00", 10), true},
        {"clip.mp4",
         std::string("\x00\x00\x00\x18"
                     "ftypmp42\x00\x00\x00\x00",
                     16),
         true},
        {"snap.jpg", std::string("\xff\xd8\xff\xe0\x00\x10JFIF\x00", 11), true},
    };
    std::vector<fs::path> files;
    for (const auto& c : cases) {
        // Written in binary mode so the bytes arrive unchanged. The user folder already exists, as
        // SetUp has put files there.
        std::ofstream(user / c.name, std::ios::binary) << c.bytes;
        files.push_back(user / c.name);
    }
    add_and_wait(files);
    // The loop below pairs rows with attachments by index, so one file that failed to copy would
    // shift all the rows after it.
    ASSERT_EQ(strip->my_external_attachments.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        // The recorder adds to its lists, so they are emptied for each row.
        desk->opened.clear();
        desk->revealed.clear();
        strip->perform_attachment_action(strip->my_external_attachments[i],
                                         vko_composer_attachment_action::open_attach);
        // The copy keeps its name because no two rows share one and Downloads starts out empty. A
        // repeated name in the table would get a number added and fail this comparison.
        const auto copy = downloads / cases[i].name;
        if (cases[i].opens) {
            EXPECT_EQ(desk->opened, std::vector<std::string>{platform::file_url(copy)});
            EXPECT_TRUE(desk->revealed.empty());
        } else {
            // A refused file is still copied into Downloads, and it is that copy which is shown,
            // not the one in the composer folder.
            EXPECT_TRUE(desk->opened.empty());
            EXPECT_EQ(desk->revealed, std::vector<fs::path>{copy});
        }
    }
}

}  // namespace
}  // namespace kova_test
