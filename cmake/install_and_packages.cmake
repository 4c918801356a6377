# SPDX-License-Identifier: MIT
# What is installed, and the Debian and RPM packages made of it. A plain
# install gets the programs, the manual page in English and in Russian, the
# catalogue of the Russian messages (translations.cmake), the chart and the
# completions for bash and zsh; the packages get them with the manual pages compressed, as both families of distributions
# ship them, and each its own way of carrying the licence and the changelog.
include(GNUInstallDirs)
install(TARGETS cp866-to-koi8r koi8r-to-cp866
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)

# One manual page describes both programs, in each language; in each,
# koi8r-to-cp866(1) is a symbolic link to it, in the installed tree as in
# the packages. The Russian page goes where man looks in a Russian locale.
set(man_dir ${CMAKE_CURRENT_BINARY_DIR}/man)
file(MAKE_DIRECTORY ${man_dir})
file(CREATE_LINK cp866-to-koi8r.1 ${man_dir}/koi8r-to-cp866.1 SYMBOLIC)
file(CREATE_LINK cp866-to-koi8r.1.gz ${man_dir}/koi8r-to-cp866.1.gz SYMBOLIC)
install(FILES man/cp866-to-koi8r.1 ${man_dir}/koi8r-to-cp866.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT manual)
install(FILES man/ru/cp866-to-koi8r.1 ${man_dir}/koi8r-to-cp866.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/ru/man1 COMPONENT manual)

# Completion for bash and zsh, where each looks under the prefix. The
# bash-completion package loads a command's completion from the file of the
# command's name, so koi8r-to-cp866's is a symbolic link to the one file
# that completes both; zsh reads both names from that file's #compdef line.
# Debian's zsh looks in vendor-completions rather than in site-functions,
# so the .deb carries the zsh file there instead.
set(completion_dir ${CMAKE_CURRENT_BINARY_DIR}/completion)
file(MAKE_DIRECTORY ${completion_dir})
file(CREATE_LINK cp866-to-koi8r ${completion_dir}/koi8r-to-cp866 SYMBOLIC)
install(FILES completion/bash/cp866-to-koi8r ${completion_dir}/koi8r-to-cp866
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions COMPONENT completion)
install(FILES completion/zsh/_cp866-to-koi8r
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/zsh/site-functions COMPONENT zsh_completion)
install(FILES completion/zsh/_cp866-to-koi8r
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/zsh/vendor-completions
    COMPONENT debian_zsh_completion EXCLUDE_FROM_ALL)

# The chart of every upper-half code, which --help points to.
set(package_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/cp866-to-koi8r)
install(FILES docs/mapping.md DESTINATION ${package_doc_dir} COMPONENT documentation)

# Compressed with -n, so the archives hold no time stamp and builds repeat.
# Each is compressed into the folder its source is in under compressed/.
set(compressed)
foreach(source man/cp866-to-koi8r.1 man/ru/cp866-to-koi8r.1 packaging/changelog)
    get_filename_component(name ${source} NAME)
    get_filename_component(folder ${source} DIRECTORY)
    set(output_dir ${CMAKE_CURRENT_BINARY_DIR}/compressed)
    if(folder MATCHES "/")
        string(REGEX REPLACE "^[^/]*/" "" subfolder ${folder})
        set(output_dir ${output_dir}/${subfolder})
    endif()
    set(output ${output_dir}/${name}.gz)
    add_custom_command(OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${output_dir}
        COMMAND gzip -9 -n -c ${CMAKE_CURRENT_SOURCE_DIR}/${source} > ${output}
        DEPENDS ${source}
        VERBATIM)
    list(APPEND compressed ${output})
endforeach()
add_custom_target(compressed_files ALL DEPENDS ${compressed})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/compressed/cp866-to-koi8r.1.gz
              ${man_dir}/koi8r-to-cp866.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT packaged_manual EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/compressed/ru/cp866-to-koi8r.1.gz
              ${man_dir}/koi8r-to-cp866.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/ru/man1 COMPONENT packaged_manual EXCLUDE_FROM_ALL)
# Debian: a machine-readable copyright file and the changelog compressed.
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/compressed/changelog.gz packaging/copyright
    DESTINATION ${package_doc_dir} COMPONENT debian_documents EXCLUDE_FROM_ALL)
# RPM: the licence where %license puts it, the changelog among the documents
# (its entries are also the package's own %changelog).
install(FILES LICENSE
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/licenses/cp866-to-koi8r
    COMPONENT rpm_documents EXCLUDE_FROM_ALL)
install(FILES packaging/changelog
    DESTINATION ${package_doc_dir} COMPONENT rpm_documents EXCLUDE_FROM_ALL)

# The binary archive (cpack -G TGZ), for any Linux when the build is static:
# the programs, the manual pages, the chart, the completions, the licence
# and the README.
install(FILES LICENSE README.md
    DESTINATION ${package_doc_dir} COMPONENT archive_documents EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB RPM)
