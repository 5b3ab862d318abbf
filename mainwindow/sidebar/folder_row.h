// The layers of one sidebar group: a folder row (icon, name, thread counter)
// and the account header (avatar, address, a hover shade). Selection shows
// only through colours, the name's weight and the icon's tint.
#pragma once

#include <memory>

#include "toolkit/layers/button_view.h"
#include "toolkit/layers/image_view.h"
#include "toolkit/layers/label_view.h"
#include "toolkit/table/row_view.h"

class VKOFolder;

class LMNFolderTableCellView : public LMNRowView {
  public:
    static constexpr double name_size = 15.0;
    static constexpr double counter_size = 13.0;

    const std::shared_ptr<LMNImageView> img_view = LMNView::make<LMNImageView>();
    const std::shared_ptr<LMNLabelView> folder_label = LMNView::make<LMNLabelView>();
    const std::shared_ptr<LMNLabelView> folder_counter = LMNView::make<LMNLabelView>();

    // The folder shown; none when the row's object is not a folder.
    std::shared_ptr<VKOFolder> folder() const;

    virtual void update_look();
    void set_selected(bool flag) override;
    // Lays the three layers out once.
    void build_layers() override;
    // Texts from the folder, then the look.
    void fill() override;
    void refresh_dark_mode() override;
};

class LMNFolderAccountButtonView : public LMNButtonView {
  public:
    static constexpr float alpha_overlay = 0.6f;

    std::shared_ptr<LMNView> overlay_hover_view();
    std::shared_ptr<LMNLabelView> account_label();
    std::shared_ptr<LMNImageView> account_image_view();

    void build_layers() override;
    void set_hovering(bool hovering) override;
    // The address follows the palette when the appearance switches.
    void refresh_dark_mode() override;

  private:
    std::shared_ptr<LMNView> overlay_hover_view_;
    std::shared_ptr<LMNLabelView> account_label_;
    std::shared_ptr<LMNImageView> account_image_view_;
};
