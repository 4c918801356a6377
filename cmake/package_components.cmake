# SPDX-License-Identifier: MIT
# Read by cpack for each kind of package it makes: what goes into it.
set(CPACK_COMPONENTS_ALL runtime documentation packaged_manual completion)
if(CPACK_GENERATOR STREQUAL "DEB")
    list(APPEND CPACK_COMPONENTS_ALL debian_documents debian_zsh_completion)
elseif(CPACK_GENERATOR STREQUAL "RPM")
    list(APPEND CPACK_COMPONENTS_ALL rpm_documents zsh_completion)
elseif(CPACK_GENERATOR STREQUAL "TGZ" AND NOT CPACK_SOURCE_PACKAGE_FILE_NAME STREQUAL
                                          CPACK_PACKAGE_FILE_NAME)
    # The binary archive, unpacked anywhere: plain manual pages, and the
    # licence and README beside the chart.
    set(CPACK_COMPONENTS_ALL runtime manual documentation archive_documents completion
                             zsh_completion)
    set(CPACK_ARCHIVE_FILE_NAME ${CPACK_BINARY_ARCHIVE_NAME})
    set(CPACK_PACKAGE_FILE_NAME ${CPACK_BINARY_ARCHIVE_NAME})
    # One folder of that name, holding bin/ and share/ as a prefix would.
    set(CPACK_PACKAGING_INSTALL_PREFIX "")
    set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
elseif(CPACK_GENERATOR STREQUAL "TGZ")
    # The source archive: the tree itself, in one folder.
    set(CPACK_PACKAGING_INSTALL_PREFIX "")
endif()
