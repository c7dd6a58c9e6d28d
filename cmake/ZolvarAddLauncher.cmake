# zolvar_add_launcher(<name> PROGRAM <target or file> [PROGRAM_DESTINATION <dest>]
#                     [DIRECTORY <dir>] [FILES <item>...] [OUTPUT <file>]
#                     [SPEC <template>] [LEVEL <n>] [WINDOW_LOG <n>]
#                     [CACHE [CACHE_NAME <name>]] [KEEP_TIMES] [BUNDLE_LIBRARIES]
#                     [ARGV0 launcher|program]
#                     [TARGET <target>])
#
# Adds the target <name>, built by default, that packs an application into
# one self-extracting executable, <OUTPUT> (default:
# ${CMAKE_CURRENT_BINARY_DIR}/onefile/<name>). The application is staged
# into ${CMAKE_CURRENT_BINARY_DIR}/<name>.stage first:
#
#   PROGRAM    an executable target or a file: what the launcher runs. It
#              sits at the top of the tree, or at PROGRAM_DESTINATION.
#   PROGRAM_DESTINATION  where the program goes in the tree, as a
#              destination of FILES (e.g. "bin/").
#   DIRECTORY  a directory whose whole content is copied to the top of the
#              tree (data files, scripts, libraries laid out as they run).
#   FILES      further files or targets, each "<source>" (placed at the top
#              under its own name) or "<destination>=<source>", where a
#              destination ending in "/" is a directory that keeps the
#              source's name (e.g. "lib/=mylib" for a shared library found
#              through the run path $ORIGIN/lib). A shared library target is
#              placed under its soname.
#   SPEC, WINDOW_LOG, TARGET  as --spec, --window-log and --target of
#              `zolvar pack` (default target x86_64-linux-musl: a static
#              launcher for any x86-64 Linux).
#   LEVEL      as --level; without it, ZOLVAR_LEVEL if that is set, else 3
#              for a Debug build and 19 for any other.
#   CACHE_NAME as --cache-name: the application's name in the default cached
#              template (default: the file name of OUTPUT).
#   CACHE, KEEP_TIMES  as --cache and --keep-times (SOURCE_DATE_EPOCH in
#              the build's environment clamps the times).
#   BUNDLE_LIBRARIES  as --bundle-libraries: the tree carries the shared
#              libraries its programs and libraries need, the C library and
#              its loader included, so that it runs on any Linux of the
#              target's machine (needs patchelf where the launcher is packed).
#   ARGV0      as --argv0: "program" gives the program its own unpacked
#              path as argument zero (an interpreter finds its library
#              beside itself so), "launcher", the default, the launcher's.
#
# With an installed zolvar, SPEC, LEVEL and WINDOW_LOG are checked when the
# project is configured (`zolvar check-spec`).
# Targets may be defined before or after the call, anywhere in the project;
# a name that is neither a file nor, at the end of the configuration, a
# target is an error then. Relative paths are taken from the current source
# directory. The launcher is packed again whenever the program, a file, a
# file in DIRECTORY (new files are noticed at the next build), the tool or
# its runtime changes. The output path is kept in the target's
# ZOLVAR_LAUNCHER_FILE property, e.g. for install(PROGRAMS).

set(ZOLVAR_LEVEL "" CACHE STRING
    "zstd level of the launchers that name no LEVEL (empty: 3 for Debug builds, 19 otherwise)")

# The source of a target or a file as a path (a generator expression for a
# target) and the name it is staged under; adds it to `depends`. A name
# without a slash that is neither a target yet nor an existing file is taken
# for a target defined later and added to `later_targets`.
macro(_zolvar_source item out_source out_name)
  set(_zolvar_file "${item}")
  cmake_path(ABSOLUTE_PATH _zolvar_file BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT TARGET "${item}" AND (item MATCHES "/" OR EXISTS "${_zolvar_file}"))
    set(${out_source} "${_zolvar_file}")
    cmake_path(GET _zolvar_file FILENAME ${out_name})
    list(APPEND depends "${_zolvar_file}")
  else()
    if(NOT TARGET "${item}")
      list(APPEND later_targets "${item}")
    endif()
    # Both names are generator expressions, so that the target's type is
    # known only when the build files are written.
    set(_zolvar_shared "$<STREQUAL:$<TARGET_PROPERTY:${item},TYPE>,SHARED_LIBRARY>")
    set(${out_source} "$<TARGET_FILE:${item}>")
    set(${out_name} "$<${_zolvar_shared}:$<TARGET_SONAME_FILE_NAME:${item}>>$<$<NOT:${_zolvar_shared}>:$<TARGET_FILE_NAME:${item}>>")
    list(APPEND depends "${item}")
  endif()
