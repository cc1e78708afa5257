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
