# SPDX-License-Identifier: MIT
# Run by cpack after it has written its packages (CPACK_POST_BUILD_SCRIPTS):
# each .tar.gz among them is made again so that it holds the same bytes
# however, wherever and by whom it is built. CMake's own archives take each
# member's owner from the builder and its order from the directory.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
    if(NOT package MATCHES "\\.tar\\.gz$")
        continue()
    endif()
    set(unpacked "${package}.unpacked")
    file(REMOVE_RECURSE "${unpacked}")
    file(MAKE_DIRECTORY "${unpacked}")
    execute_process(COMMAND tar -xzf "${package}" -C "${unpacked}" COMMAND_ERROR_IS_FATAL ANY)
    set(date_options)
    if(DEFINED ENV{SOURCE_DATE_EPOCH})
        set(date_options "--mtime=@$ENV{SOURCE_DATE_EPOCH}")
    endif()
    file(GLOB top_level RELATIVE "${unpacked}" "${unpacked}/*")
    execute_process(
        COMMAND tar --sort=name --format=gnu --owner=0 --group=0 --numeric-owner ${date_options}
                -cf - -C "${unpacked}" ${top_level}
        COMMAND gzip -9 -n
        OUTPUT_FILE "${package}.new"
        COMMAND_ERROR_IS_FATAL ANY)
    file(RENAME "${package}.new" "${package}")
    file(REMOVE_RECURSE "${unpacked}")
endforeach()
