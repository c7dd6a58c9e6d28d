# The launcher runtime, built once for every target whose toolchain is
# present into lib/zolvar/<target>/: its archives, a libzstd decoder and,
# for static targets, the C library's start files and archive, beside a
# descriptor, link.conf, of how the tool links a launcher from them. The
# descriptor is the one list of a target's files: the tool links what it
# names and the install rules copy what it names. The runtime uses no C++
# library, so a plain C compiler driver links it.

set(ZOLVAR_RUNTIME_SOURCES
  common/launcher_state.cc
  common/bounded_string.cc
  common/diagnostics.cc
  common/run_end.cc
  common/message_text.cc
  common/pinned_directory.cc
  common/thread_budget.cc
  common/write_fully.cc
  launcher/cached_directory.cc
  launcher/entry_extraction.cc
  launcher/code_filter.cc
  launcher/interpreter_fill.cc
  launcher/kept_times.cc
  launcher/target_directory.cc
  launcher/whole_check.cc
  launcher/parallel_unpack.cc
  launcher/stream_unpack.cc
  launcher/held_parent.cc
  launcher/parallel_removal.cc
  launcher/run_tree.cc
  launcher/thread_report.cc
  launcher/worker_threads.cc
  payload/payload_blob.cc
  payload/stream_reader.cc
  payload/decode_ring.cc
  payload/consumed_input.cc
  payload/payload_manifest.cc
  naming/path_spec.cc
  naming/path_spec_names.cc
  naming/run_stable.cc
  naming/random_token.cc
  naming/own_executable.cc
  supervise/child.cc
  supervise/signals.cc
  supervise/remove_tree.cc
)
# The process entry sits in an archive of its own so that test programs,
# which bring their own main, can link the rest.
set(ZOLVAR_RUNTIME_MAIN_SOURCE launcher/main.cc)
set(ZOLVAR_RUNTIME_COMPILE_FLAGS -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
    -ffunction-sections -fdata-sections)

# The file of memcpy and memmove for a static launcher: the compiler must
# not turn its loops back into calls of the functions it defines, and the C
# library calls it before there is a thread pointer to read a stack
# protector's canary from.
set(ZOLVAR_MEMORY_COPY_SOURCE common/memory_copy.cc)
set(ZOLVAR_MEMORY_COPY_FLAGS -O2 -fno-builtin -fno-tree-loop-distribute-patterns
    -fno-stack-protector)

set(ZOLVAR_DEFAULT_TARGET x86_64-linux-musl)
set(ZOLVAR_HOST_TARGET ${CMAKE_SYSTEM_PROCESSOR}-linux-gnu)
# A sanitized build tests its instrumented glibc runtime; the others are
# built there only for packing by default.
if(ZOLVAR_SANITIZE)
  option(ZOLVAR_CROSS_TARGETS "Build the runtimes of the other architectures found" OFF)
else()
  option(ZOLVAR_CROSS_TARGETS "Build the runtimes of the other architectures found" ON)
endif()

set_property(GLOBAL PROPERTY ZOLVAR_RUNTIME_FILES "")
set_property(GLOBAL PROPERTY ZOLVAR_BUILT_TARGETS "")
add_custom_target(zolvar_runtime_files ALL)

# Writes <target>/link.conf and records the files it names (the words that
# are not options), with the descriptor itself, for installation:
#   driver    the compiler driver that assembles and links; "cc" is the
#             host's ($CC, else cc, gcc or clang)
#   before    flags and files before the objects
#   archives  the runtime's archives, in link order
#   after     flags and files after them
function(zolvar_runtime_descriptor target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "DRIVER" "BEFORE;ARCHIVES;AFTER")
  set(text "# How zolvar links a launcher for ${target}.\ndriver ${ARG_DRIVER}\n")
  set(files link.conf)
  foreach(key BEFORE ARCHIVES AFTER)
    string(TOLOWER ${key} line)
    foreach(word IN LISTS ARG_${key})
      string(APPEND line " ${word}")
      if(NOT word MATCHES "^-")
        list(APPEND files ${word})
      endif()
    endforeach()
    string(APPEND text "${line}\n")
  endforeach()
  file(CONFIGURE OUTPUT ${ZOLVAR_RUNTIME_DIR}/${target}/link.conf CONTENT "${text}" @ONLY)
  list(TRANSFORM files PREPEND ${target}/)
  set_property(GLOBAL APPEND PROPERTY ZOLVAR_RUNTIME_FILES ${files})
  set_property(GLOBAL APPEND PROPERTY ZOLVAR_BUILT_TARGETS ${target})