set(CPACK_PACKAGE_NAME cp866-to-koi8r)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "CP866 to KOI8-R converter and back, byte for byte")
set(CPACK_PACKAGE_DESCRIPTION
    "Two filters for DOS Cyrillic text: cp866-to-koi8r turns CP866 into KOI8-R,
and koi8r-to-cp866 turns it back exactly. Each converts standard input, or
the files named, to standard output, or converts files in place, safely and
in batches, with backups on request. The Russian letters become the same
letters; the other 62 upper-half codes are moved by position, so the
conversion keeps the length of the data and can be undone byte for byte.")
set(CPACK_PACKAGE_VENDOR "The cp866-to-koi8r authors")
set(CPACK_PACKAGE_CONTACT "cp866-to-koi8r developers <maintainers@cp866-to-koi8r.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# One package of each kind; which components go into it depends on the kind
# and is chosen when cpack runs.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_RPM_COMPONENT_INSTALL ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/package_components.cmake)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_DEBIAN_PACKAGE_SECTION text)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The summary is the synopsis; CPack puts it first and indents the rest.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_GROUP "Applications/Text")
set(CPACK_RPM_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGE_RELOCATABLE OFF)
set(CPACK_RPM_PACKAGE_AUTOREQ ON)
set(CPACK_RPM_PACKAGE_AUTOPROV ON)
# The system's directories belong to its own packages, not to this one.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/share/man /usr/share/man/man1 /usr/share/licenses /usr/share/bash-completion
    /usr/share/bash-completion/completions /usr/share/zsh /usr/share/zsh/site-functions
    /usr/share/man/ru /usr/share/man/ru/man1 /usr/share/locale /usr/share/locale/ru
    /usr/share/locale/ru/LC_MESSAGES)
# The Russian catalogue and manual page are marked as Russian, so that a
# system installed without that language can leave them out.
set(CPACK_RPM_USER_FILELIST "%license /usr/share/licenses/cp866-to-koi8r/LICENSE"
    "%lang(ru) /usr/share/locale/ru/LC_MESSAGES/cp866-to-koi8r.mo"
    "%lang(ru) /usr/share/man/ru/man1/cp866-to-koi8r.1.gz"
    "%lang(ru) /usr/share/man/ru/man1/koi8r-to-cp866.1.gz")
# Time stamps from SOURCE_DATE_EPOCH and no build host name, so that two
# builds of one commit give the same bytes.
set(CPACK_RPM_SPEC_MORE_DEFINE
    "%define packager ${CPACK_PACKAGE_CONTACT}
%define _buildhost reproducible
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define source_date_epoch_from_changelog 0
%define _build_id_links none")

# The RPM %changelog, made from packaging/changelog so that the two never
# disagree: each entry's version, its items and its signature line.
file(STRINGS packaging/changelog changelog_lines)
set(rpm_changelog "")
set(entry_version "")
set(entry_items "")
foreach(line IN LISTS changelog_lines)
    if(line MATCHES "^[^ ]+ \\(([^)]+)\\)")
        set(entry_version ${CMAKE_MATCH_1})
        set(entry_items "")
    elseif(line MATCHES "^  \\* (.*)$")
        string(APPEND entry_items "- ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^    (.*)$")
        string(APPEND entry_items "  ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^ -- (.+)  ([A-Za-z]+), ([0-9]+) ([A-Za-z]+) ([0-9]+) ")
        set(day ${CMAKE_MATCH_3})
        if(day LESS 10)
            set(day "0${day}")
        endif()
        string(APPEND rpm_changelog
            "* ${CMAKE_MATCH_2} ${CMAKE_MATCH_4} ${day} ${CMAKE_MATCH_5} ${CMAKE_MATCH_1}"
            " - ${entry_version}-1\n${entry_items}\n")
    endif()
endforeach()
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/rpm_changelog ${rpm_changelog})
set(CPACK_RPM_CHANGELOG_FILE ${CMAKE_CURRENT_BINARY_DIR}/rpm_changelog)

# The binary archive is named for the system, the processor and whether it
# is static: cp866-to-koi8r-1.0.0-linux-x86_64-static.tar.gz.
string(TOLOWER "${CMAKE_SYSTEM_NAME}" system_name)
set(CPACK_BINARY_ARCHIVE_NAME
    "${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${system_name}-${CMAKE_SYSTEM_PROCESSOR}")
if(CP866_TO_KOI8R_STATIC)
    string(APPEND CPACK_BINARY_ARCHIVE_NAME "-static")
endif()

# The source archive (cpack --config CPackSourceConfig.cmake): the tree as
# it is kept, without what version control, builds and editors add, so that
# it builds where there is no .git. The version comes from project() above.
# (The patterns are written into CPackSourceConfig.cmake and read again,
# hence each backslash twice over.)
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}")
string(REPLACE "." "\\\\." source_root_pattern "${PROJECT_SOURCE_DIR}")
set(CPACK_SOURCE_IGNORE_FILES
    "/\\\\.git/" "/\\\\.git$" "^${source_root_pattern}/build[^/]*/"
    "^${source_root_pattern}/_CPack" "/Testing/" "/compile_commands\\\\.json$"
    "/CMakeUserPresets\\\\.json$" "/\\\\.cache/" "/\\\\.vscode/" "/\\\\.idea/" "~$"
    "/\\\\.#" "/#[^/]*#$" "\\\\.sw[a-p]$" "\\\\.orig$" "\\\\.rej$")

# Both archives are made again with GNU tar once cpack has written them,
# sorted by name, every member owned by 0:0 and dated SOURCE_DATE_EPOCH where
# it is set, and compressed without a time stamp: two builds of one commit
# then give the same bytes, whoever made them.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/normalise_archives.cmake)

include(CPack)
