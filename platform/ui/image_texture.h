// A layer image as a GDK texture, for widgets and menu icons.
#pragma once

#include <gtkmm.h>

#include "platform/layer/image.h"

namespace platform {

Glib::RefPtr<Gdk::Texture> texture_from_image(const image& picture);

}  // namespace platform
