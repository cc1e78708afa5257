# What makes a build cheaper without changing what it builds: the compiler cache and a faster
# linker, each used only where it is installed (scripts/install-deps.sh installs both). QD_CCACHE
# and QD_MOLD turn either off.

# ccache, keyed on paths relative to the source tree: a second clone of the tree reuses the
# objects of the first where the command lines match (the product libraries; test sources carry
# their build's absolute paths in definitions and so miss).
option(QD_CCACHE "Compile through ccache when it is installed" ON)
find_program(QD_CCACHE_PROGRAM ccache)
if(QD_CCACHE AND QD_CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(launcher env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1 ${QD_CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
endif()

# mold links the test binaries and the shared objects several times faster than ld.bfd.
option(QD_MOLD "Link with mold when it is installed" ON)
find_program(QD_MOLD_PROGRAM ld.mold)
if(QD_MOLD AND QD_MOLD_PROGRAM)
  add_link_options(-fuse-ld=mold)
endif()

# Precompiled headers for the test binaries, clang only (the sanitizer builds): clang loads a
# precompiled header lazily, which a measurement showed cuts a typical file of this tree by a
# third to two thirds; g++ reads its whole (100+ MB) image for every file and gained nothing, so
# the default build compiles each file as written, which also keeps every file's own includes
# checked. The product libraries go without: ccache cannot reuse an object compiled with a
# precompiled header, and a second clone's product objects come from the cache, which is worth
# more than the header (test objects never do: their batches name the clone's own paths).
# qd_precompile_headers() runs after every target exists and gives each test binary its own
# header (a header is only valid with its target's exact flags). QD_PCH=OFF turns it off.
option(QD_PCH "Precompile the standard and GoogleTest headers of the test binaries in clang builds" ON)
function(qd_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    qd_collect_targets(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()
function(qd_precompile_headers)
  if(NOT QD_PCH OR NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  set(std_headers <algorithm> <atomic> <chrono> <cstdint> <cstring> <filesystem> <fstream>
      <functional> <map> <memory> <mutex> <optional> <sstream> <string> <string_view> <thread>
      <unordered_map> <vector>)
  qd_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|EXECUTABLE|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
    list(LENGTH sources count)
    # One file gains nothing from a header made for it alone.
    if(count LESS 2)
      continue()
    endif()
    get_target_property(is_test ${target} QD_TEST_BINARY)
    if(NOT is_test)
      continue()
    endif()
    set(headers ${std_headers} <gtest/gtest.h> <gmock/gmock.h>)
    list(TRANSFORM headers PREPEND "$<$<COMPILE_LANGUAGE:CXX>:")
    list(TRANSFORM headers APPEND ">")
    target_precompile_headers(${target} PRIVATE ${headers})
  endforeach()
endfunction()
