// A module with nothing in it, opened the way GIO opens its modules.
extern "C" int kova_plain_module_marker() {
    return 1;
}
