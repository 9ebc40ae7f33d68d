# Installs the build into a fresh prefix and checks that both programs and
# both manual pages arrive where GNUInstallDirs puts them.
# Needs BUILD_DIR, PREFIX, BINDIR, MANDIR, INCLUDEDIR, LIBDIR, VERSION.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed:\n${output}")
endif()
foreach(file "${BINDIR}/cmyg2psd" "${BINDIR}/cmyg-simulate" "${BINDIR}/cmyg-master" "${MANDIR}/man1/cmyg2psd.1"
             "${MANDIR}/man1/cmyg-simulate.1" "${MANDIR}/man1/cmyg-master.1")
  if(NOT EXISTS "${PREFIX}/${file}")
    message(FATAL_ERROR "not installed: ${file}\n${output}")
  endif()
endforeach()
# The installed programs run, and cmyg-simulate's help exits with 0.
foreach(program cmyg2psd cmyg-simulate cmyg-master)
  execute_process(COMMAND "${PREFIX}/${BINDIR}/${program}" -? RESULT_VARIABLE status OUTPUT_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the installed ${program} -? exited with ${status}")
  endif()
endforeach()
# The header and the pkg-config file give the project's version.
file(READ "${PREFIX}/${INCLUDEDIR}/cmyg2psd/version.h" header)
if(NOT header MATCHES "#define CMYG2PSD_VERSION \"${VERSION}\"")
  message(FATAL_ERROR "the installed cmyg2psd/version.h does not give ${VERSION}:\n${header}")
endif()
file(READ "${PREFIX}/${LIBDIR}/pkgconfig/cmyg2psd.pc" pc)
if(NOT pc MATCHES "\nVersion: ${VERSION}\n")
  message(FATAL_ERROR "the installed cmyg2psd.pc does not give ${VERSION}:\n${pc}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
