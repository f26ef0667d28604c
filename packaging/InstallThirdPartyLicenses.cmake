# Run by `cmake --install`: copies the license texts of what the static
# Unsealer.exe and Joiner.exe carry inside them (zstd, libsodium, the GNU C library, the
# GNU C++ library and its runtime) from the system's package documentation
# into <prefix>/share/doc/lockvane/third-party. They are taken from the
# system at install time, as the programs were linked against the system's
# libraries, and so that the texts match those libraries' versions.
#
# Needs LOCKVANE_DOC_DIR (the destination, relative to the prefix) set by
# the caller.

# First existing file of `candidates` into the destination as `name`.
function(lockvane_install_license name)
  foreach(candidate ${ARGN})
    if(EXISTS "${candidate}")
      file(INSTALL "${candidate}" DESTINATION "${CMAKE_INSTALL_PREFIX}/${LOCKVANE_DOC_DIR}/third-party"
           RENAME "${name}")
      return()
    endif()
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
# The full texts the copyright files above refer to.
lockvane_install_license(LGPL-2.1 ${common}/LGPL-2.1)
lockvane_install_license(GPL-3 ${common}/GPL-3)
lockvane_install_license(GPL-2 ${common}/GPL-2)
