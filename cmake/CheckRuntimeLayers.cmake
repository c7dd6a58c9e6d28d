# Fails when a runtime folder includes a folder above it. The layers, from
# the floor up: common/ and format/; payload/, naming/ and supervise/;
# launcher/. Nothing of the runtime includes tool/ or tests/. Unit tests
# beside the sources may include anything.
#
#   cmake -DZOLVAR_SOURCE_DIR=<repository> -P cmake/CheckRuntimeLayers.cmake

set(layer_common 0)
set(layer_format 0)
set(layer_payload 1)
set(layer_naming 1)
set(layer_supervise 1)
set(layer_launcher 2)
set(layer_tool 3)
set(layer_tests 3)

set(violations "")
foreach(folder common format payload naming supervise launcher)
  file(GLOB sources "${ZOLVAR_SOURCE_DIR}/${folder}/*.h" "${ZOLVAR_SOURCE_DIR}/${folder}/*.cc")
  foreach(source IN LISTS sources)
    if(source MATCHES "_test\\.cc$")
      continue()
    endif()
    file(STRINGS "${source}" includes REGEX "^#include \"[a-z_]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include \"([a-z_]+)/.*" "\\1" included "${line}")
      if(NOT DEFINED layer_${included})
        continue()
      endif()
      if(layer_${included} GREATER layer_${folder})
        cmake_path(RELATIVE_PATH source BASE_DIRECTORY "${ZOLVAR_SOURCE_DIR}")
        string(APPEND violations "  ${source}: ${line}\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "A runtime folder includes one above it:\n${violations}")
endif()
