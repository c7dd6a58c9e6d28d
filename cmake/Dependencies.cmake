# libzstd of the system: the tool links it for packing and inspection, and
# the host's glibc launchers link its static archive.
find_path(ZSTD_INCLUDE_DIR zstd.h REQUIRED)
find_library(ZSTD_STATIC_LIBRARY NAMES libzstd.a REQUIRED)
find_library(ZSTD_LIBRARY NAMES zstd REQUIRED)

add_library(zstd_static STATIC IMPORTED GLOBAL)
set_target_properties(zstd_static PROPERTIES
  IMPORTED_LOCATION ${ZSTD_STATIC_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${ZSTD_INCLUDE_DIR})

# The other targets' launchers need a libzstd decoder built for them, and
# aarch64 musl needs Debian's arm64 musl packages. Both come from the Debian
# archive through apt with a private source list and state in the build
# tree, so the machine's own apt configuration is never read for sources nor
# changed. The versions are pinned; the source package of the security
# update 1.5.4+dfsg2-5+deb12u1 is not served by the archive mirror in use.
set(ZOLVAR_DEBIAN_ARCHIVE "http://deb.debian.org/debian" CACHE STRING
    "Debian archive for the libzstd source and the arm64 musl packages")
set(ZOLVAR_DEBIAN_SECURITY_ARCHIVE "http://deb.debian.org/debian-security" CACHE STRING
    "Debian security archive, searched for the libzstd source as well")
set(ZOLVAR_DEBIAN_SUITE "bookworm" CACHE STRING "Debian suite of the fetched packages")
set(ZOLVAR_ZSTD_SOURCE_VERSION "1.5.4+dfsg2-5" CACHE STRING
    "Version of Debian's libzstd source package for the launchers' decoder")
set(ZOLVAR_ARM64_MUSL_VERSION "1.2.3-1" CACHE STRING
    "Version of Debian's arm64 musl and musl-dev packages")
set(ZOLVAR_DEBIAN_CACHE "${PROJECT_BINARY_DIR}/debian" CACHE PATH
    "Where the fetched Debian packages are kept between configure runs")

function(_zolvar_apt out_result)
  set(dir "${ZOLVAR_DEBIAN_CACHE}")
  execute_process(
    COMMAND apt-get -q -o "Dir::Etc::SourceList=${dir}/sources.list"
            -o Dir::Etc::SourceParts=/dev/null -o "Dir::State::Lists=${dir}/lists"
            -o "Dir::Cache=${dir}/apt-cache" -o APT::Architectures::=arm64
            -o Debug::NoLocking=1 -o APT::Sandbox::User=root ${ARGN}
    WORKING_DIRECTORY "${dir}/downloads"
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    string(REGEX REPLACE "\n+$" "" output "${output}")
    message(STATUS "apt-get ${ARGN} failed:\n${output}")
  endif()
  set(${out_result} ${result} PARENT_SCOPE)
endfunction()

# Reads the archive's indices into the private state once per source list.
function(_zolvar_apt_update out_ok)
  set(dir "${ZOLVAR_DEBIAN_CACHE}")
  set(key "[signed-by=/usr/share/keyrings/debian-archive-keyring.gpg")
  set(suite "${ZOLVAR_DEBIAN_SUITE}")
  set(list
      "deb-src ${key}] ${ZOLVAR_DEBIAN_ARCHIVE} ${suite} main\n"
      "deb-src ${key}] ${ZOLVAR_DEBIAN_SECURITY_ARCHIVE} ${suite}-security main\n"
      "deb ${key} arch=arm64] ${ZOLVAR_DEBIAN_ARCHIVE} ${suite} main\n")
  string(JOIN "" list ${list})
  set(${out_ok} TRUE PARENT_SCOPE)
  if(EXISTS "${dir}/sources.list" AND EXISTS "${dir}/lists/updated")
    file(READ "${dir}/sources.list" old)
    if(old STREQUAL list)
      return()
    endif()
  endif()
  file(MAKE_DIRECTORY "${dir}/lists/partial" "${dir}/apt-cache/archives/partial"
       "${dir}/downloads")
  file(WRITE "${dir}/sources.list" "${list}")
  file(REMOVE "${dir}/lists/updated")
  if(NOT EXISTS /usr/share/keyrings/debian-archive-keyring.gpg)
    message(STATUS "no Debian archive keyring (debian-archive-keyring) to check the archive with")
    set(${out_ok} FALSE PARENT_SCOPE)
    return()
  endif()
  message(STATUS "Reading the Debian archive's indices into ${dir}")
  _zolvar_apt(result update)
  if(result EQUAL 0)
    file(TOUCH "${dir}/lists/updated")
  else()
    set(${out_ok} FALSE PARENT_SCOPE)
  endif()
endfunction()

# ZOLVAR_ZSTD_SOURCE_DIR: libzstd's unpacked and patched source, or empty.
function(zolvar_fetch_zstd_source)
  set(dir "${ZOLVAR_DEBIAN_CACHE}")
  set(unpacked "${dir}/libzstd-${ZOLVAR_ZSTD_SOURCE_VERSION}")
  if(NOT EXISTS "${unpacked}/lib/zstd.h")
    set(ZOLVAR_ZSTD_SOURCE_DIR "" PARENT_SCOPE)
    find_program(ZOLVAR_DPKG_SOURCE dpkg-source)
    if(NOT ZOLVAR_DPKG_SOURCE)
      message(STATUS "dpkg-source (dpkg-dev) is missing: libzstd's source cannot be unpacked")
      return()
    endif()
    _zolvar_apt_update(ok)
    if(NOT ok)
      return()
    endif()
    message(STATUS "Fetching libzstd ${ZOLVAR_ZSTD_SOURCE_VERSION} source from the Debian archive")
    file(REMOVE_RECURSE "${dir}/downloads")
    file(MAKE_DIRECTORY "${dir}/downloads")
    _zolvar_apt(result source "libzstd=${ZOLVAR_ZSTD_SOURCE_VERSION}")
    file(GLOB tree LIST_DIRECTORIES true "${dir}/downloads/libzstd-*")
    if(NOT result EQUAL 0 OR NOT tree)
      return()
    endif()
    file(RENAME "${tree}" "${unpacked}")
  endif()
  set(ZOLVAR_ZSTD_SOURCE_DIR "${unpacked}" PARENT_SCOPE)
endfunction()

# ZOLVAR_ARM64_MUSL_ROOT: a directory holding Debian's arm64 musl-dev
# (usr/include/aarch64-linux-musl, usr/lib/aarch64-linux-musl), or empty.
function(zolvar_fetch_arm64_musl)
  set(dir "${ZOLVAR_DEBIAN_CACHE}")
  set(root "${dir}/musl-arm64-${ZOLVAR_ARM64_MUSL_VERSION}")
  if(NOT EXISTS "${root}/usr/lib/aarch64-linux-musl/libc.a")
    set(ZOLVAR_ARM64_MUSL_ROOT "" PARENT_SCOPE)
    _zolvar_apt_update(ok)
    if(NOT ok)
      return()
    endif()
    message(STATUS "Fetching musl ${ZOLVAR_ARM64_MUSL_VERSION} for arm64 from the Debian archive")
    file(REMOVE_RECURSE "${dir}/downloads" "${root}")
    file(MAKE_DIRECTORY "${dir}/downloads")
    _zolvar_apt(result download "musl:arm64=${ZOLVAR_ARM64_MUSL_VERSION}"
                "musl-dev:arm64=${ZOLVAR_ARM64_MUSL_VERSION}")
    if(NOT result EQUAL 0)
      return()
    endif()
    file(GLOB packages "${dir}/downloads/*.deb")
    foreach(package IN LISTS packages)
      execute_process(COMMAND dpkg-deb -x "${package}" "${root}" RESULT_VARIABLE result)
      if(NOT result EQUAL 0)
        file(REMOVE_RECURSE "${root}")
        return()
      endif()
    endforeach()
  endif()
  set(ZOLVAR_ARM64_MUSL_ROOT "${root}" PARENT_SCOPE)
endfunction()

# ZOLVAR_QEMU_AARCH64: a qemu-aarch64-static that runs the aarch64 launchers
# in the tests, or empty. The package is fetched and unpacked, never
# installed: installing it may register binfmt handlers on the machine.
function(zolvar_fetch_qemu_aarch64)
  set(dir "${ZOLVAR_DEBIAN_CACHE}/qemu")
  set(qemu "${dir}/root/usr/bin/qemu-aarch64-static")
  if(NOT EXISTS "${qemu}")
    set(ZOLVAR_QEMU_AARCH64 "" PARENT_SCOPE)
    find_program(ZOLVAR_APT_GET apt-get)
    find_program(ZOLVAR_DPKG_DEB dpkg-deb)
    if(NOT ZOLVAR_APT_GET OR NOT ZOLVAR_DPKG_DEB)
      return()
    endif()
    file(REMOVE_RECURSE "${dir}")
    file(MAKE_DIRECTORY "${dir}/downloads")
    message(STATUS "Fetching qemu-user-static from the machine's package lists")
    # The machine's own lists, read only: `download` installs nothing.
    execute_process(COMMAND apt-get -q -o Debug::NoLocking=1 -o APT::Sandbox::User=root
                            download qemu-user-static
                    WORKING_DIRECTORY "${dir}/downloads" RESULT_VARIABLE result
                    OUTPUT_VARIABLE output ERROR_VARIABLE output)
    file(GLOB package "${dir}/downloads/qemu-user-static_*.deb")
    if(NOT result EQUAL 0 OR NOT package)
      message(STATUS "qemu-user-static could not be fetched:\n${output}")
      return()
    endif()
    execute_process(COMMAND dpkg-deb -x "${package}" "${dir}/root" RESULT_VARIABLE result)
    file(REMOVE_RECURSE "${dir}/downloads")
    if(NOT result EQUAL 0 OR NOT EXISTS "${qemu}")
      return()
    endif()
  endif()
  set(ZOLVAR_QEMU_AARCH64 "${qemu}" PARENT_SCOPE)
endfunction()