endfunction()

# The host's glibc target, as CMake libraries: the unit tests link them and
# a sanitized build instruments them.
set(host_dir ${ZOLVAR_RUNTIME_DIR}/${ZOLVAR_HOST_TARGET})
add_library(zolvar_runtime STATIC ${ZOLVAR_RUNTIME_SOURCES})
add_library(zolvar_main STATIC ${ZOLVAR_RUNTIME_MAIN_SOURCE})
# The reading of templates alone, free of launcher state, for the tool's
# template check.
add_library(zolvar_template STATIC naming/path_spec_names.cc common/message_text.cc
  common/write_fully.cc)
foreach(target zolvar_runtime zolvar_main zolvar_template)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${ZSTD_INCLUDE_DIR})
  target_compile_options(${target} PRIVATE ${ZOLVAR_RUNTIME_COMPILE_FLAGS})
  target_link_libraries(${target} PRIVATE zolvar_warnings zolvar_hardening)
endforeach()
set_target_properties(zolvar_runtime zolvar_main PROPERTIES ARCHIVE_OUTPUT_DIRECTORY ${host_dir})
# glibc's own copies serve its launchers; this is for the unit test.
add_library(zolvar_memory_copy STATIC ${ZOLVAR_MEMORY_COPY_SOURCE})
target_include_directories(zolvar_memory_copy PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_options(zolvar_memory_copy PRIVATE ${ZOLVAR_MEMORY_COPY_FLAGS})
target_link_libraries(zolvar_memory_copy PRIVATE zolvar_warnings)
add_custom_command(
  OUTPUT ${host_dir}/libzstd.a
  COMMAND ${CMAKE_COMMAND} -E copy ${ZSTD_STATIC_LIBRARY} ${host_dir}/libzstd.a
  DEPENDS ${ZSTD_STATIC_LIBRARY})
add_custom_target(zolvar_runtime_${ZOLVAR_HOST_TARGET} DEPENDS ${host_dir}/libzstd.a)
add_dependencies(zolvar_runtime_files zolvar_runtime_${ZOLVAR_HOST_TARGET} zolvar_runtime
                 zolvar_main)
zolvar_runtime_descriptor(${ZOLVAR_HOST_TARGET} DRIVER cc BEFORE -pie
  ARCHIVES libzolvar_main.a libzolvar_runtime.a libzstd.a AFTER ${ZOLVAR_SANITIZER_FLAGS})

# Compiles each source, relative to `base`, with `compiler` and `flags` into
# an archive of the target's directory; appends the archive to `out_list`.
# The sources named after COLD get COLD_FLAGS after `flags`.
function(_zolvar_archive target name compiler archiver flags base sources out_list)
  cmake_parse_arguments(PARSE_ARGV 8 ARG "" "" "COLD;COLD_FLAGS")
  set(objects "")
  cmake_path(GET name STEM stem)
  foreach(relative IN LISTS sources)
    set(path ${base}/${relative})
    set(object ${PROJECT_BINARY_DIR}/runtime/${target}/${stem}/${relative}.o)
    set(source_flags ${flags})
    if(relative IN_LIST ARG_COLD)
      list(APPEND source_flags ${ARG_COLD_FLAGS})
    endif()
    add_custom_command(
      OUTPUT ${object}
      COMMAND ${compiler} ${source_flags} -MD -MF ${object}.d -c ${path} -o ${object}
      DEPENDS ${path} DEPFILE ${object}.d
      COMMENT "Building ${target} object ${relative}.o" COMMAND_EXPAND_LISTS VERBATIM)
    list(APPEND objects ${object})
  endforeach()
  set(archive ${ZOLVAR_RUNTIME_DIR}/${target}/${name})
  add_custom_command(
    OUTPUT ${archive}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${archive}
    COMMAND ${archiver} qcsD ${archive} ${objects}
    DEPENDS ${objects} COMMENT "Archiving ${target}/${name}" VERBATIM)
  set(${out_list} ${${out_list}} ${archive} PARENT_SCOPE)
endfunction()

# A runtime built with the compilers of `arch`: the GNU toolchain
# <arch>-linux-gnu-{gcc,g++,ar}, with the given C library.
#   LIBC_INCLUDE   musl's headers, in place of the toolchain's own (glibc)
#   KERNEL_INCLUDE the directory of the kernel's headers for `arch` (linux/,
#                  asm/, asm-generic/), which musl does not carry
#   LIBC_LIB       the directory of musl's start files and libc.a, which are
#                  copied beside the archives
function(zolvar_add_built_runtime target arch)
  cmake_parse_arguments(PARSE_ARGV 2 ARG "" "LIBC_INCLUDE;KERNEL_INCLUDE;LIBC_LIB" "")
  set(gnu ${arch}-linux-gnu)
  find_program(ZOLVAR_${arch}_CC ${gnu}-gcc)
  find_program(ZOLVAR_${arch}_CXX ${gnu}-g++)
  find_program(ZOLVAR_${arch}_AR ${gnu}-ar)
  if(NOT ZOLVAR_${arch}_CC OR NOT ZOLVAR_${arch}_CXX OR NOT ZOLVAR_${arch}_AR)
    message(STATUS "zolvar target ${target}: not built, ${gnu}-gcc, -g++ or -ar is missing")
    return()
  endif()
  if(NOT ARG_LIBC_INCLUDE)
    execute_process(COMMAND ${ZOLVAR_${arch}_CC} -print-file-name=Scrt1.o
                    OUTPUT_VARIABLE start_file OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${start_file}")
      message(STATUS "zolvar target ${target}: not built, the C library for ${gnu} is missing")
      return()
    endif()
  endif()
  set(dir ${ZOLVAR_RUNTIME_DIR}/${target})
  zolvar_branch_protection_flag(${arch} branch)
  set(common ${ZOLVAR_HARDENING_FLAGS} ${branch} -ffunction-sections -fdata-sections -DNDEBUG)
  if(ARG_LIBC_INCLUDE)
    execute_process(COMMAND ${ZOLVAR_${arch}_CC} -print-file-name=include
                    OUTPUT_VARIABLE compiler_include OUTPUT_STRIP_TRAILING_WHITESPACE)
    # The kernel's headers alone, without the glibc ones beside them.
    set(kernel ${PROJECT_BINARY_DIR}/runtime/${target}/kernel-include)
    file(MAKE_DIRECTORY ${kernel})
    foreach(part linux asm asm-generic)
      if(NOT EXISTS ${ARG_KERNEL_INCLUDE}/${part})
        message(STATUS "zolvar target ${target}: not built, no ${ARG_KERNEL_INCLUDE}/${part} "
                       "(linux-libc-dev)")
        return()
      endif()
      file(CREATE_LINK ${ARG_KERNEL_INCLUDE}/${part} ${kernel}/${part} SYMBOLIC)
    endforeach()
    list(APPEND common -nostdinc -isystem ${compiler_include} -isystem ${ARG_LIBC_INCLUDE}
         -isystem ${kernel})
    # libgcc's outline atomics find the CPU's features through glibc's
    # __getauxval, which musl does not have.
    if(arch STREQUAL "aarch64")
      list(APPEND common -mno-outline-atomics)
    endif()
  else()
    list(APPEND common -D_FORTIFY_SOURCE=2)
  endif()
  set(zstd ${ZOLVAR_ZSTD_SOURCE_DIR}/lib)
  set(warnings -Wall -Wextra)
  if(ZOLVAR_WERROR)
    list(APPEND warnings -Werror)
  endif()
  # Beside the decoder the runtime's own code is cold: optimised for size,
  # and libzstd without unwind tables (nothing unwinds through C), a static
  # launcher stays within 200 KiB.
  set(runtime_flags -std=c++20 ${common} -Os ${ZOLVAR_RUNTIME_COMPILE_FLAGS} ${warnings}
      -I${PROJECT_SOURCE_DIR} -I${zstd})
  # libzstd's decoder alone, with the upstream build's definitions.
  set(zstd_flags ${common} -fno-asynchronous-unwind-tables -DXXH_NAMESPACE=ZSTD_
      -DZSTD_LEGACY_SUPPORT=0 -DZSTD_MULTITHREAD=0 -DZSTD_TRACE=0 -DDEBUGLEVEL=0)
  file(GLOB zstd_sources RELATIVE ${zstd} ${zstd}/common/*.c ${zstd}/decompress/*.c)
  set(zstd_cold "")
  if(arch STREQUAL "x86_64")
    list(APPEND zstd_sources decompress/huf_decompress_amd64.S)
    # None of these slows the cycle of the reference or a Python tree
    # (bench/compare-runtimes), and together they take 37 KB off every
    # launcher. libzstd chooses at run time between a BMI2 build of each
    # decoding loop and a plain one, so each decoder left out counts twice.
    # One Huffman decoder, the double-symbol one: as fast as the pair on
    # these trees. The sequence decoder without prefetching alone: the other
    # serves matches farther back than the payload frames' 4 MiB windows.
    # What runs once a frame or a block is cold, and built for size.
    list(APPEND zstd_flags -DHUF_FORCE_DECOMPRESS_X2 -DZSTD_FORCE_DECOMPRESS_SEQUENCES_SHORT)
    set(zstd_cold common/debug.c common/entropy_common.c common/error_private.c
        common/fse_decompress.c common/pool.c common/threading.c common/zstd_common.c
        decompress/zstd_ddict.c decompress/zstd_decompress.c)
  endif()

  set(outputs "")
  _zolvar_archive(${target} libzolvar_main.a ${ZOLVAR_${arch}_CXX} ${ZOLVAR_${arch}_AR}
                  "${runtime_flags}" ${PROJECT_SOURCE_DIR} "${ZOLVAR_RUNTIME_MAIN_SOURCE}" outputs)
  _zolvar_archive(${target} libzolvar_runtime.a ${ZOLVAR_${arch}_CXX} ${ZOLVAR_${arch}_AR}
                  "${runtime_flags}" ${PROJECT_SOURCE_DIR} "${ZOLVAR_RUNTIME_SOURCES}" outputs)
  _zolvar_archive(${target} libzstd.a ${ZOLVAR_${arch}_CC} ${ZOLVAR_${arch}_AR}
                  "${zstd_flags}" ${zstd} "${zstd_sources}" outputs COLD ${zstd_cold}
                  COLD_FLAGS -Os)

  if(arch STREQUAL CMAKE_SYSTEM_PROCESSOR)
    set(driver cc)
  else()
    set(driver ${gnu}-gcc)
  endif()
  set(archives libzolvar_main.a libzolvar_runtime.a libzstd.a)
  set(copies "")
  if(ARG_LIBC_LIB AND arch STREQUAL "x86_64")
    # musl's x86-64 memcpy and memmove are a string move of eight bytes at a
    # time, tens of cycles to start, and the decoder copies matches of a few
    # to a few hundred bytes. An object, not an archive member: both names
    # must be defined before libc.a is searched, or its memmove would bring
    # in its memcpy beside this one. (musl's aarch64 memcpy is fast already.)
    set(copies memory_copy.o)
    set(object ${dir}/${copies})
    set(depfile ${PROJECT_BINARY_DIR}/runtime/${target}/${copies}.d)
    add_custom_command(
      OUTPUT ${object}
      COMMAND ${ZOLVAR_${arch}_CXX} ${runtime_flags} ${ZOLVAR_MEMORY_COPY_FLAGS}
              -DZOLVAR_C_LIBRARY_NAMES -MD -MF ${depfile}
              -c ${PROJECT_SOURCE_DIR}/${ZOLVAR_MEMORY_COPY_SOURCE} -o ${object}
      DEPENDS ${PROJECT_SOURCE_DIR}/${ZOLVAR_MEMORY_COPY_SOURCE} DEPFILE ${depfile}
      COMMENT "Building ${target} object ${copies}" COMMAND_EXPAND_LISTS VERBATIM)
    list(APPEND outputs ${object})
  endif()
  if(ARG_LIBC_LIB)
    # A static PIE: musl's self-relocating start file first, its C library
    # and libgcc last.
    set(libc_files rcrt1.o crti.o crtn.o libc.a)
    foreach(file IN LISTS libc_files)
      add_custom_command(
        OUTPUT ${dir}/${file}
        COMMAND ${CMAKE_COMMAND} -E copy ${ARG_LIBC_LIB}/${file} ${dir}/${file}
        DEPENDS ${ARG_LIBC_LIB}/${file} VERBATIM)
      list(APPEND outputs ${dir}/${file})
    endforeach()
    zolvar_runtime_descriptor(${target} DRIVER ${driver}
      BEFORE -static-pie -nostdlib -nostartfiles rcrt1.o crti.o
      ARCHIVES ${archives} AFTER ${copies} libc.a -lgcc crtn.o)
  else()
    zolvar_runtime_descriptor(${target} DRIVER ${driver} BEFORE -pie ARCHIVES ${archives} AFTER)
  endif()
  add_custom_target(zolvar_runtime_${target} DEPENDS ${outputs})
  add_dependencies(zolvar_runtime_files zolvar_runtime_${target})
  message(STATUS "zolvar target ${target}: built with ${ZOLVAR_${arch}_CXX}")
endfunction()

if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  zolvar_fetch_zstd_source()
  if(NOT ZOLVAR_ZSTD_SOURCE_DIR)
    message(WARNING "libzstd's source could not be fetched from the Debian archive: only "
                    "${ZOLVAR_HOST_TARGET} launchers are built, and the default target "
                    "${ZOLVAR_DEFAULT_TARGET} is missing")
  elseif(NOT EXISTS /usr/lib/x86_64-linux-musl/rcrt1.o)
    message(WARNING "zolvar target x86_64-linux-musl, the default: not built, musl is missing "
                    "(apt-get install musl-tools musl-dev, or scripts/install-deps)")
  else()
    # Debian keeps the kernel's asm/ for the host apart from linux/.
    set(kernel ${PROJECT_BINARY_DIR}/runtime/kernel-include-x86_64)
    file(MAKE_DIRECTORY ${kernel})
    file(CREATE_LINK /usr/include/linux ${kernel}/linux SYMBOLIC)
    file(CREATE_LINK /usr/include/asm-generic ${kernel}/asm-generic SYMBOLIC)
    file(CREATE_LINK /usr/include/x86_64-linux-gnu/asm ${kernel}/asm SYMBOLIC)
    zolvar_add_built_runtime(x86_64-linux-musl x86_64
      LIBC_INCLUDE /usr/include/x86_64-linux-musl KERNEL_INCLUDE ${kernel}
      LIBC_LIB /usr/lib/x86_64-linux-musl)
  endif()
  if(ZOLVAR_ZSTD_SOURCE_DIR AND ZOLVAR_CROSS_TARGETS)
    zolvar_add_built_runtime(aarch64-linux-gnu aarch64)
    if(ZOLVAR_aarch64_CXX)
      zolvar_fetch_arm64_musl()
    endif()
    if(ZOLVAR_ARM64_MUSL_ROOT)
      zolvar_add_built_runtime(aarch64-linux-musl aarch64
        LIBC_INCLUDE ${ZOLVAR_ARM64_MUSL_ROOT}/usr/include/aarch64-linux-musl
        KERNEL_INCLUDE /usr/aarch64-linux-gnu/include
        LIBC_LIB ${ZOLVAR_ARM64_MUSL_ROOT}/usr/lib/aarch64-linux-musl)
    endif()
  endif()
endif()
get_property(ZOLVAR_BUILT_TARGETS GLOBAL PROPERTY ZOLVAR_BUILT_TARGETS)

if(BUILD_TESTING)
  add_test(NAME runtime_include_layers
           COMMAND ${CMAKE_COMMAND} -DZOLVAR_SOURCE_DIR=${PROJECT_SOURCE_DIR}
                   -P ${PROJECT_SOURCE_DIR}/cmake/CheckRuntimeLayers.cmake)
  set_tests_properties(runtime_include_layers PROPERTIES LABELS unit)
endif()
