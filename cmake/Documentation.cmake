# The manual page, rendered from doc/zolvar.1.md when the build runs, and
# the copyright and changelog files that a Debian package carries. All are
# installed with the tool; page and changelog compressed as Debian wants
# them (gzip -9, no name or time inside, so that the package is
# reproducible).

find_program(ZOLVAR_GZIP gzip REQUIRED)

file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog ZOLVAR_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT ZOLVAR_CHANGELOG_TOP MATCHES "^zolvar \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog starts with \"${ZOLVAR_CHANGELOG_TOP}\": "
                      "its first entry must be for version ${PROJECT_VERSION}")
endif()

set(ZOLVAR_DOC_DIR ${PROJECT_BINARY_DIR}/doc)
set(ZOLVAR_MAN_PAGE ${ZOLVAR_DOC_DIR}/zolvar.1)
add_custom_command(
  OUTPUT ${ZOLVAR_MAN_PAGE} ${ZOLVAR_MAN_PAGE}.gz
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR}/doc/zolvar.1.md
          -DOUTPUT=${ZOLVAR_MAN_PAGE} -DVERSION=${PROJECT_VERSION}
          -P ${PROJECT_SOURCE_DIR}/cmake/RenderManPage.cmake
  COMMAND ${ZOLVAR_GZIP} -9nkf ${ZOLVAR_MAN_PAGE}
  DEPENDS ${PROJECT_SOURCE_DIR}/doc/zolvar.1.md ${PROJECT_SOURCE_DIR}/cmake/RenderManPage.cmake
  COMMENT "Rendering the manual page"
  VERBATIM)
add_custom_command(
  OUTPUT ${ZOLVAR_DOC_DIR}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZOLVAR_DOC_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/packaging/changelog
          ${ZOLVAR_DOC_DIR}/changelog
  COMMAND ${ZOLVAR_GZIP} -9nf ${ZOLVAR_DOC_DIR}/changelog
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(zolvar_documentation ALL
                  DEPENDS ${ZOLVAR_MAN_PAGE}.gz ${ZOLVAR_DOC_DIR}/changelog.gz)
# The package installs them with the tool: a build of the tool alone
# (scripts/example's) still leaves everything cpack needs.
add_dependencies(zolvar zolvar_documentation)

install(FILES ${ZOLVAR_MAN_PAGE}.gz DESTINATION share/man/man1)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${ZOLVAR_DOC_DIR}/changelog.gz
        DESTINATION share/doc/zolvar)
