#include <cstdio>
#include <cstdlib>

#include "app/shell/app_delegate.h"

int main(int argc, char** argv) {
    const int status = run_kova(argc, argv);
    // Everything worth keeping is saved by now (settings, store, log).
    // Threads of the pools may still be ending requests; destroying static
    // objects under them would crash the quit, so the process ends here.
    std::fflush(nullptr);
    std::_Exit(status);
}
