// The private folder a test process runs in (HOME, XDG folders and TMPDIR
// lie below it).
#pragma once

#include <filesystem>

namespace kova_test {
const std::filesystem::path& test_root();
}
