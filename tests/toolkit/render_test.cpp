// Pixels of the Cairo renderer at scales 1 and 2, read from the offscreen
// host's image surface.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "platform/layer/transaction.h"
#include "tests/support/test_env.h"
#include "tests/toolkit/layer_fixture.h"
#include "toolkit/controllers/lmn_ns_view_controller.h"
#include "toolkit/layers/label_view.h"

using platform::color;
using platform::rect;

namespace kova_test {
namespace {

class RenderTest : public LayerTest, public ::testing::WithParamInterface<double> {
  protected:
    double s() const { return GetParam(); }
    // The device pixel at a point.
    std::uint32_t at(platform::offscreen_host& host, double x, double y) {
        return host.pixel(int(x * s()), int(y * s()));
    }
    platform::layer_ptr filled(rect frame, color c) {
        auto l = plain_layer(frame);
        l->set_background(c);
        return l;
    }
};

TEST_P(RenderTest, RoundedKnobIsClearInItsCornerAndFortyPercentBlackInside) {
    auto host = make_host({20, 60}, s());
    auto knob = filled({2, 10, 6, 40}, {0, 0, 0, 0.4});
    knob->set_corner_radius(3);
    knob->set_masks_to_bounds(true);
    root_->add_sublayer(knob);
    host->render_frame();
    // The corner pixel: at most a trace of anti-aliasing at scale 1.
    EXPECT_LT(alpha_of(host->pixel(int(2 * s()), int(10 * s()))), 8);
    auto centre = at(*host, 5, 30);
    EXPECT_NEAR(alpha_of(centre), 102, 1);
    EXPECT_EQ(centre & 0xffffff, 0u);
}

TEST_P(RenderTest, AMaskingParentClipsItsChild) {
    auto host = make_host({60, 40}, s());
    auto clip = plain_layer({10, 10, 20, 20});
    clip->set_masks_to_bounds(true);
    clip->add_sublayer(filled({-10, -10, 40, 40}, {1, 0, 0, 1}));
    auto open = plain_layer({40, 10, 10, 10});
    open->add_sublayer(filled({0, 10, 10, 10}, {0, 0, 1, 1}));
    root_->add_sublayer(clip);
    root_->add_sublayer(open);
    host->render_frame();
    EXPECT_EQ(at(*host, 15, 15), 0xffff0000u);
    EXPECT_EQ(at(*host, 5, 5), 0u);             // the child's part outside its parent
    EXPECT_EQ(at(*host, 45, 25), 0xff0000ffu);  // a parent that does not mask
}

TEST_P(RenderTest, AnImageIsScaledIntoTheLayersBounds) {
    // Red on the left half, blue on the right half.
    auto* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 1);
    auto* data = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(surface));
    for (int i = 0; i < 8; ++i) data[i] = i < 4 ? 0xffff0000 : 0xff0000ff;
    cairo_surface_mark_dirty(surface);
    auto img = platform::image::adopt(surface, 1.0);
    ASSERT_TRUE(img);
    auto host = make_host({60, 30}, s());
    auto l = plain_layer({10, 5, 40, 20});
    l->set_contents(img);
    root_->add_sublayer(l);
    host->render_frame();
    EXPECT_EQ(at(*host, 10, 5), 0xffff0000u);  // the edges stay opaque
    EXPECT_EQ(at(*host, 25, 15), 0xffff0000u);
    EXPECT_EQ(at(*host, 49.5, 24.5), 0xff0000ffu);
    EXPECT_EQ(at(*host, 5, 15), 0u);
}

TEST_P(RenderTest, ALayerFarDownALongDocumentPaintsWhenScrolledTo) {
    auto host = make_host({40, 40}, s());
    auto scroller = plain_layer({0, 0, 40, 40});
    scroller->set_masks_to_bounds(true);
    auto document = plain_layer({0, 0, 40, 2.0e7});
    document->set_masks_to_bounds(true);
    document->add_sublayer(filled({0, 1.0e7, 40, 10}, {0, 1, 0, 1}));
    scroller->add_sublayer(document);
    root_->add_sublayer(scroller);
    {
        platform::transaction t;
        t.set_disable_actions(true);
        scroller->set_bounds({{0, 1.0e7 - 5}, {40, 40}});
    }
    host->render_frame();
    EXPECT_EQ(at(*host, 20, 2), 0u);
    EXPECT_EQ(at(*host, 20, 8), 0xff00ff00u);
    EXPECT_EQ(at(*host, 20, 20), 0u);
}

