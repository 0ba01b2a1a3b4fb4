// Which build this is, as text in the binary: the package version and the configuration it was
// built with, for a host that copies the extension into its own tree and has no package
// metadata to ask. `readelf -p .quorvane.build synthetic*.so` prints it, `strings` finds it.
// The section is allocated, so stripping keeps it; nothing refers to the array, hence `used`.
// Nothing here is visible to Python: the module's namespace is unchanged.
//
// CMakeLists.txt defines SYNTHETIC_BUILD_INFO for this file alone, so that a new version or
// configuration recompiles this file only; tests/test_build_info.py reads the text back.

#ifndef SYNTHETIC_BUILD_INFO
#error "SYNTHETIC_BUILD_INFO is defined by CMakeLists.txt"
#endif

namespace {

[[gnu::used, gnu::section(".quorvane.build")]] constexpr char build_info[] = SYNTHETIC_BUILD_INFO;

}  // namespace
