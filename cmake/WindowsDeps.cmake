# The libraries of the Windows cross build, under the target names the Linux
# build gets from find_package and pkg-config, so every src/*/CMakeLists.txt
# reads the same on both platforms.
#
# scripts/windows-deps builds them from Debian's source packages and links
# each one's prefix into QTA_WINDOWS_DEPS (build-windows-deps/ by default).
# Nothing here looks in the Linux system's /usr/include or /usr/lib: the
# header-only libraries have folders of their own, and zlib is the MinGW one.
get_filename_component(qta_repo_dir ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
set(QTA_WINDOWS_DEPS "${qta_repo_dir}/build-windows-deps"
    CACHE PATH "Prefixes of the Windows libraries, one folder per library (made by scripts/windows-deps)")

foreach(dep curl googletest cpp-httplib fmt nlohmann-json)
  if(NOT EXISTS ${QTA_WINDOWS_DEPS}/${dep})
    message(FATAL_ERROR "${QTA_WINDOWS_DEPS}/${dep} is missing: run scripts/windows-deps first")
  endif()
endforeach()

# Debian's libz-mingw-w64-dev: the static archive, never zlib1.dll's import
# library. Named before libcurl's package file looks for zlib, so the ZLIB::ZLIB
# that libcurl links is this one too.
find_library(ZLIB_LIBRARY NAMES libz.a REQUIRED)
find_path(ZLIB_INCLUDE_DIR zlib.h REQUIRED)
find_package(ZLIB REQUIRED)

# libcurl with Schannel and zlib: its own package file brings CURL_STATICLIB
# and the system libraries it links (ws2_32, crypt32, bcrypt, advapi32, winmm).
find_package(CURL CONFIG REQUIRED NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH PATHS ${QTA_WINDOWS_DEPS}/curl)
add_library(PkgConfig::CURL INTERFACE IMPORTED)
target_link_libraries(PkgConfig::CURL INTERFACE CURL::libcurl)

# GTest::gtest, GTest::gmock, GTest::gtest_main, GTest::gmock_main.
find_package(GTest CONFIG REQUIRED NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH PATHS ${QTA_WINDOWS_DEPS}/googletest)

# The single-header cpp-httplib over Winsock.
add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED)
set_target_properties(PkgConfig::HTTPLIB PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${QTA_WINDOWS_DEPS}/cpp-httplib/include
  INTERFACE_LINK_LIBRARIES ws2_32)

add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${QTA_WINDOWS_DEPS}/fmt/include
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${QTA_WINDOWS_DEPS}/nlohmann-json/include)
