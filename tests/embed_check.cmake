# Installs the library into a fresh prefix, then builds examples/embed
# against it twice, through find_package and through pkg-config, and checks
# that each build writes exactly the picture of the command line.
# Needs BUILD_DIR, SOURCE_DIR, PREFIX, WORK_DIR, CMYG2PSD, SIMULATE, GENERATOR.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${status}): ${command}\n${out}")
  endif()
endfunction()

file(REMOVE_RECURSE "${PREFIX}" "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}")
foreach(file include/cmyg2psd/cmyg2psd.h)
  if(NOT EXISTS "${PREFIX}/${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

run("${SIMULATE}" chart "${WORK_DIR}/chart.raw")
run("${CMAKE_COMMAND}" -E env "PKG_CONFIG_PATH=${PREFIX}/lib/pkgconfig:${PREFIX}/lib64/pkgconfig:${PREFIX}/share/pkgconfig"
    "${CMAKE_COMMAND}" -S "${SOURCE_DIR}/examples/embed" -B "${WORK_DIR}/by-pkg-config" -G "${GENERATOR}"
    -DEMBED_WITH_PKG_CONFIG=ON -DCMAKE_BUILD_TYPE=Release)
run("${CMAKE_COMMAND}" -S "${SOURCE_DIR}/examples/embed" -B "${WORK_DIR}/by-package" -G "${GENERATOR}"
    "-DCMAKE_PREFIX_PATH=${PREFIX}" -DCMAKE_BUILD_TYPE=Release)
foreach(route by-package by-pkg-config)
  run("${CMAKE_COMMAND}" --build "${WORK_DIR}/${route}")
  foreach(mode 0 1 2)
    foreach(matrix 0 1)
      set(expected "${WORK_DIR}/cli-${mode}-${matrix}.psd")
      set(actual "${WORK_DIR}/${route}-${mode}-${matrix}.psd")
      execute_process(COMMAND "${CMYG2PSD}" -i:${mode} -m:${matrix} "${WORK_DIR}/chart.raw" "${expected}"
                      RESULT_VARIABLE status)
      if(NOT status EQUAL 1)
        message(FATAL_ERROR "cmyg2psd -i:${mode} -m:${matrix} exited with ${status}")
      endif()
      run("${WORK_DIR}/${route}/embed" ${mode} ${matrix} "${WORK_DIR}/chart.raw" "${actual}")
      file(SHA256 "${expected}" want)
      file(SHA256 "${actual}" got)
      if(NOT want STREQUAL got)
        message(FATAL_ERROR "${route}: embed ${mode} ${matrix} wrote another picture than cmyg2psd")
      endif()
    endforeach()
  endforeach()
  message(STATUS "${route}: the example writes the command line's pictures")
endforeach()
file(REMOVE_RECURSE "${PREFIX}" "${WORK_DIR}")
