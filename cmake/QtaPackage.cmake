# qta_platform_sources(<var>)
#
# Sets <var> to every .cpp in the calling folder that belongs to this
# platform: *_windows.cpp (and tests *_windows_test.cpp) only on Windows,
# *_posix.cpp (*_posix_test.cpp) everywhere else.
function(qta_platform_sources var)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "_posix(_test)?\\.cpp$")
  else()
    list(FILTER sources EXCLUDE REGEX "_windows(_test)?\\.cpp$")
  endif()
  set(${var} ${sources} PARENT_SCOPE)
endfunction()

# qta_package(<name> [DEPS <targets...>])
#
# Makes the static library qta_<name> from every .cpp in the calling folder.
# Files ending in _windows.cpp are built only for Windows and files ending in
# _posix.cpp only elsewhere, so a platform seam is one header plus one file
# per platform. Headers are included as "<name>/<file>.h" from src/.
function(qta_package name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  qta_platform_sources(sources)
  add_library(qta_${name} STATIC ${sources})
  target_include_directories(qta_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(qta_${name} PUBLIC ${ARG_DEPS})
  target_compile_definitions(qta_${name} PUBLIC QTA_VERSION="${QTA_VERSION}")
endfunction()

# qta_test(<name> [DEPS <targets...>] [LABELS <labels...>] [ENVIRONMENT <VAR=value...>])
#
# Makes the GoogleTest executable <name>_tests from every .cpp in the calling
# folder and registers its cases with CTest, each run with the environment
# given. The test binaries can find the other executables of the build
# through QTA_BUILD_DIR. In the Windows cross build the whole binary is one
# CTest test: each test starts a Wine process, and listing the cases would
# start one per case.
function(qta_test name)
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS;ENVIRONMENT" ${ARGN})
  qta_platform_sources(sources)
  if(NOT sources)
    message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR} has no tests for this platform: name it only in the other's list")
  endif()
  add_executable(${name}_tests ${sources})
  target_link_libraries(${name}_tests PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name}_tests PRIVATE
    QTA_BUILD_DIR="${CMAKE_BINARY_DIR}" QTA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set(labels ${name})
  if(ARG_LABELS)
    list(APPEND labels ${ARG_LABELS})
  endif()
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${name}_tests COMMAND ${name}_tests)
    # A whole suite in one Wine process: a hang (a Wine service that never
    # answers) fails the suite after 10 minutes instead of holding CI.
    set_tests_properties(${name}_tests PROPERTIES LABELS "${labels}" ENVIRONMENT "${ARG_ENVIRONMENT}" TIMEOUT 600)
  else()
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${labels}" ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
endfunction()

# qta_bench(<name> [DEPS <targets...>])
#
# Makes the benchmark executable <name>_bench from every .cpp in the calling
# folder, linked with Google Benchmark (bring your own main, or link
# benchmark::benchmark_main through DEPS). scripts/bench runs every *_bench.
function(qta_bench name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name}_bench ${sources})
  target_link_libraries(${name}_bench PRIVATE ${ARG_DEPS} benchmark::benchmark)
  target_compile_definitions(${name}_bench PRIVATE
    QTA_BUILD_DIR="${CMAKE_BINARY_DIR}" QTA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endfunction()
