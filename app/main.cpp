#include "app/shell/app_delegate.h"

int main(int argc, char** argv) {
    return run_kova(argc, argv);
}
