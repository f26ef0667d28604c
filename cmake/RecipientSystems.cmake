# The stub and the merger for the recipients' other systems. One CMake tree
# has one compiler, so each system is a build of its own (this same source
# tree with LOCKVANE_RECIPIENT_ONLY and a toolchain file), made as an
# ExternalProject from here. Its programs land in bin/<system>/ beside the
# native ones and are installed to lib/lockvane/<system>/, where the front
# ends look for them (platform/InstallLayout).
#
# A system whose cross compiler (or, for Windows, whose libraries) cannot be
# had is left out with a note, so a plain build still works.
include(ExternalProject)

# Names a recipient's system in the code, on the command line and in the
# install layout.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(LOCKVANE_NATIVE_SYSTEM linux-aarch64)
else()
  set(LOCKVANE_NATIVE_SYSTEM linux-x86_64)
endif()

set(lockvane_foreign_systems "")

# Settings the sub-builds share with this one.
set(lockvane_sub_args
  -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
  -DLOCKVANE_RECIPIENT_ONLY=ON
  -DCMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER}
  -DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER})

# One system's build: its programs in bin/<system>, installed beside ours.
function(lockvane_add_recipient_system system toolchain)
  cmake_parse_arguments(ARG "" "" "CMAKE_ARGS;DEPENDS;TEST_PROGRAMS" ${ARGN})
  set(out ${CMAKE_BINARY_DIR}/bin/${system})
  ExternalProject_Add(recipient-${system}
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${CMAKE_BINARY_DIR}/recipients/${system}
    PREFIX ${CMAKE_BINARY_DIR}/recipients/${system}-ep
    CMAKE_GENERATOR ${CMAKE_GENERATOR}
    CMAKE_ARGS ${lockvane_sub_args}
               -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/toolchains/${toolchain}.cmake
               -DLOCKVANE_RUNTIME_OUTPUT_DIRECTORY=${out}
               -DLOCKVANE_RECIPIENT_SYSTEM=${system}
               ${ARG_CMAKE_ARGS}
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target unsealer joiner ${ARG_TEST_PROGRAMS}
    INSTALL_COMMAND ""
    # The sub-build knows its own sources; let it decide what is stale.
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${out}/Unsealer.exe ${out}/Joiner.exe
    DEPENDS ${ARG_DEPENDS}
    USES_TERMINAL_BUILD ON)
  install(PROGRAMS ${out}/Unsealer.exe ${out}/Joiner.exe DESTINATION lib/lockvane/${system})
  set(lockvane_foreign_systems ${lockvane_foreign_systems} ${system} PARENT_SCOPE)
endfunction()

# Linux on 64-bit ARM: Debian's cross compiler and the arm64 static libraries.
find_program(LOCKVANE_AARCH64_CXX aarch64-linux-gnu-g++)
find_file(LOCKVANE_AARCH64_ZSTD libzstd.a PATHS /usr/lib/aarch64-linux-gnu NO_DEFAULT_PATH)
find_file(LOCKVANE_AARCH64_SODIUM libsodium.a PATHS /usr/lib/aarch64-linux-gnu NO_DEFAULT_PATH)
if(LOCKVANE_AARCH64_CXX AND LOCKVANE_AARCH64_ZSTD AND LOCKVANE_AARCH64_SODIUM)
  set(lockvane_have_aarch64 ON)
else()
  set(lockvane_have_aarch64 OFF)
endif()
option(LOCKVANE_BUILD_AARCH64 "Build the stub and the merger for linux-aarch64" ${lockvane_have_aarch64})

# Windows x86-64: mingw-w64, and zstd and libsodium built for it from Debian's
# source packages (apt-get source needs a deb-src line; scripts/setup.sh adds one).
find_program(LOCKVANE_MINGW_CXX x86_64-w64-mingw32-g++-posix)
set(LOCKVANE_WINDOWS_DEPS_PREFIX ${CMAKE_BINARY_DIR}/windows-deps CACHE PATH
    "Where scripts/build-windows-deps.sh puts zstd and libsodium built for Windows")
