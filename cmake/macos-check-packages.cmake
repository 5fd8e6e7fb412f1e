# Included at the top of the project by the macos-check presets
# (CMAKE_PROJECT_TOP_LEVEL_INCLUDES). The check compiles for macOS and links
# nothing, so of each library that the installer and its unit and window tests
# link it needs the headers only: a dependency provider answers find_package
# for Qt 6, ICU, libcurl, OpenSSL, zlib, nlohmann/json and GoogleTest with
# targets that carry
# nothing but their headers, from the private
# folder that scripts/macos-check fills. Every other package is looked for as
# usual.
#
#   MORVANE_MACOS_CHECK_ROOT       the private folder; its include/ holds the headers
#   MORVANE_MACOS_CHECK_QT_TOOLS   the host's folder of moc and rcc: what they
#                                  write is the same C++ on every platform

if(NOT IS_DIRECTORY "${MORVANE_MACOS_CHECK_ROOT}/include")
  message(FATAL_ERROR "MORVANE_MACOS_CHECK_ROOT has no include folder (run `make macos-check`)")
endif()
set(_morvane_check_include "${MORVANE_MACOS_CHECK_ROOT}/include")

# A target with the given header folders and compile definitions, as the
# library's own imported target carries them.
function(_morvane_headers_only_target name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "FOLDERS;DEFINITIONS;LINKS")
  if(TARGET ${name})
    return()
  endif()
  foreach(folder IN LISTS arg_FOLDERS)
    if(NOT IS_DIRECTORY "${folder}")
      message(FATAL_ERROR "macOS check: no headers at ${folder}")
    endif()
  endforeach()
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${arg_FOLDERS}"
    INTERFACE_COMPILE_DEFINITIONS "${arg_DEFINITIONS}"
    INTERFACE_LINK_LIBRARIES "${arg_LINKS}")
endfunction()

function(_morvane_host_qt_tool name)
  if(TARGET Qt6::${name})
    return()
  endif()
  if(NOT EXISTS "${MORVANE_MACOS_CHECK_QT_TOOLS}/${name}")
    message(FATAL_ERROR "macOS check: no ${name} in MORVANE_MACOS_CHECK_QT_TOOLS (\"${MORVANE_MACOS_CHECK_QT_TOOLS}\")")
  endif()
  add_executable(Qt6::${name} IMPORTED GLOBAL)
  set_target_properties(Qt6::${name} PROPERTIES IMPORTED_LOCATION "${MORVANE_MACOS_CHECK_QT_TOOLS}/${name}")
endfunction()

