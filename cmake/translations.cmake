# SPDX-License-Identifier: MIT
# The catalogues of the programs' messages: po/LANGUAGE.po, one for each
# language po/LINGUAS names, made into LANGUAGE/LC_MESSAGES/DOMAIN.mo under
# locale/ in the build folder (where the tests' variants of the programs
# find them) and installed under the prefix's locale folder, where the
# programs look. The `pot` target makes po/cp866-to-koi8r.pot again from
# the sources, for translators to merge into their catalogues.
find_program(MSGFMT msgfmt)
find_program(XGETTEXT xgettext)
set(text_domain ${PROJECT_NAME})
set(build_locale_dir ${CMAKE_BINARY_DIR}/locale)

file(STRINGS ${PROJECT_SOURCE_DIR}/po/LINGUAS languages REGEX "^[a-z]")
set(catalogues)
if(MSGFMT)
    foreach(language IN LISTS languages)
        set(catalogue ${build_locale_dir}/${language}/LC_MESSAGES/${text_domain}.mo)
        # --check: each translation keeps its original's conversions, so
        # that it is printed with the parts it was given.
        add_custom_command(OUTPUT ${catalogue}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${build_locale_dir}/${language}/LC_MESSAGES
            COMMAND ${MSGFMT} --check -o ${catalogue} ${PROJECT_SOURCE_DIR}/po/${language}.po
            DEPENDS ${PROJECT_SOURCE_DIR}/po/${language}.po
            VERBATIM)
        list(APPEND catalogues ${catalogue})
        install(FILES ${catalogue}
            DESTINATION ${CMAKE_INSTALL_LOCALEDIR}/${language}/LC_MESSAGES COMPONENT runtime)
    endforeach()
    add_custom_target(catalogues ALL DEPENDS ${catalogues})
else()
    message(WARNING "msgfmt not found: the programs are built to speak English alone")
endif()

if(XGETTEXT)
    # Every source of both programs, named from the top of the tree, so that
    # the template says where each message is and nothing of this machine.
    file(GLOB_RECURSE marked_sources RELATIVE ${PROJECT_SOURCE_DIR}
         ${PROJECT_SOURCE_DIR}/src/*.cpp ${PROJECT_SOURCE_DIR}/src/*.hpp)
    list(SORT marked_sources)
    add_custom_target(pot
        COMMAND ${XGETTEXT} --language=C++ --from-code=UTF-8 --keyword=_ --keyword=N_
                --add-comments=Translators: --sort-by-file
                --package-name=${PROJECT_NAME} --package-version=${PROJECT_VERSION}
                "--copyright-holder=The cp866-to-koi8r authors"
                --msgid-bugs-address=maintainers@cp866-to-koi8r.invalid
                -o po/${text_domain}.pot ${marked_sources}
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
        COMMENT "Making po/${text_domain}.pot from the sources"
        VERBATIM)
endif()
