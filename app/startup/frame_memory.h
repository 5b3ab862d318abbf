// Where GTK draws with cairo on X11, cairo hands each frame to the X server
// through a pool of shared memory that it makes when a frame needs it and
// drops as soon as the frame's images are gone. Every frame then creates a
// segment the size of the window, attaches it at the server and faults its
// pages in: most of a frame's cost, and with a frame for each key typed, the
// window falls behind the keys.
#pragma once

#include "app/startup/renderer_choice.h"

namespace startup {

// Keeps one image in cairo's pool for as long as the process runs, and
// window-sized images in the heap between frames, so that frames draw in
// memory already made. Call once GTK has opened its display,
// on the main thread; another renderer or display is left alone.
void keep_frame_memory(const renderer_choice& choice);

}  // namespace startup
