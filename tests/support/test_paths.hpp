#pragma once

// The source and build directories of this build, for tests that start the programs the build
// made or read fixtures from the source tree. Every test and benchmark gets this header through
// the compiler's -include. The two texts live in one file generated per build directory
// (test_paths.cpp.in), not in compiler definitions: so the compiled tests do not depend on
// where the checkout lies, and the compiler cache serves every checkout of the tree.
namespace kova_test_paths {
const char* SourceDir();
const char* BinaryDir();
}  // namespace kova_test_paths

#define KOVA_SOURCE_DIR (::kova_test_paths::SourceDir())
#define KOVA_BINARY_DIR (::kova_test_paths::BinaryDir())
