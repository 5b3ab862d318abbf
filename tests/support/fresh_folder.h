// An empty folder of the test's own below the process's test root.
#pragma once

#include <filesystem>
#include <string_view>

namespace kova_test {
// test_root()/relative, emptied (or made) now.
std::filesystem::path fresh_folder(std::string_view relative);
}  // namespace kova_test