TEST_P(RenderTest, AOneLayerChangeLeavesPixelsOutsideItUntouched) {
    auto host = make_host({60, 20}, s());
    auto left = filled({0, 0, 20, 20}, {1, 0, 0, 1});
    auto right = filled({40, 0, 20, 20}, {0, 0, 1, 1});
    root_->add_sublayer(left);
    root_->add_sublayer(right);
    host->render_frame();
    // A sentinel no paint of the tree would produce, outside the left layer.
    const int sx = int(50 * s()), sy = int(10 * s());
    host->set_pixel(sx, sy, 0xff123456u);
    {
        platform::transaction t;
        t.set_disable_actions(true);
        left->set_background(color{0, 1, 0, 1});
    }
    EXPECT_TRUE(host->render_frame());
    EXPECT_EQ(at(*host, 10, 10), 0xff00ff00u);
    EXPECT_EQ(host->pixel(sx, sy), 0xff123456u);
}

TEST_P(RenderTest, AScaledLayerAndItsSublayersPaintAboutItsCentre) {
    auto host = make_host({60, 60}, s());
    auto box = filled({10, 10, 40, 40}, {1, 0, 0, 1});
    box->add_sublayer(filled({0, 0, 20, 20}, {0, 0, 1, 1}));
    root_->add_sublayer(box);
    {
        platform::transaction t;
        t.set_disable_actions(true);
        box->set_transform_scale(0.5);
    }
    host->render_frame();
    // Half size about the centre (30, 30): 20..40, the blue quarter 20..30.
    EXPECT_EQ(at(*host, 15, 15), 0u);
    EXPECT_EQ(at(*host, 22, 22), 0xff0000ffu);
    EXPECT_EQ(at(*host, 35, 35), 0xffff0000u);
    EXPECT_EQ(at(*host, 45, 45), 0u);
    // Growing past full size repaints the larger area.
    {
        platform::transaction t;
        t.set_disable_actions(true);
        box->set_transform_scale(1.25);
    }
    host->render_frame();
    EXPECT_EQ(at(*host, 6, 6), 0xff0000ffu);
    EXPECT_EQ(at(*host, 53, 53), 0xffff0000u);
}

// The colour of the most opaque pixel in an area, unpremultiplied.
color ink_in(platform::offscreen_host& host, rect device) {
    std::uint32_t best = 0;
    for (int y = int(device.min_y()); y < int(device.max_y()); ++y) {
        for (int x = int(device.min_x()); x < int(device.max_x()); ++x) {
            auto p = host.pixel(x, y);
            if (alpha_of(p) > alpha_of(best)) best = p;
        }
    }
    double a = alpha_of(best);
    if (a == 0) return {};
    return {red_of(best) / a, green_of(best) / a, blue_of(best) / a, a / 255.0};
}

TEST_P(RenderTest, LabelColourFollowsTheAppearanceUnlessTheOwnerFixedIt) {
    auto host = platform::offscreen_host::create({80, 30}, s());
    auto controller = std::make_shared<LMNNSViewController>();
    controller->load_view(host);
    auto follows = LMNView::make<LMNLabelView>();
    auto fixed = LMNView::make<LMNLabelView>();
    for (auto& label : {follows, fixed}) {
        label->text_layer->set_string(std::string("MW"));
        label->text_layer->set_font_size(20);
        controller->my_host_layer->attach_subview(label);
    }
    follows->set_frame({0, 0, 40, 30});
    fixed->set_frame({40, 0, 40, 30});
    fixed->custom_color = true;
    fixed->text_layer->set_foreground({1, 0, 0, 1});
    host->render_frame();
    const rect left{0, 0, 40 * s(), 30 * s()}, right{40 * s(), 0, 40 * s(), 30 * s()};
    EXPECT_EQ(ink_in(*host, left), (color{0, 0, 0, 1}));
    EXPECT_EQ(ink_in(*host, right), (color{1, 0, 0, 1}));

    platform::set_appearance_override(platform::appearance::dark);
    controller->update_dark_mode();
    host->render_frame();
    EXPECT_EQ(ink_in(*host, left), (color{1, 1, 1, 1}));
    EXPECT_EQ(ink_in(*host, right), (color{1, 0, 0, 1}));
}

