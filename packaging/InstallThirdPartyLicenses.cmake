# Run by `cmake --install`: copies the license texts of what the static
# Unsealer.exe and Joiner.exe of every system built carry inside them from
# the building system's package documentation into
# <prefix>/share/doc/lockvane/third-party: the native programs' (zstd,
# libsodium, the GNU C library, the GNU C++ library and its runtime) at the
# top, another system's in a folder named after it. They are taken at
# install time from the packages the programs were linked against, so that
# the texts match those libraries' versions.
#
# Needs LOCKVANE_DOC_DIR (the destination, relative to the prefix),
# LOCKVANE_FOREIGN_SYSTEMS (the other systems built) and
# LOCKVANE_WINDOWS_DEPS_PREFIX (where zstd and libsodium for Windows were
# built, with their source packages' copyright files) set by the caller.

# An install script starts without the project's policies (IN_LIST below).
cmake_policy(VERSION 3.25)

# First existing file of `candidates` into the destination as `name` (which
# may start with a folder). A candidate may be a pattern (the cross
# compilers' documentation carries the GCC version in its folder's name).
function(lockvane_install_license name)
  get_filename_component(folder "${name}" DIRECTORY)
  get_filename_component(file_name "${name}" NAME)
  foreach(candidate ${ARGN})
    file(GLOB matches "${candidate}")
    list(SORT matches)
    foreach(match ${matches})
      if(EXISTS "${match}")
        # The text itself, never a link to it.
        file(REAL_PATH "${match}" text)
        file(INSTALL "${text}" DESTINATION "${CMAKE_INSTALL_PREFIX}/${LOCKVANE_DOC_DIR}/third-party/${folder}"
             RENAME "${file_name}")
        return()
      endif()
    endforeach()
  endforeach()
  message(FATAL_ERROR "The license of what the static stub and merger link is needed for the install: "
                      "none of ${ARGN} exists (install the package that holds it)")
endfunction()

set(doc /usr/share/doc)
set(common /usr/share/common-licenses)
lockvane_install_license(zstd.copyright ${doc}/libzstd-dev/copyright ${doc}/libzstd1/copyright)
lockvane_install_license(libsodium.copyright ${doc}/libsodium-dev/copyright ${doc}/libsodium23/copyright)
lockvane_install_license(glibc.copyright ${doc}/libc6-dev/copyright ${doc}/libc6/copyright)
lockvane_install_license(libstdc++.copyright ${doc}/libstdc++6/copyright ${doc}/libgcc-s1/copyright)
# The full texts the copyright files refer to (those of every system).
lockvane_install_license(LGPL-2.1 ${common}/LGPL-2.1)
lockvane_install_license(GPL-3 ${common}/GPL-3)
lockvane_install_license(GPL-2 ${common}/GPL-2)

# Linux on 64-bit ARM: the arm64 zstd and libsodium (multiarch packages,
# whose documentation is shared with the native ones) and the cross
# compiler's GNU C library and GNU C++ library.
if("linux-aarch64" IN_LIST LOCKVANE_FOREIGN_SYSTEMS)
  lockvane_install_license(linux-aarch64/zstd.copyright ${doc}/libzstd-dev/copyright)
  lockvane_install_license(linux-aarch64/libsodium.copyright ${doc}/libsodium-dev/copyright)
  lockvane_install_license(linux-aarch64/glibc.copyright ${doc}/libc6-dev-arm64-cross/copyright
                           ${doc}/libc6-arm64-cross/copyright)
  lockvane_install_license(linux-aarch64/libstdc++.copyright ${doc}/libstdc++-*-dev-arm64-cross/copyright
                           ${doc}/libstdc++6-arm64-cross/copyright)
endif()

# Windows: the mingw-w64 runtime (its C runtime start-up code, import
# libraries and winpthreads), mingw-w64's GNU C++ library and libgcc, and
# zstd and libsodium as built from Debian's source packages.
if("windows-x86_64" IN_LIST LOCKVANE_FOREIGN_SYSTEMS)
  lockvane_install_license(windows-x86_64/mingw-w64.copyright ${doc}/mingw-w64-x86-64-dev/copyright
                           ${doc}/mingw-w64-common/copyright)
  lockvane_install_license(windows-x86_64/libstdc++.copyright ${doc}/g++-mingw-w64-x86-64-posix/copyright
                           ${doc}/gcc-mingw-w64-base/copyright)
  lockvane_install_license(windows-x86_64/zstd.copyright ${LOCKVANE_WINDOWS_DEPS_PREFIX}/share/doc/zstd/copyright)
  lockvane_install_license(windows-x86_64/libsodium.copyright
                           ${LOCKVANE_WINDOWS_DEPS_PREFIX}/share/doc/libsodium/copyright)
endif()
