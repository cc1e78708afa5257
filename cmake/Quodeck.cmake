# Helpers that keep every folder's CMakeLists.txt to a few lines.

# qd_add_folders(<folder>...)
# add_subdirectory for each folder, in order; a folder without a CMakeLists.txt fails the
# configure with its name, so that a list never skips a folder silently.
function(qd_add_folders)
  foreach(dir ${ARGN})
    if(NOT EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt")
      message(FATAL_ERROR "Folder '${dir}' is listed in ${CMAKE_CURRENT_LIST_FILE} but has no CMakeLists.txt")
    endif()
    add_subdirectory(${dir})
  endforeach()
endfunction()

# qd_library(<target> [DIR <folder>] [DEPS <targets or libs>...])
# A static library of every .cpp below <folder> (default: the current folder).
# The tree's root is the include root: #include "common/CCritSec.h".
function(qd_library target)
  cmake_parse_arguments(ARG "" "DIR" "DEPS" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# The link option that makes every reference of a shared object resolve inside it or in the
# libraries it links. clang links its sanitizer runtimes into executables only, so under a clang
# sanitizer build (the fuzz preset) a shared object keeps references to the runtime that the
# executable resolves, and the check is left out there.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
  set(QD_NO_UNDEFINED "")
else()
  set(QD_NO_UNDEFINED "-Wl,--no-undefined")
endif()

# Where libqdprocess.so, the process-wide platform state (platform/process/), is built: the
# install tree's system folder, where Windows keeps the libraries that hold that state.
set(QD_PROCESS_DIR ${PROJECT_BINARY_DIR}/install/System32)

# qd_module(<target> EXPORTS <file.map> DIR <folder> [LABEL <label>])
# The link rules of a shared object that is loaded with RTLD_LOCAL, built into <folder>:
# hidden symbols, only the names the version script lists are exported, every reference must
# resolve inside it or in the libraries it links (QD_NO_UNDEFINED). Its only run path is
# $ORIGIN-relative, to QD_PROCESS_DIR: it finds libqdprocess.so there, in the build tree and in
# an install tree alike, and never through the library search path. A test (labelled <label>,
# default e2e) checks with nm that nothing else is exported.
function(qd_module target)
  cmake_parse_arguments(ARG "" "EXPORTS;DIR;LABEL" "" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL e2e)
  endif()
  file(RELATIVE_PATH to_process ${ARG_DIR} ${QD_PROCESS_DIR})
  if(to_process STREQUAL "")
    set(run_path "$ORIGIN")
  else()
    set(run_path "$ORIGIN/${to_process}")
  endif()
  set_target_properties(${target} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${ARG_DIR}
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "${run_path}"
    LINK_DEPENDS ${ARG_EXPORTS})
  target_link_options(${target} PRIVATE
    ${QD_NO_UNDEFINED} -Wl,--version-script=${ARG_EXPORTS})
  add_test(NAME exports.${target}
    COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:${target}> -DMAP=${ARG_EXPORTS}
            -P ${PROJECT_SOURCE_DIR}/cmake/CheckExports.cmake)
  set_tests_properties(exports.${target} PROPERTIES LABELS ${ARG_LABEL})
endfunction()

# qd_served(<target>...)
# Names targets the default install tree needs to be served (what the host loads, runs or
# reads: the host itself, the deliverables, the components, the helpers, the resources and the
# samples). The aggregate target qd_serve (top-level CMakeLists.txt) builds them and nothing
# else; the run command builds only qd_serve. The test serve.targets checks that every output the
# build lays into <build>/install is among them and that no test code is.
function(qd_served)
  set_property(GLOBAL APPEND PROPERTY QD_SERVED_TARGETS ${ARGN})
endfunction()

# qd_deliverable(<target> OUTPUT_NAME <name> EXPORTS <file.map> [SUBDIR <folder>] [LABEL <label>]
#                SOURCES ... DEPS ...)
# A deliverable: a qd_module built into <install>/<folder>, stamped with the version record.
# It exports only its entry points and imports the process-wide state from libqdprocess.so.
# Being in the install tree, it is one of the served targets (qd_served).
function(qd_deliverable target)
  cmake_parse_arguments(ARG "" "OUTPUT_NAME;EXPORTS;SUBDIR;LABEL" "SOURCES;DEPS" ${ARGN})
  add_library(${target} SHARED ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${ARG_OUTPUT_NAME}
    PREFIX "")
  qd_module(${target} EXPORTS ${ARG_EXPORTS} DIR ${PROJECT_BINARY_DIR}/install/${ARG_SUBDIR} LABEL ${ARG_LABEL})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  qd_version_record(${target} FILE_NAME "${ARG_OUTPUT_NAME}.so" DESCRIPTION "${ARG_OUTPUT_NAME}")
  qd_served(${target})
endfunction()

# qd_version_record(<target> FILE_NAME <name> [DESCRIPTION <text>])
# Stamps the version record (platform/win32/VersionRecord.h) into a shared object: a generated
# source defining the exported object "QuodeckVersionRecord" with the project's version as
# file and product version. A deliverable's version script must export that name.
function(qd_version_record target)
  cmake_parse_arguments(ARG "" "FILE_NAME;DESCRIPTION" "" ${ARGN})
  set(QD_VR_FILE_NAME "${ARG_FILE_NAME}")
  set(QD_VR_DESCRIPTION "${ARG_DESCRIPTION}")
  set(QD_VR_FILE_VERSION "${PROJECT_VERSION}.0")
  set(QD_VR_PRODUCT_VERSION "${PROJECT_VERSION}.0")
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/${target}_VersionRecord.cpp)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/VersionRecord.cpp.in ${generated} @ONLY)
  target_sources(${target} PRIVATE ${generated})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

