// Passive image layers: LMNImageView shows its contents as owners set them;
// LMNDarkModeImageView shows one of two images by appearance, switching only
// in dark_mode_changed.
#pragma once

#include <memory>

#include "platform/layer/image.h"
#include "toolkit/layers/lmn_view.h"

class LMNImageView : public LMNView {};

class LMNDarkModeImageView : public LMNView {
  public:
    std::shared_ptr<const platform::image> image;
    std::shared_ptr<const platform::image> darkmode_image;

    void dark_mode_changed() override;
};
