# Warnings, hardening and sanitizers, each on one interface target.

# Off for whoever builds from source with another compiler; scripts/test and
# CI turn it on.
option(ZOLVAR_WERROR "Treat warnings as errors" OFF)
option(ZOLVAR_SANITIZE "Build everything with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(ZOLVAR_FUZZ "Build the libFuzzer targets (clang; implies ZOLVAR_SANITIZE)" OFF)
# A sanitized build as ZOLVAR_SANITIZE's (glibc launchers, instrumented), with
# ThreadSanitizer instead of those two.
option(ZOLVAR_THREAD_SANITIZE "Build everything with ThreadSanitizer" OFF)
if(ZOLVAR_FUZZ OR ZOLVAR_THREAD_SANITIZE)
  set(ZOLVAR_SANITIZE ON CACHE BOOL "" FORCE)
endif()
if(ZOLVAR_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

add_library(zolvar_warnings INTERFACE)
target_compile_options(zolvar_warnings INTERFACE -Wall -Wextra $<$<BOOL:${ZOLVAR_WERROR}>:-Werror>)
# GCC 12 at -O3 takes libstdc++'s "literal" + std::string for an overlapping
# copy inside the library header (a false positive that GCC 13 no longer
# reports); a Release build would otherwise stop at every such line.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(zolvar_warnings INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
endif()

# Flags of a system binary: the launcher runtime is built with them for
# every target and the tool links launchers with the matching linker flags.
# Control-flow protection is per architecture; fortified calls exist in
# glibc only.
set(ZOLVAR_HARDENING_FLAGS -fPIE -fstack-protector-strong -O2)
function(zolvar_branch_protection_flag arch out)
  if(arch STREQUAL "aarch64")
    set(${out} -mbranch-protection=standard PARENT_SCOPE)
  else()
    set(${out} -fcf-protection PARENT_SCOPE)
  endif()
endfunction()
zolvar_branch_protection_flag(${CMAKE_SYSTEM_PROCESSOR} ZOLVAR_HOST_BRANCH_PROTECTION)
add_library(zolvar_hardening INTERFACE)
target_compile_options(zolvar_hardening INTERFACE
  ${ZOLVAR_HARDENING_FLAGS} ${ZOLVAR_HOST_BRANCH_PROTECTION} -D_FORTIFY_SOURCE=2)

set(ZOLVAR_SANITIZER_FLAGS "")
if(ZOLVAR_THREAD_SANITIZE)
  set(ZOLVAR_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(ZOLVAR_SANITIZE)
  set(ZOLVAR_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
endif()
if(ZOLVAR_SANITIZE)
  add_compile_options(${ZOLVAR_SANITIZER_FLAGS})
  # The instrumentation confuses GCC's flow analysis in library headers
  # (<regex>), which then reports false uninitialised uses.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(zolvar_warnings INTERFACE -Wno-maybe-uninitialized)
  endif()
  add_link_options(${ZOLVAR_SANITIZER_FLAGS})
endif()
