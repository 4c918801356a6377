# SPDX-License-Identifier: MIT
# Read by cpack for each kind of package it makes: what goes into it.
set(CPACK_COMPONENTS_ALL runtime documentation packaged_manual)
if(CPACK_GENERATOR STREQUAL "DEB")
    list(APPEND CPACK_COMPONENTS_ALL debian_documents)
elseif(CPACK_GENERATOR STREQUAL "RPM")
    list(APPEND CPACK_COMPONENTS_ALL rpm_documents)
endif()
