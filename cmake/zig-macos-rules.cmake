# Read by CMake after its Apple platform files (see zig-macos.cmake): the
# compiler's verbose flag without the linker's, which zig refuses with -c.
set(CMAKE_CXX_VERBOSE_FLAG "-v")