TEST_P(RenderTest, ANewPictureWhereAFreedOneWasIsPaintedAnew) {
    auto host = make_host({30, 30}, s());
    auto l = plain_layer({5, 5, 20, 20});
    auto red = platform::image::filled({20, 20}, s(), 0xffff0000);
    const void* freed = red.get();
    l->set_contents(std::move(red));
    root_->add_sublayer(l);
    host->render_frame();
    ASSERT_EQ(at(*host, 15, 15), 0xffff0000u);
    // The red picture is freed before the next frame; the allocator soon
    // hands its memory to a new picture, which is the one to show.
    l->set_contents(nullptr);
    std::vector<std::shared_ptr<const platform::image>> others;
    std::shared_ptr<const platform::image> blue;
    while (!blue && others.size() < 64) {
        auto made = platform::image::filled({20, 20}, s(), 0xff0000ff);
        if (made.get() == freed) {
            blue = std::move(made);
        } else {
            others.push_back(std::move(made));
        }
    }
    l->set_contents(blue ? blue : others.front());
    host->render_frame();
    EXPECT_EQ(at(*host, 15, 15), 0xff0000ffu);
}

INSTANTIATE_TEST_SUITE_P(Scales, RenderTest, ::testing::Values(1.0, 2.0));

}  // namespace
}  // namespace kova_test

namespace kova_test {
namespace {

class ImageTest : public LayerTest {
  protected:
    void TearDown() override {
        platform::image::set_resource_folder(saved_);
        LayerTest::TearDown();
    }
    // A resource folder of three small pictures, one of each kind: "star"
    // (SVG, 16x8 points), "dot" (8x4 pixels at 2x), "plain" (8x4 pixels).
    void use_small_images() {
        auto folder = test_root() / "images";
        std::filesystem::create_directories(folder);
        {
            std::ofstream svg(folder / "star.svg");
            svg << R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="8">)"
                << R"(<rect width="16" height="8" fill="#ff0000"/></svg>)";
        }
        auto* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 4);
        cairo_surface_write_to_png(surface, (folder / "dot@2x.png").c_str());
        cairo_surface_write_to_png(surface, (folder / "plain.png").c_str());
        cairo_surface_destroy(surface);
        platform::image::set_resource_folder(folder);
    }
    std::filesystem::path saved_ = platform::image::resource_folder();
};

TEST_F(ImageTest, ImagesByNameFromTheResourceFolder) {
    use_small_images();

    auto star = platform::image::named("star");
    ASSERT_TRUE(star);
    EXPECT_EQ(star->point_size(), (platform::size{16, 8}));
    EXPECT_EQ(star->pixel_width(), 32);  // drawn at twice its size
    EXPECT_EQ(star->pixel(10, 10), 0xffff0000u);
    auto dot = platform::image::named("dot");
    ASSERT_TRUE(dot);
    EXPECT_EQ(dot->point_size(), (platform::size{4, 2}));
    EXPECT_EQ(platform::image::named("plain")->point_size(), (platform::size{8, 4}));
    for (const char* refused : {"missing", "", "..", "../images/star", "images/star"}) {
        EXPECT_EQ(platform::image::named(refused), nullptr) << refused;
    }
}

// Rows of a list ask for the same picture each: while one holds it, the
// others get that very image, not a decoded copy of their own.
TEST_F(ImageTest, ImagesByNameAreSharedWhileHeld) {
    use_small_images();

    for (const char* name : {"star", "dot", "plain"}) {
        SCOPED_TRACE(name);
        std::weak_ptr<const platform::image> gone;
        {
            auto first = platform::image::named(name);
            ASSERT_TRUE(first);
            EXPECT_EQ(platform::image::named(name), first);
            gone = first;
        }
        // Nothing keeps a picture nobody shows: asked again, it is decoded anew.
        EXPECT_TRUE(gone.expired());
        EXPECT_TRUE(platform::image::named(name));
    }
    EXPECT_NE(platform::image::named("star"), platform::image::named("dot"));
}

// Every image the program ships decodes: one that does not leaves its
// button or menu item blank.
TEST_F(ImageTest, EveryShippedImageDecodes) {
    const auto folder = platform::image::resource_folder();
    int checked = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        EXPECT_TRUE(platform::image::from_file(entry.path())) << entry.path().filename();
        ++checked;
    }
    EXPECT_GT(checked, 0) << folder;
}

}  // namespace
}  // namespace kova_test