# qd_tests(<target> LABEL <label> [DIR <folder>] [EXCLUDE <folder>...] [FIXTURES <fixture>...]
#          [SINGLE] [COST <seconds>] [PER_CASE <suite>...] DEPS ...)
# One GoogleTest binary of every .cpp below <folder> (default: the current folder), leaving out
# the .cpp files below each EXCLUDE folder (relative to <folder>; a folder whose tests form a
# binary of their own); every test carries <label>, so `ctest -L <label>` runs one subsystem.
# FIXTURES names CTest fixtures every test requires (CTest runs their setup tests first); the
# fixture `office_fixtures` also gives the binary QD_OFFICE_FIXTURES_DIR (OfficeFixtures.h).
# Each test suite of the binary is one CTest test (named as the suite; `ctest -R <suite>` runs
# it), listed when CTest runs. SINGLE runs the whole binary as one CTest test named <target>
# instead: for cases that share a costly suite fixture (a resident office helper), which one
# process per suite would start again for every suite. PER_CASE names suites whose cases each
# need a process of their own (each case is then a test "Suite.Case"): cases that load the
# extension library from a tree of their own, which a process loads only once. COST (with
# SINGLE) is the test's usual run time: CTest starts the costliest tests first, so that a long
# test never begins last and holds up the run.
# The build never runs a test binary.
function(qd_tests target)
  cmake_parse_arguments(ARG "SINGLE" "LABEL;DIR;COST" "DEPS;EXCLUDE;FIXTURES;PER_CASE" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  foreach(excluded ${ARG_EXCLUDE})
    get_filename_component(excluded_dir ${excluded} ABSOLUTE BASE_DIR ${ARG_DIR})
    list(FILTER srcs EXCLUDE REGEX "^${excluded_dir}/")
  endforeach()
  if(NOT srcs)
    return()
  endif()
  add_executable(${target} ${srcs})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} qd_test_files GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${target} PRIVATE
    QD_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QD_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # Test files are compiled eight to a unit: most of a test file's compile time is the headers
  # it shares with its neighbours (GoogleTest, the standard library, the fixtures) and the
  # templates they instantiate, which a batch parses and generates once. The trap: a batch is
  # one translation unit, so names in a test file's anonymous namespace must differ from those of
  # the other files of its binary (a clash is a compile error naming both files; a shared helper
  # belongs in a header of tests/ instead). QD_UNITY_TESTS=OFF compiles each file alone.
  set_property(TARGET ${target} PROPERTY QD_TEST_BINARY ON)
  if(QD_UNITY_TESTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
  set(fixture_properties "")
  if(ARG_FIXTURES)
    set(fixture_properties FIXTURES_REQUIRED "${ARG_FIXTURES}")
    if("office_fixtures" IN_LIST ARG_FIXTURES)
      target_compile_definitions(${target} PRIVATE
        QD_OFFICE_FIXTURES_DIR="${PROJECT_BINARY_DIR}/office-fixtures")
    endif()
  endif()
  if(ARG_SINGLE)
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES LABELS ${ARG_LABEL} ${fixture_properties} TIMEOUT 900)
    if(ARG_COST)
      set_tests_properties(${target} PROPERTIES COST ${ARG_COST})
    endif()
  else()
    # One test per suite (cmake/QdSuiteTests.cmake says why), listed when CTest runs.
    set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
    file(GENERATE OUTPUT "${include_file}" CONTENT
"set(QD_SUITE_BINARY [==[$<TARGET_FILE:${target}>]==])
set(QD_SUITE_TARGET [==[${target}]==])
set(QD_SUITE_LABEL [==[${ARG_LABEL}]==])
set(QD_SUITE_FIXTURES [==[${ARG_FIXTURES}]==])
set(QD_SUITE_WORKDIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(QD_SUITE_PER_CASE [==[${ARG_PER_CASE}]==])
include([==[${PROJECT_SOURCE_DIR}/cmake/QdSuiteTests.cmake]==])
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
  endif()
endfunction()

find_package(Threads REQUIRED)

# qd_no_sanitizers(<target>)
# Builds <target> without the preset's sanitizer instrumentation (compile and link): for
# programs that load libraries which cannot run under a sanitizer, or that run under resource
# limits a sanitizer's shadow memory would exceed, and for the static libraries they link.
# The flag comes after the preset's -fsanitize=... on the command line and so cancels it.
function(qd_no_sanitizers target)
  target_compile_options(${target} PRIVATE -fno-sanitize=all)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE" OR type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
    target_link_options(${target} PRIVATE -fno-sanitize=all)
  endif()
endfunction()

# qd_pkg_modules(<prefix> <module>...)
# The pkg-config modules as the imported target PkgConfig::<prefix> (pkg_check_modules ...
# REQUIRED IMPORTED_TARGET), with the same compile flags in every configure of a tree.
# The trap: FindPkgConfig moves the "-isystem <dir>" flags a module gives (krb5 does) from the
# other flags into the include directories only when it runs pkg-config, and not when it takes
# the answer it cached in an earlier configure. The first configure of a tree would put <dir>
# among the include directories and every later configure among the compile options, at another
# place in each compile command, and the second configure would rebuild every object that uses
# the module. Here such flags always land among the include directories, behind those of -I, as
# the first configure has them.
function(qd_pkg_modules prefix)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET ${ARGN})
  set(target PkgConfig::${prefix})
  get_target_property(options ${target} INTERFACE_COMPILE_OPTIONS)
  if(NOT options)
    return()
  endif()
  set(kept "")
  set(dirs "")
  set(next_is_dir FALSE)
  foreach(option IN LISTS options)
    if(next_is_dir)
      list(APPEND dirs "${option}")
      set(next_is_dir FALSE)
    elseif(option STREQUAL "-isystem")
      set(next_is_dir TRUE)
    elseif(option MATCHES "^-isystem(.+)$")
      list(APPEND dirs "${CMAKE_MATCH_1}")
    else()
      list(APPEND kept "${option}")
    endif()
  endforeach()
  if(dirs)
    set_property(TARGET ${target} PROPERTY INTERFACE_COMPILE_OPTIONS ${kept})
    set_property(TARGET ${target} APPEND PROPERTY INTERFACE_INCLUDE_DIRECTORIES ${dirs})
  endif()
endfunction()
