# Fails when a runtime folder includes one that is not below it. The floors,
# from the bottom up: common/ and format/ (the format, shared with the tool,
# includes nothing but itself); payload/ and naming/; supervise/; launcher/.
# A folder includes only itself and folders on lower floors, never another
# folder of its own floor. Nothing of the runtime includes tool/ or tests/.
# Unit tests beside the sources may include anything.
#
#   cmake -DZOLVAR_SOURCE_DIR=<repository> -P cmake/CheckRuntimeLayers.cmake

set(floor_common 0)
set(floor_format 0)
set(floor_payload 1)
set(floor_naming 1)
set(floor_supervise 2)
set(floor_launcher 3)
set(floor_tool 4)
set(floor_tests 4)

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
      if(included STREQUAL folder)
        continue()
      endif()
      if(NOT DEFINED floor_${included} OR NOT floor_${included} LESS floor_${folder})
        cmake_path(RELATIVE_PATH source BASE_DIRECTORY "${ZOLVAR_SOURCE_DIR}")
        string(APPEND violations "  ${source}: ${line}\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "A runtime folder includes one that is not below it:\n${violations}")
endif()
