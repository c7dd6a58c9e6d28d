# Warnings, hardening and sanitizers, each on one interface target.

option(ZOLVAR_WERROR "Treat warnings as errors" ON)
option(ZOLVAR_SANITIZE "Build everything with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(ZOLVAR_FUZZ "Build the libFuzzer targets (clang; implies ZOLVAR_SANITIZE)" OFF)
if(ZOLVAR_FUZZ)
  set(ZOLVAR_SANITIZE ON CACHE BOOL "" FORCE)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

add_library(zolvar_warnings INTERFACE)
target_compile_options(zolvar_warnings INTERFACE -Wall -Wextra $<$<BOOL:${ZOLVAR_WERROR}>:-Werror>)

# Flags of a system binary: the launcher runtime is built with them and the
# tool links launchers with the matching linker flags.
add_library(zolvar_hardening INTERFACE)
target_compile_options(zolvar_hardening INTERFACE
  -fPIE -fstack-protector-strong -fcf-protection -D_FORTIFY_SOURCE=2 -O2)

set(ZOLVAR_SANITIZER_FLAGS "")
if(ZOLVAR_SANITIZE)
  set(ZOLVAR_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
  add_compile_options(${ZOLVAR_SANITIZER_FLAGS})
  # The instrumentation confuses GCC's flow analysis in library headers
  # (<regex>), which then reports false uninitialised uses.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(zolvar_warnings INTERFACE -Wno-maybe-uninitialized)
  endif()
  add_link_options(${ZOLVAR_SANITIZER_FLAGS})
endif()