endmacro()

# "<destination>" for a source staged as `source_name`: a destination that
# is empty or ends in "/" keeps the name.
function(_zolvar_destination destination source_name out)
  if(destination STREQUAL "" OR destination MATCHES "/$")
    string(APPEND destination "${source_name}")
  endif()
  set(${out} "${destination}" PARENT_SCOPE)
endfunction()

# Asks an installed tool whether it takes the template and settings, so that
# a bad one is reported when the project is configured. Inside the zolvar
# tree the tool is built later, and packing reports it.
function(_zolvar_check_settings name spec)
  get_target_property(imported zolvar::zolvar IMPORTED)
  if(NOT imported OR (spec STREQUAL "" AND NOT ARGN))
    return()
  endif()
  get_target_property(tool zolvar::zolvar IMPORTED_LOCATION)
  set(template "")
  if(NOT spec STREQUAL "")
    set(template -- "${spec}")
  endif()
  execute_process(COMMAND "${tool}" check-spec ${ARGN} ${template}
                  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE problem)
  if(NOT status EQUAL 0)
    string(STRIP "${problem}" problem)
    message(FATAL_ERROR "zolvar_add_launcher(${name}): ${problem}")
  endif()
endfunction()

# Run at the end of the configuration for names taken for targets.
function(_zolvar_require_targets name source_dir)
  foreach(item IN LISTS ARGN)
    if(NOT TARGET "${item}")
      message(FATAL_ERROR
              "zolvar_add_launcher(${name}): ${item} is neither a target of the project nor "
              "a file in ${source_dir}; define the target, or give the file's "
              "path (e.g. ./${item} for a file made by the build)")
    endif()
  endforeach()
endfunction()

