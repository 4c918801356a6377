# SPDX-License-Identifier: MIT
# Formats PAGE with GROFF for each kind of terminal and for print, and fails
# on any warning.
foreach(device ps utf8 ascii)
    execute_process(COMMAND ${GROFF} -man -ww -z -T${device} ${PAGE}
        ERROR_VARIABLE warnings RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
        message(FATAL_ERROR "groff -T${device} on ${PAGE}:\n${warnings}")
    endif()
endforeach()
