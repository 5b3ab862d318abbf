// The GTK controllers' rules that need no display: the post-load walk, text
// measuring and file pictures.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/image/image_decoder.h"
#include "tests/support/fresh_folder.h"
#include "tests/support/main_loop.h"
#include "toolkit/controllers/file_thumbnail.h"
#include "toolkit/controllers/small_views.h"
#include "toolkit/controllers/view_controller.h"

namespace {

// Exercises controller helpers without opening a window: the walk that follows loading, text
// measuring, thumbnails, and the window size read back from stored text. The walk test uses small
// controller classes that append to this shared list, so it has to be cleared before a walk
// starts. The thumbnail test writes a real picture and runs the main loop until the callback
// arrives. The window test goes through the shared user defaults and removes its key when done.
std::vector<std::string> walked;

class Recorded : public VKOViewController {
  public:
    explicit Recorded(std::string name) : name_(std::move(name)) {}
    // The name is recorded before the base call, because that call goes on to the children.
    // Swapping the two lines would list children ahead of their parents.
    void post_load_interface() override {
        walked.push_back(name_);
        VKOViewController::post_load_interface();
    }

  private:
    std::string name_;
};

// Takes part without being a VKOViewController (as the layer controllers do).
class Layered : public VKOControllerNode, public VKOViewControllerProtocol {
  public:
    // No base walk is called here, so the visit ends at this controller.
    void post_load_interface() override { walked.push_back("layered"); }
};

// Children are visited depth first in the order they were added. "under plain" is a Recorded that
// would log itself, but its parent doesn't take part, so the walk never reaches it. The last check
// shows that the walk doesn't load the root's view.
TEST(ViewController, PostLoadWalksParentsFirstAndPassesOverPlainControllersWithTheirChildren) {
    walked.clear();
    auto root = std::make_shared<Recorded>("root");
    auto first = std::make_shared<Recorded>("first");
    auto plain = std::make_shared<VKOControllerNode>();
    first->add_child_view_controller(std::make_shared<Recorded>("first.child"));
    plain->add_child_view_controller(std::make_shared<Recorded>("under plain"));
    root->add_child_view_controller(first);
    root->add_child_view_controller(plain);
    root->add_child_view_controller(std::make_shared<Layered>());
    root->add_child_view_controller(std::make_shared<Recorded>("last"));
    root->post_load_interface();
    EXPECT_EQ(walked,
              (std::vector<std::string>{"root", "first", "first.child", "layered", "last"}));
    EXPECT_FALSE(root->is_view_loaded());
}

TEST(MeasureText, EmptyIsNothingAndANarrowerBoxIsTaller) {
    const Pango::FontDescription font("DejaVu Sans 13");
    EXPECT_EQ(measure_text_height(300, 1000, "", font), (platform::size{0, 0}));
    const std::string text = "The quick brown fox jumps over the lazy dog, twice over and again.";
    const auto wide = measure_text_height(600, 1000, text, font);
    // The same text and font in a fifth of the width must wrap onto more lines, which is why only
    // the height is expected to grow.
    const auto narrow = measure_text_height(120, 1000, text, font);
    EXPECT_GT(wide.height, 0);
    EXPECT_LE(narrow.width, 120);
    EXPECT_GT(narrow.height, wide.height);
    // The box's height bounds the answer.
    EXPECT_LE(measure_text_height(120, 20, text, font).height, 20);
}

TEST(FileThumbnail, APictureComesBackScaledToFitOnTheMainQueue) {
    auto folder = kova_test::fresh_folder("thumbnails");
    const auto path = folder / "wide.png";
    {
        auto picture = platform::image::filled({400, 200}, 1.0, 0xFF3366CCu);
        auto png = platform::encode_png(*picture);
        ASSERT_TRUE(png);
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before it is loaded.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
    }
    std::shared_ptr<const platform::image> delivered;
    bool called = false;
    // The callback writes to these locals by reference, so the test has to wait for it before they
    // go out of scope.
    load_file_thumbnail(
        path, true,
        [&](std::shared_ptr<const platform::image> picture) {
            // A separate flag ends the wait even when the picture is null; the check after the
            // wait then reports that case.
            called = true;
            delivered = std::move(picture);
        },
        100, 100);
    ASSERT_TRUE(kova_test::run_until([&] { return called; }));
    ASSERT_TRUE(delivered);
    // Fitting 400 x 200 into 100 x 100 is limited by the width: a factor of 1/4 gives 100 x 50,
    // with the proportions kept.
    EXPECT_EQ(delivered->point_size(), (platform::size{100, 50}));
    EXPECT_EQ(delivered->pixel(50, 25), 0xFF3366CCu);
    // A small picture is not enlarged.
    auto small = make_file_thumbnail(path, false, 1000, 1000);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->point_size(), (platform::size{400, 200}));
}

}  // namespace

#include "platform/foundation/user_defaults.h"
#include "toolkit/controllers/generic_window_controller.h"

namespace {

TEST(WindowFrame, OnlyASoundStoredFrameGivesTheSizeElseTheDefault) {
    auto& defaults = platform::user_defaults::shared();
    const platform::size fallback{800, 600};
    struct row {
        const char* stored;  // null: nothing stored
        platform::size expected;
    };
    // Spaces, fractions and a negative origin are accepted. The text must match to its end, and
    // both sides must be finite and above zero. The origin is checked as well, though only the
    // size is returned: 1e999 overflows a double, so that row falls back to 800 x 600.
    const row rows[] = {
        {"{{10, 20}, {900, 700}}", {900, 700}},
        {"{{-4.5,0},{1024.5,768}}", {1024.5, 768}},
        {" { {0, 0} , {640, 480} } ", {640, 480}},
        {nullptr, fallback},
        {"", fallback},
        {"{{0, 0}, {900}}", fallback},
        {"{{0, 0}, {900, 700}} trailing", fallback},
        {"900 700", fallback},
        {"{{0, 0}, {inf, 700}}", fallback},
        {"{{0, 0}, {900, nan}}", fallback},
        {"{{0, 1e999}, {900, 700}}", fallback},
        {"{{0, 0}, {0, 700}}", fallback},
        {"{{0, 0}, {-900, 700}}", fallback},
    };
    for (const auto& r : rows) {
        // A null row removes the key; otherwise the string stored by the row before it would still
        // be read.
        if (r.stored)
            defaults.set_string("test_framex", r.stored);
        else
            defaults.remove("test_framex");
        EXPECT_EQ(restored_content_size("test_framex", fallback), r.expected)
            << (r.stored ? r.stored : "(none)");
    }
    // Without a key there is nothing to look up, and the default comes back.
    EXPECT_EQ(restored_content_size(std::nullopt, fallback), fallback);
    defaults.remove("test_framex");
}

}  // namespace
