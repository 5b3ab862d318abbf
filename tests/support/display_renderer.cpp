// A display test draws as the program draws on the same machine. The program
// picks GTK's renderer and the web engine's device before GTK starts
// (app/startup/renderer_choice.h): on the tests' virtual X servers, which
// offer no direct rendering, that is the cairo renderer and no GL device for
// the web engine. Chosen here, before main(), while no thread runs; the
// programs a test starts inherit the choice.
#include "app/startup/renderer_choice.h"

namespace {
const startup::renderer_choice display_test_renderer = startup::choose_renderer_for_this_process();
}  // namespace