# A macro, so that <Package>_FOUND and the version land where find_package was called.
macro(morvane_headers_only_package method package)
  if("${package}" STREQUAL "ICU")
    _morvane_headers_only_target(ICU::uc FOLDERS "${_morvane_check_include}")
    _morvane_headers_only_target(ICU::i18n FOLDERS "${_morvane_check_include}" LINKS ICU::uc)
    set(ICU_FOUND TRUE)
  elseif("${package}" STREQUAL "CURL")
    _morvane_headers_only_target(CURL::libcurl FOLDERS "${_morvane_check_include}")
    # The headers here are Debian's, older than a Mac build requires: the
    # check only records what the Apple branch asks for.
    if("${ARGV2}" MATCHES "^[0-9]")
      set(MORVANE_MACOS_CHECK_CURL_REQUESTED "${ARGV2}" CACHE INTERNAL "libcurl version the Apple branch requires")
    endif()
    set(CURL_FOUND TRUE)
  elseif("${package}" STREQUAL "OpenSSL")
    _morvane_headers_only_target(OpenSSL::Crypto FOLDERS "${_morvane_check_include}")
    _morvane_headers_only_target(OpenSSL::SSL FOLDERS "${_morvane_check_include}" LINKS OpenSSL::Crypto)
    set(OPENSSL_FOUND TRUE)
    set(OpenSSL_FOUND TRUE)
  elseif("${package}" STREQUAL "ZLIB")
    # The SDK's zlib on a Mac; the check compiles against Debian's headers.
    _morvane_headers_only_target(ZLIB::ZLIB FOLDERS "${_morvane_check_include}")
    set(ZLIB_FOUND TRUE)
  elseif("${package}" STREQUAL "nlohmann_json")
    _morvane_headers_only_target(nlohmann_json::nlohmann_json FOLDERS "${_morvane_check_include}")
    set(nlohmann_json_FOUND TRUE)
  elseif("${package}" STREQUAL "GTest")
    _morvane_headers_only_target(GTest::gtest FOLDERS "${_morvane_check_include}")
    _morvane_headers_only_target(GTest::gtest_main FOLDERS "${_morvane_check_include}" LINKS GTest::gtest)
    _morvane_headers_only_target(GTest::gmock FOLDERS "${_morvane_check_include}" LINKS GTest::gtest)
    set(GTest_FOUND TRUE)
    set(GTEST_FOUND TRUE)
  elseif("${package}" STREQUAL "Qt6")
    set(_qt "${_morvane_check_include}/qt6")
    _morvane_headers_only_target(Qt6::Core FOLDERS "${_qt}" "${_qt}/QtCore" DEFINITIONS QT_CORE_LIB)
    _morvane_headers_only_target(Qt6::Gui FOLDERS "${_qt}/QtGui" DEFINITIONS QT_GUI_LIB LINKS Qt6::Core)
    _morvane_headers_only_target(Qt6::Widgets
      FOLDERS "${_qt}/QtWidgets" DEFINITIONS QT_WIDGETS_LIB LINKS Qt6::Gui)
    _morvane_headers_only_target(Qt6::Svg FOLDERS "${_qt}/QtSvg" DEFINITIONS QT_SVG_LIB LINKS Qt6::Gui)
    _morvane_headers_only_target(Qt6::Network
      FOLDERS "${_qt}/QtNetwork" DEFINITIONS QT_NETWORK_LIB LINKS Qt6::Core)
    _morvane_headers_only_target(Qt6::Test FOLDERS "${_qt}/QtTest" DEFINITIONS QT_TESTLIB_LIB LINKS Qt6::Core)
    # The private headers (the window tests' qpa input queue) sit in a folder
    # named by Qt's version inside each module's folder.
    file(GLOB _qt_core_private LIST_DIRECTORIES true "${_qt}/QtCore/6.*")
    file(GLOB _qt_gui_private LIST_DIRECTORIES true "${_qt}/QtGui/6.*")
    _morvane_headers_only_target(Qt6::GuiPrivate
      FOLDERS "${_qt_core_private}" "${_qt_core_private}/QtCore" "${_qt_gui_private}" "${_qt_gui_private}/QtGui"
      LINKS Qt6::Gui)
    # What CMake's AUTOMOC and AUTORCC read to pick Qt's generation and tools.
    set_property(TARGET Qt6::Core PROPERTY INTERFACE_QT_MAJOR_VERSION 6)
    set_property(TARGET Qt6::Core APPEND PROPERTY COMPATIBLE_INTERFACE_STRING QT_MAJOR_VERSION)
    _morvane_host_qt_tool(moc)
    _morvane_host_qt_tool(rcc)
    file(STRINGS "${_qt}/QtCore/qconfig.h" _morvane_qt_version
         REGEX "^#define QT_VERSION_STR \"[0-9.]+\"")
    string(REGEX REPLACE ".*\"([0-9.]+)\".*" "\\1" Qt6_VERSION "${_morvane_qt_version}")
    string(REGEX MATCHALL "[0-9]+" _morvane_qt_version "${Qt6_VERSION}")
    list(GET _morvane_qt_version 0 Qt6Core_VERSION_MAJOR)
    list(GET _morvane_qt_version 1 Qt6Core_VERSION_MINOR)
    set(Qt6_FOUND TRUE)
  endif()
endmacro()

cmake_language(SET_DEPENDENCY_PROVIDER morvane_headers_only_package SUPPORTED_METHODS FIND_PACKAGE)
