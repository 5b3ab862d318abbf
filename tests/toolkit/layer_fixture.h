// A layer tree in an offscreen host, with a pinned font and appearance and
// a manual frame clock.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "platform/layer/layer.h"
#include "platform/layer/offscreen_host.h"
#include "platform/layer/text.h"

namespace kova_test {

inline platform::layer_ptr plain_layer(platform::rect frame, std::string name = {}) {
    auto l = std::make_shared<platform::layer>();
    l->set_frame(frame);
    l->set_name(std::move(name));
    return l;
}

class LayerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::font::set_system_family("DejaVu Sans");
        platform::set_appearance_override(platform::appearance::light);
    }
    void TearDown() override { platform::clear_appearance_override(); }

    // A host of the given size and scale whose root is a plain layer, painted once.
    std::shared_ptr<platform::offscreen_host> make_host(platform::size s = {100, 100},
                                                        double scale = 1.0) {
        auto host = platform::offscreen_host::create(s, scale);
        root_ = std::make_shared<platform::layer>();
        host->set_root(root_);
        host->render_frame();
        return host;
    }

    platform::layer_ptr root_;
};

// Alpha and channels of a premultiplied ARGB pixel.
inline int alpha_of(std::uint32_t argb) {
    return int(argb >> 24);
}
inline int red_of(std::uint32_t argb) {
    return int((argb >> 16) & 0xff);
}
inline int green_of(std::uint32_t argb) {
    return int((argb >> 8) & 0xff);
}
inline int blue_of(std::uint32_t argb) {
    return int(argb & 0xff);
}

}  // namespace kova_test
