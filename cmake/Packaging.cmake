# cpack -G DEB: a Debian package of everything cmake --install installs,
# below /usr. Packing a launcher needs a C compiler driver, the assembler
# and linker, and the C library to link against; the tool itself needs
# libzstd and the C++ library, which dpkg-shlibdeps finds when present.

set(CPACK_PACKAGE_NAME zolvar)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "zolvar")
set(ZOLVAR_PACKAGE_MAINTAINER "zolvar maintainers <maintainers@zolvar.org>"
    CACHE STRING "Maintainer field of the Debian package: a name and a mail address")
set(CPACK_PACKAGE_CONTACT "${ZOLVAR_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "turns an application directory into one self-extracting executable")
set(CPACK_PACKAGE_DESCRIPTION
    "zolvar packs an application directory (program, shared libraries, data)\n\
into a single Linux executable that unpacks it into a private directory,\n\
runs the program and removes the directory again. The package has the\n\
zolvar tool, the launcher runtime it links and a CMake package with\n\
zolvar_add_launcher().")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
# Strips the tool only: the runtime archives keep the symbols they are linked by.
set(CPACK_STRIP_FILES ON)

# patchelf edits the ELF objects of `pack --bundle-libraries`.
set(ZOLVAR_PACK_TIME_DEPENDS "gcc | c-compiler, binutils, libc6-dev | libc-dev, patchelf")
find_program(ZOLVAR_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(ZOLVAR_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${ZOLVAR_PACK_TIME_DEPENDS}")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1, libzstd1 (>= 1.5), \
${ZOLVAR_PACK_TIME_DEPENDS}")
endif()

include(CPack)
