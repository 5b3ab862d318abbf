// A library whose constructor opens a module, as some system libraries' do:
// it tells the test it has started, waits for the test's go-ahead, then
// opens the program itself through GModule.
#include <gmodule.h>
#include <unistd.h>
#include <cstdlib>

__attribute__((constructor)) static void open_a_module_while_loaded() {
    const char* started = getenv("KOVA_TEST_STARTED_FD");
    const char* go = getenv("KOVA_TEST_GO_FD");
    if (!started || !go) return;
    char byte = 1;
    if (write(atoi(started), &byte, 1) != 1) return;
    if (read(atoi(go), &byte, 1) != 1) return;
    GModule* self = g_module_open(nullptr, G_MODULE_BIND_LAZY);
    if (self) g_module_close(self);
}
