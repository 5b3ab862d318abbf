#include "Core/boot/boot.h"

int main(int argc, char** argv) {
    return run_kova(argc, argv);
}
