// LMNLabelView: one run of text in its text layer (named "LMNLabelView",
// always covering the label through four constraints). Its colour follows
// the appearance (white on dark, black on light) at every scale or
// appearance refresh until the owner sets custom_color and a colour.
//
// LMNTextLayer turns its string into an attributed string for measuring.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/layer/text_layer.h"
#include "toolkit/layers/lmn_view.h"

class LMNTextLayer : public platform::text_layer {
  public:
    // The attributed string unchanged; a plain string in the layer's font (the
    // 11-point system font without one; the font size is not applied); an
    // empty one without a string.
    platform::attributed_string attributed_text() const;
};

class LMNLabelView : public LMNView {
  public:
    bool custom_color = false;
    const std::shared_ptr<LMNTextLayer> text_layer = std::make_shared<LMNTextLayer>();

    void init_view() override;
    virtual void setup_label();
    virtual void layout_text_layer();
    virtual void apply_text_color();
    // The plain string; none when empty or attributed.
    virtual std::optional<std::string> text() const;

    void refresh_dark_mode() override;
    void refresh_scale() override;
};
