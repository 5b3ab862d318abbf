#include "tests/support/fresh_folder.h"

#include "tests/support/test_env.h"

namespace kova_test {
std::filesystem::path fresh_folder(std::string_view relative) {
    std::filesystem::path folder = test_root() / relative;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}
}  // namespace kova_test
