# One end-to-end conversion under valgrind's memcheck, run by CTest as
#   cmake -DVALGRIND=... -DPROGRAM=... -DMODE=0|1|2 -DWORK_DIR=... -P valgrind_run.cmake
# The program's success status is 1, so valgrind reports its own findings
# (errors, and definite or indirect leaks) with status 99 instead.

foreach(var VALGRIND PROGRAM MODE WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "valgrind_run.cmake: ${var} is not set")
  endif()
endforeach()

# A small custom frame: 62 x 47, field 0 with 24 rows at 0, field 1 with
# 23 rows at 0x900; a row is 62 * 3 / 2 = 93 bytes. The bytes come from a
# seeded generator, so the picture is the same every run.
set(width 62)
set(height 47)
math(EXPR field0_bytes "24 * 93")
math(EXPR gap "2304 - ${field0_bytes}")
math(EXPR field1_bytes "23 * 93")
string(RANDOM LENGTH ${field0_bytes} RANDOM_SEED 5 field0)
string(RANDOM LENGTH ${gap} ALPHABET "-" RANDOM_SEED 6 filler)
string(RANDOM LENGTH ${field1_bytes} RANDOM_SEED 7 field1)

file(MAKE_DIRECTORY "${WORK_DIR}")
set(raw "${WORK_DIR}/valgrind-${MODE}.raw")
set(psd "${WORK_DIR}/valgrind-${MODE}.psd")
file(WRITE "${raw}" "${field0}${filler}${field1}")
file(REMOVE "${psd}")

execute_process(
  COMMAND "${VALGRIND}" --tool=memcheck --error-exitcode=99 --leak-check=full
          --errors-for-leak-kinds=definite,indirect --track-origins=yes
          "${PROGRAM}" -v -i:${MODE} -w:${width} -h:${height} -c:YCGM
          -b0:0 -n0:24 -b1:0x900 -n1:23 "${raw}" "${psd}"
  RESULT_VARIABLE status
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)

if(status EQUAL 99)
  message(FATAL_ERROR "valgrind found errors or leaks in mode ${MODE}:\n${err}")
elseif(NOT status EQUAL 1)
  message(FATAL_ERROR "mode ${MODE}: expected exit status 1 (picture written), got '${status}'\n${out}\n${err}")
endif()
if(NOT out MATCHES "OK\n$")
  message(FATAL_ERROR "mode ${MODE}: the program did not report OK:\n${out}")
endif()
file(SIZE "${psd}" psd_size)
math(EXPR expected "40 + 6 * ${width} * ${height}")
if(NOT psd_size EQUAL expected)
  message(FATAL_ERROR "mode ${MODE}: picture has ${psd_size} bytes, expected ${expected}")
endif()
if(NOT err MATCHES "ERROR SUMMARY: 0 errors")
  message(FATAL_ERROR "mode ${MODE}: valgrind did not report a clean run:\n${err}")
endif()
message(STATUS "mode ${MODE}: exit status 1, ${psd_size} bytes written, valgrind clean")
