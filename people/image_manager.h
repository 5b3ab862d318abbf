// VKOImageManager: the shared cache of resized pictures under a text key
// (an account's picture at 256 by 256 points wherever it is shown). Entries
// stay for the life of the process until a caller removes them.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Core/utilities/lru_cache.h"
#include "google/account_utility.h"

struct VKOImageSize {
    int width = 0;
    int height = 0;
};

// The whole picture drawn into `size` points at two pixels a point,
// stretched to fill it; none for an empty size.
std::shared_ptr<const VKOImage> stretched_image(const VKOImage& source, VKOImageSize size);

class VKOImageManager : public VKOResizedImageCache {
  public:
    static std::shared_ptr<VKOImageManager> shared();

    // The picture under the key built from name, size, flag and number;
    // drawn from `image`, else decoded from `data`, stretched to `size`
    // points (at two pixels a point) when one is given. None, and nothing
    // cached, when there is neither a picture nor bytes that decode.
    std::shared_ptr<const VKOImage> resized_image(const std::string& name,
                                                  const platform::entity::blob* data,
                                                  std::shared_ptr<const VKOImage> image,
                                                  std::optional<VKOImageSize> size, bool flag,
                                                  double number);
    static std::string resized_image_key(const std::string& name, std::optional<VKOImageSize> size,
                                         bool flag, double number);

    VKOLruCache<std::string, std::shared_ptr<const VKOImage>> image_cache;

    std::shared_ptr<const VKOImage> resized_image(const std::string& key,
                                                  const platform::entity::blob& data, int width,
                                                  int height, double scale, bool flag) override;
    void remove_resized_image(const std::string& key, int width, int height, double scale,
                              bool flag) override;
};
