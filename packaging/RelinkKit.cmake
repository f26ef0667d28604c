# The relink kit of a Linux system's static stub and merger: they contain
# the GNU C library, linked statically, so an install carries what LGPL-2.1
# section 6 asks for: their object code (the main objects, our static
# libraries and the libzstd.a and libsodium.a they were linked with) and
# relink.sh, which links both programs again against another C library.
#
# lockvane_install_relink_kit(DESTINATION COMPONENT CXX) installs it into
# DESTINATION (relative to the prefix) as part of COMPONENT; CXX is the
# compiler driver relink.sh uses unless the CXX variable names another.
function(lockvane_install_relink_kit destination component cxx)
  install(FILES $<TARGET_OBJECTS:unsealer> DESTINATION ${destination} RENAME Unsealer.main.o
          COMPONENT ${component})
  install(FILES $<TARGET_OBJECTS:joiner> DESTINATION ${destination} RENAME Joiner.main.o
          COMPONENT ${component})
  install(TARGETS lockvane_stub lockvane_merger lockvane_format lockvane_platform lockvane_cipher
          ARCHIVE DESTINATION ${destination} COMPONENT ${component})
  install(FILES ${LOCKVANE_ZSTD_STATIC} ${LOCKVANE_SODIUM_STATIC} DESTINATION ${destination}
          COMPONENT ${component})
  set(LOCKVANE_RELINK_CXX ${cxx})
  configure_file(${PROJECT_SOURCE_DIR}/packaging/relink.sh ${CMAKE_CURRENT_BINARY_DIR}/relink-kit/relink.sh @ONLY)
  install(PROGRAMS ${CMAKE_CURRENT_BINARY_DIR}/relink-kit/relink.sh DESTINATION ${destination}
          COMPONENT ${component})
endfunction()
