/*
 * Shows darkmode_image in dark mode when one is set, and image otherwise.
 */
#include "toolkit/layers/image_view.h"

void LMNDarkModeImageView::dark_mode_changed() {
    set_contents(dark_mode && darkmode_image ? darkmode_image : image);
}
