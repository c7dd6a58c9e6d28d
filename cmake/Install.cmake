# cmake --install: the tool in bin/, the launcher runtime of every target
# built in lib/zolvar/<target>/ (where the tool looks, relative to itself),
# and the CMake package in lib/cmake/zolvar/.

include(CMakePackageConfigHelpers)

# What each target's descriptor names, and the descriptor.
get_property(ZOLVAR_RUNTIME_FILE_NAMES GLOBAL PROPERTY ZOLVAR_RUNTIME_FILES)

# The tool is installed stripped, as the package has it, but for a Debug
# build; the runtime archives are not stripped either way.
install(CODE "if(NOT CMAKE_INSTALL_CONFIG_NAME STREQUAL \"Debug\")
  set(CMAKE_INSTALL_DO_STRIP TRUE)
endif()")
install(TARGETS zolvar RUNTIME DESTINATION bin)
# The tool packs with its runtime: a build of the tool alone leaves all that
# the install rules copy.
add_dependencies(zolvar zolvar_runtime_files)
foreach(file IN LISTS ZOLVAR_RUNTIME_FILE_NAMES)
  cmake_path(GET file PARENT_PATH target)
  install(FILES ${ZOLVAR_RUNTIME_DIR}/${file} DESTINATION lib/zolvar/${target})
endforeach()
# The runtimes of other architectures are data for the linker, as in a
# cross toolchain's packages.
set(overrides "")
foreach(target IN LISTS ZOLVAR_BUILT_TARGETS)
  # Only the C library's start files are objects lintian looks at.
  if(NOT target MATCHES "^${CMAKE_SYSTEM_PROCESSOR}-" AND target MATCHES "musl$")
    string(APPEND overrides "zolvar: binary-from-other-architecture [usr/lib/zolvar/${target}/*]\n")
  endif()
endforeach()
if(overrides)
  file(WRITE ${PROJECT_BINARY_DIR}/package/lintian-overrides "${overrides}")
  install(FILES ${PROJECT_BINARY_DIR}/package/lintian-overrides DESTINATION share/lintian/overrides
          RENAME zolvar)
endif()

set(ZOLVAR_PACKAGE_BUILD_DIR ${PROJECT_BINARY_DIR}/package)
configure_file(${PROJECT_SOURCE_DIR}/cmake/zolvarConfig.cmake.in
               ${ZOLVAR_PACKAGE_BUILD_DIR}/zolvarConfig.cmake @ONLY)
# Before 1.0 a minor version may change the interface. The tool runs
# whatever the consumer builds for, so the pointer size is not checked.
write_basic_package_version_file(${ZOLVAR_PACKAGE_BUILD_DIR}/zolvarConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion
                                 ARCH_INDEPENDENT)
install(FILES
          ${ZOLVAR_PACKAGE_BUILD_DIR}/zolvarConfig.cmake
          ${ZOLVAR_PACKAGE_BUILD_DIR}/zolvarConfigVersion.cmake
          ${PROJECT_SOURCE_DIR}/cmake/ZolvarAddLauncher.cmake
          ${PROJECT_SOURCE_DIR}/cmake/ZolvarStage.cmake
        DESTINATION lib/cmake/zolvar)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/zolvar)
# The pages that the README links, where its links find them.
file(GLOB ZOLVAR_DOC_PAGES ${PROJECT_SOURCE_DIR}/doc/*.md)
list(REMOVE_ITEM ZOLVAR_DOC_PAGES ${PROJECT_SOURCE_DIR}/doc/zolvar.1.md)
install(FILES ${ZOLVAR_DOC_PAGES} DESTINATION share/doc/zolvar/doc)
