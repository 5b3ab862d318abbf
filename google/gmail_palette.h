// The ten label colours Kova offers, shared by the process. Filled on first
// use by whichever thread needs it first (the folder list on the main
// thread, the folder synchronisation on a background queue); only read after.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/color.h"

class VKOGmailLabelColor {
  public:
    VKOGmailLabelColor(std::string name, std::string hex);

    const std::string name;
    // "#" and six lower-case hexadecimal digits.
    const std::string hex;
    // Made from `hex` on first use; light grey when it does not parse.
    platform::color color() const;

    static constexpr platform::color light_gray{2.0 / 3.0, 2.0 / 3.0, 2.0 / 3.0, 1.0};

  private:
    mutable std::once_flag once_;
    mutable platform::color color_;
};

class VKOGmailPalette {
  public:
    static VKOGmailPalette& shared();

    // In menu order.
    const std::vector<std::shared_ptr<VKOGmailLabelColor>>& my_gmail_label_colors();
    // The entries keyed by `hex`.
    const std::map<std::string, std::shared_ptr<VKOGmailLabelColor>>& my_gmail_label_colors_map();

    // The entry whose hex is exactly the text (case-sensitive); none else.
    std::shared_ptr<VKOGmailLabelColor> entry(const std::optional<std::string>& hex);

  private:
    void load_palette();

    std::once_flag loaded_;
    std::vector<std::shared_ptr<VKOGmailLabelColor>> colors_;
    std::map<std::string, std::shared_ptr<VKOGmailLabelColor>> map_;
};
