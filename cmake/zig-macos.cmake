# Toolchain for the macOS compile check (`make macos-check`): zig's clang
# compiles for macOS against the macOS libc headers that zig ships. Nothing
# can be linked (there is no macOS build of Qt, ICU, libcurl or OpenSSL at
# hand), so try-compiles make static libraries and the check builds no
# executable.
#
#   MORVANE_ZIG                the zig executable (scripts/setup fetches it)
#   MORVANE_MACOS_CHECK_ARCH   aarch64 or x86_64
#   MORVANE_MACOS_CHECK_ROOT   the private folder whose include/ holds the
#                              libraries' headers (scripts/macos-check fills it)

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES
  MORVANE_ZIG MORVANE_MACOS_CHECK_ARCH MORVANE_MACOS_CHECK_ROOT)
if(NOT MORVANE_ZIG OR NOT EXISTS "${MORVANE_ZIG}")
  message(FATAL_ERROR "MORVANE_ZIG must name the zig executable (run `make macos-check`)")
endif()
if(NOT MORVANE_MACOS_CHECK_ARCH MATCHES "^(aarch64|x86_64)$")
  message(FATAL_ERROR "MORVANE_MACOS_CHECK_ARCH must be aarch64 or x86_64 (got \"${MORVANE_MACOS_CHECK_ARCH}\")")
endif()

set(CMAKE_SYSTEM_NAME Darwin)
if(MORVANE_MACOS_CHECK_ARCH STREQUAL "aarch64")
  set(CMAKE_SYSTEM_PROCESSOR arm64)
else()
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
endif()

set(CMAKE_CXX_COMPILER "${MORVANE_ZIG}" c++)
# zig's own default macOS version overrides -mmacosx-version-min; the target
# names the deployment target instead.
set(_macos_version "${CMAKE_OSX_DEPLOYMENT_TARGET}")
if(NOT _macos_version)
  set(_macos_version 11.0)
endif()
set(CMAKE_CXX_COMPILER_TARGET "${MORVANE_MACOS_CHECK_ARCH}-macos.${_macos_version}")
# zig compiles with libc++'s availability annotations off (it defines
# _LIBCPP_HAS_NO_VENDOR_AVAILABILITY_ANNOTATIONS); on, as Apple's own
# toolchain has them, a library call that the deployment target's libc++
# lacks fails to compile. Read after zig's own definitions.
set(CMAKE_CXX_FLAGS_INIT "-U_LIBCPP_HAS_NO_VENDOR_AVAILABILITY_ANNOTATIONS")
# Plain C++20, without the GNU extensions, so that none of them slips in unseen.
set(CMAKE_CXX_EXTENSIONS OFF)
# The sources use no C++ modules; CMake 3.28 and later would otherwise scan
# C++20 sources with clang-scan-deps, which zig does not ship.
set(CMAKE_CXX_SCAN_FOR_MODULES OFF)

set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_CXX_ARCHIVE_CREATE "\"${MORVANE_ZIG}\" ar qc <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_APPEND "\"${MORVANE_ZIG}\" ar q <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_FINISH "\"${MORVANE_ZIG}\" ranlib <TARGET>")
# Read after the Apple platform files, which ask the linker for verbose
# output while detecting the compiler; zig refuses that with -c.
set(CMAKE_USER_MAKE_RULES_OVERRIDE_CXX "${CMAKE_CURRENT_LIST_DIR}/zig-macos-rules.cmake")

# Headers, libraries and packages from the private folder only, never the
# host's; host programs (moc, rcc) as usual.
set(CMAKE_FIND_ROOT_PATH "${MORVANE_MACOS_CHECK_ROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
