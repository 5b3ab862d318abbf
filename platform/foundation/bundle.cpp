/*
 * Resolves the resource folder from the executable's path, which is looked up once per process,
 * while a non-empty environment override is read afresh on each call.
 */
#include "platform/foundation/bundle.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <system_error>

namespace platform {

namespace {

// Whether `inner` lies at or below `outer` (both normal forms).
bool lies_below(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    const auto o = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first;
    // Whole components are compared, so /b2 is not below /b. An outer /b/ ends in an empty
    // component that /b/x does not match, and stopping there still counts as below.
    return o == outer.end() || (o->empty() && std::next(o) == outer.end());
}

}  // namespace

std::filesystem::path bundle_resource_folder_for(const std::filesystem::path& program) {
    const std::filesystem::path build_tree = KOVA_BUILD_TREE;
    if (program.empty() || lies_below(program.lexically_normal(), build_tree.lexically_normal()))
        return build_tree / KOVA_BUNDLE_RELATIVE_TO_PREFIX;
    return (program.parent_path() / KOVA_BUNDLE_RELATIVE_TO_PROGRAM).lexically_normal();
}

std::filesystem::path bundle_resource_folder() {
    if (const char* env = std::getenv("KOVA_RESOURCES"); env && *env) return env;
    static const std::filesystem::path folder = [] {
        std::error_code error;
        const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
        // A failed link read becomes an empty path, which selects the build tree's bundle.
        return bundle_resource_folder_for(error ? std::filesystem::path() : program);
    }();
    return folder;
}

}  // namespace platform
