# SPDX-License-Identifier: MIT
# Formats PAGE with GROFF for each kind of terminal and for print, and fails
# on any warning. A page in a language whose letters are not Latin is
# formatted for the terminals that can show them alone: DEVICES names them
# (ps utf8 ascii unless given), and the page is read through preconv, as
# man reads it, where it says its encoding in its first line.
if(NOT DEVICES)
    set(DEVICES ps utf8 ascii)
endif()
foreach(device IN LISTS DEVICES)
    execute_process(COMMAND ${GROFF} -k -man -ww -z -T${device} ${PAGE}
        ERROR_VARIABLE warnings RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
        message(FATAL_ERROR "groff -T${device} on ${PAGE}:\n${warnings}")
    endif()
endforeach()
