# SPDX-License-Identifier: MIT
# Runs PROGRAM (through EMULATOR, when given) and fails unless its standard
# output equals the file EXPECTED.
separate_arguments(emulator UNIX_COMMAND "${EMULATOR}")
execute_process(COMMAND ${emulator} ${PROGRAM} OUTPUT_VARIABLE actual ERROR_VARIABLE errors
    RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} failed with status ${status}:\n${errors}")
endif()
file(READ ${EXPECTED} expected)
if(NOT actual STREQUAL expected)
    message(FATAL_ERROR "${EXPECTED} is out of date; regenerate it with\n  ${PROGRAM} > ${EXPECTED}")
endif()
