# cmake -DNINJA=<ninja> -DBUILD=<build folder> -DSOURCE=<source folder> -P CheckServeTarget.cmake
# Checks the aggregate target qd_serve (the run command's build) against the build's own rules:
# every output the build lays into <build>/install must be among what qd_serve builds (else the
# run command would serve a tree missing it, or one left over from an older build), and nothing
# qd_serve builds may come from the tests, the fuzz targets or GoogleTest (else the run command
# would compile binaries the server never runs).
cmake_minimum_required(VERSION 3.25)
# What qd_serve builds: every file of its dependency graph (ninja's graph names each file by a
# node of its own: [label="<path>"]; the build steps are ellipse nodes). The outputs of the
# build: "<path>: <rule>" per line.
foreach(tool inputs targets)
  if(tool STREQUAL "inputs")
    set(args -t graph qd_serve)
  else()
    set(args -t targets all)
  endif()
  execute_process(COMMAND ${NINJA} -C ${BUILD} ${args}
    OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "ninja ${args} failed in ${BUILD}: ${err}")
  endif()
  string(REPLACE ";" "\\;" out "${out}")
  string(REPLACE "\n" ";" lines "${out}")
  set(${tool})
  foreach(line ${lines})
    if(tool STREQUAL "inputs")
      if(NOT line MATCHES "\\[label=\"([^\"]*)\"\\]$")
        continue()
      endif()
      set(line "${CMAKE_MATCH_1}")
    else()
      string(REGEX REPLACE ": [^:]*$" "" line "${line}")
    endif()
    # Outputs of custom commands are named by absolute path too; sources by theirs.
    string(REPLACE "${BUILD}/" "" line "${line}")
    string(REPLACE "${SOURCE}/" "" line "${line}")
    list(APPEND ${tool} "${line}")
  endforeach()
endforeach()
list(REMOVE_DUPLICATES inputs)

set(missing)
foreach(output ${targets})
  if(output MATCHES "^install/" AND NOT output IN_LIST inputs)
    list(APPEND missing "${output}")
  endif()
endforeach()
list(REMOVE_DUPLICATES missing)
set(unwanted)
foreach(input ${inputs})
  if(input MATCHES "^(tests|fuzz)/" OR input MATCHES "/lib(gtest|gmock)[^/]*$")
    list(APPEND unwanted "${input}")
  endif()
endforeach()
if(missing OR unwanted)
  list(JOIN missing "\n  " missing_text)
  list(JOIN unwanted "\n  " unwanted_text)
  message(FATAL_ERROR "qd_serve misses outputs of the install tree:\n  ${missing_text}\n"
                      "qd_serve builds what only tests use:\n  ${unwanted_text}\n"
                      "(qd_served in cmake/Quodeck.cmake names the targets of the served tree)")
endif()
list(LENGTH inputs count)
message(STATUS "qd_serve builds the whole install tree from ${count} inputs, none of them test code")