function(zolvar_add_launcher name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "CACHE;KEEP_TIMES;BUNDLE_LIBRARIES" "PROGRAM;PROGRAM_DESTINATION;DIRECTORY;OUTPUT;SPEC;LEVEL;WINDOW_LOG;ARGV0;TARGET;CACHE_NAME"
                        "FILES")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR
            "zolvar_add_launcher(${name}): unexpected arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT ARG_PROGRAM)
    message(FATAL_ERROR "zolvar_add_launcher(${name}): PROGRAM is required")
  endif()
  if(NOT TARGET zolvar::zolvar)
    message(FATAL_ERROR "zolvar_add_launcher(${name}): the zolvar tool is not known here; "
                        "call find_package(zolvar CONFIG REQUIRED) first")
  endif()

  set(stage "${CMAKE_CURRENT_BINARY_DIR}/${name}.stage")
  set(stage_script "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/ZolvarStage.cmake")
  if(ARG_OUTPUT)
    cmake_path(ABSOLUTE_PATH ARG_OUTPUT BASE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
               OUTPUT_VARIABLE output)
  else()
    set(output "${CMAKE_CURRENT_BINARY_DIR}/onefile/${name}")
  endif()

  # Each manifest line is "<destination>\t<source>" (or "#\t<file>", not
  # staged); sources of targets are generator expressions resolved when the
  # build files are written.
  set(manifest "")
  set(depends "")
  set(later_targets "")

  _zolvar_source("${ARG_PROGRAM}" program_source program_name)
  _zolvar_destination("${ARG_PROGRAM_DESTINATION}" "${program_name}" program_path)
  string(APPEND manifest "${program_path}\t${program_source}\n")

  if(ARG_DIRECTORY)
    cmake_path(ABSOLUTE_PATH ARG_DIRECTORY BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}"
               OUTPUT_VARIABLE directory)
    if(NOT IS_DIRECTORY "${directory}")
      message(FATAL_ERROR "zolvar_add_launcher(${name}): DIRECTORY ${directory} is not a directory")
    endif()
    string(APPEND manifest "/\t${directory}\n")
    file(GLOB_RECURSE directory_files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${directory}/*")
    list(APPEND depends ${directory_files})
    # Listed so that the manifest, and with it the launcher, changes when a
    # file is removed too.
    foreach(file IN LISTS directory_files)
      string(APPEND manifest "#\t${file}\n")
    endforeach()
  endif()

  foreach(item IN LISTS ARG_FILES)
    set(destination "")
    if(item MATCHES "^([^=]+)=(.+)$")
      set(destination "${CMAKE_MATCH_1}")
      set(item "${CMAKE_MATCH_2}")
    endif()
    _zolvar_source("${item}" item_source item_name)
    _zolvar_destination("${destination}" "${item_name}" item_path)
    string(APPEND manifest "${item_path}\t${item_source}\n")
  endforeach()
  if(later_targets)
    cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL
                              _zolvar_require_targets [[${name}]]
                              [[${CMAKE_CURRENT_SOURCE_DIR}]] ${later_targets})")
  endif()

  set(manifest_file "${CMAKE_CURRENT_BINARY_DIR}/${name}.manifest-$<CONFIG>")
  file(GENERATE OUTPUT "${manifest_file}" CONTENT "${manifest}")

  set(pack_options "")
  set(settings "")
  if(DEFINED ARG_SPEC)
    list(APPEND pack_options --spec "${ARG_SPEC}")
  endif()
  if(NOT DEFINED ARG_LEVEL AND NOT ZOLVAR_LEVEL STREQUAL "")
    set(ARG_LEVEL "${ZOLVAR_LEVEL}")
  endif()
  if(DEFINED ARG_LEVEL)
    list(APPEND settings --level "${ARG_LEVEL}")
  else()
    # Level 19 takes seconds for a large tree on every rebuild, for no
    # difference in start time.
    list(APPEND pack_options --level "$<IF:$<CONFIG:Debug>,3,19>")
  endif()
  if(DEFINED ARG_WINDOW_LOG)
    list(APPEND settings --window-log "${ARG_WINDOW_LOG}")
  endif()
  if(ARG_CACHE)
    list(APPEND pack_options --cache)
  endif()
  if(DEFINED ARG_CACHE_NAME)
    if(NOT ARG_CACHE)
      message(FATAL_ERROR "zolvar_add_launcher(${name}): CACHE_NAME needs CACHE")
    endif()
    list(APPEND pack_options --cache-name "${ARG_CACHE_NAME}")
  endif()
  if(ARG_KEEP_TIMES)
    list(APPEND pack_options --keep-times)
  endif()
  if(ARG_BUNDLE_LIBRARIES)
    # Said when configuring, as a bad template is, not at the first build.
    find_program(ZOLVAR_PATCHELF patchelf)
    if(NOT ZOLVAR_PATCHELF)
      message(FATAL_ERROR "zolvar_add_launcher(${name}): BUNDLE_LIBRARIES edits ELF objects with "
                          "patchelf, which is not on PATH (Debian package patchelf)")
    endif()
    list(APPEND pack_options --bundle-libraries)
  endif()
  if(DEFINED ARG_ARGV0)
    if(NOT ARG_ARGV0 MATCHES "^(launcher|program)$")
      message(FATAL_ERROR "zolvar_add_launcher(${name}): ARGV0 ${ARG_ARGV0}: not launcher or program")
    endif()
    list(APPEND pack_options --argv0 "${ARG_ARGV0}")
  endif()
  if(DEFINED ARG_TARGET)
    list(APPEND pack_options --target "${ARG_TARGET}")
  endif()
  list(APPEND pack_options ${settings})
  _zolvar_check_settings("${name}" "${ARG_SPEC}" ${settings})

  # Inside the zolvar tree the tool and runtime are built first; from an
  # installed package they are files whose change re-packs.
  if(TARGET zolvar_runtime_files)
    list(APPEND depends zolvar zolvar_runtime_files zolvar_runtime zolvar_main)
  else()
    get_property(tool_files GLOBAL PROPERTY ZOLVAR_PACKAGE_FILES)
    list(APPEND depends ${tool_files})
  endif()

  cmake_path(GET output PARENT_PATH output_directory)
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" -DMANIFEST=${manifest_file} -DSTAGE=${stage}
            -P "${stage_script}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${output_directory}"
    COMMAND "$<TARGET_FILE:zolvar::zolvar>" pack "${stage}" --program "${program_path}"
            -o "${output}" --quiet ${pack_options}
    DEPENDS ${depends} "${manifest_file}" "${stage_script}"
    COMMENT "Packing ${name}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS "${output}")
  set_target_properties(${name} PROPERTIES ZOLVAR_LAUNCHER_FILE "${output}")
endfunction()