if(LOCKVANE_MINGW_CXX)
  set(lockvane_have_mingw ON)
else()
  set(lockvane_have_mingw OFF)
endif()
option(LOCKVANE_BUILD_WINDOWS "Build the stub and the merger for windows-x86_64" ${lockvane_have_mingw})

if(NOT LOCKVANE_NATIVE_SYSTEM STREQUAL "linux-aarch64")
  if(LOCKVANE_BUILD_AARCH64 AND lockvane_have_aarch64)
    lockvane_add_recipient_system(linux-aarch64 aarch64-linux-gnu)
  elseif(LOCKVANE_BUILD_AARCH64)
    message(STATUS "linux-aarch64 recipients left out: needs aarch64-linux-gnu-g++ and the static "
                   "libzstd-dev:arm64 and libsodium-dev:arm64 (scripts/setup.sh installs them)")
  endif()
endif()

if(LOCKVANE_BUILD_WINDOWS)
  set(deps_ready OFF)
  if(EXISTS ${LOCKVANE_WINDOWS_DEPS_PREFIX}/lib/libzstd.a AND EXISTS ${LOCKVANE_WINDOWS_DEPS_PREFIX}/lib/libsodium.a)
    set(deps_ready ON)
  else()
    # The sources must be obtainable when the build needs them.
    find_program(LOCKVANE_APT_GET apt-get)
    if(LOCKVANE_APT_GET)
      execute_process(COMMAND apt-cache showsrc zstd libsodium RESULT_VARIABLE showsrc_result
                      OUTPUT_VARIABLE showsrc_out ERROR_QUIET)
      if(showsrc_result EQUAL 0 AND showsrc_out MATCHES "Package: (lib)?zstd" AND showsrc_out MATCHES "Package: libsodium")
        set(deps_ready ON)
      endif()
    endif()
  endif()
  if(NOT lockvane_have_mingw)
    message(STATUS "windows-x86_64 recipients left out: needs x86_64-w64-mingw32-g++-posix "
                   "(g++-mingw-w64-x86-64-posix; scripts/setup.sh installs it)")
  elseif(NOT deps_ready)
    message(STATUS "windows-x86_64 recipients left out: zstd and libsodium for Windows are built from "
                   "Debian's source packages, and apt-get source cannot fetch them (no deb-src line; "
                   "scripts/setup.sh adds one)")
  else()
    set(deps_stamp ${LOCKVANE_WINDOWS_DEPS_PREFIX}/lib/libsodium.a)
    add_custom_command(OUTPUT ${LOCKVANE_WINDOWS_DEPS_PREFIX}/lib/libzstd.a ${deps_stamp}
      COMMAND ${PROJECT_SOURCE_DIR}/scripts/build-windows-deps.sh ${LOCKVANE_WINDOWS_DEPS_PREFIX}
      DEPENDS ${PROJECT_SOURCE_DIR}/scripts/build-windows-deps.sh
      COMMENT "Building zstd and libsodium for Windows from Debian's source packages"
      USES_TERMINAL)
    add_custom_target(windows-deps DEPENDS ${LOCKVANE_WINDOWS_DEPS_PREFIX}/lib/libzstd.a ${deps_stamp})
    lockvane_add_recipient_system(windows-x86_64 x86_64-w64-mingw32
      CMAKE_ARGS -DLOCKVANE_WINDOWS_DEPS_PREFIX=${LOCKVANE_WINDOWS_DEPS_PREFIX}
      DEPENDS windows-deps
      # bin/windows-x86_64/tests/DoubleClickDriver.exe, for the tests only.
      TEST_PROGRAMS double_click_driver)
  endif()
endif()

if(lockvane_foreign_systems)
  message(STATUS "Recipient systems built besides ${LOCKVANE_NATIVE_SYSTEM}: ${lockvane_foreign_systems}")
endif()
# For the tests: which foreign programs this build makes.
set(LOCKVANE_FOREIGN_SYSTEMS ${lockvane_foreign_systems})
