# Installs the build into a scratch prefix and checks what a desktop and a packager find there.
# Run with -DBUILD_DIR=... -DPREFIX=...
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake --install failed: ${status}")
endif()

foreach(relative
        bin/levrano
        bin/levrano-cli
        share/applications/levrano.desktop
        share/icons/hicolor/scalable/apps/levrano.svg
        share/metainfo/levrano.metainfo.xml
        share/man/man1/levrano.1
        share/man/man1/levrano-cli.1
        share/bash-completion/completions/levrano-cli)
    if(NOT EXISTS "${PREFIX}/${relative}")
        message(FATAL_ERROR "not installed: ${relative}")
    endif()
endforeach()
file(GLOB licence "${PREFIX}/share/doc/*/LICENSE")
if(NOT licence)
    message(FATAL_ERROR "not installed: share/doc/.../LICENSE")
endif()

file(STRINGS "${PREFIX}/share/applications/levrano.desktop" entry)
if(NOT "Exec=levrano %f" IN_LIST entry)
    message(FATAL_ERROR "the desktop entry does not pass the file: ${entry}")
endif()
list(FILTER entry INCLUDE REGEX "^MimeType=")
foreach(type image/tiff image/jpeg image/bmp image/png image/webp image/x-adobe-dng
        image/x-canon-cr2 image/x-nikon-nef)
    if(NOT entry MATCHES "[=;]${type};")
        message(FATAL_ERROR "the desktop entry lacks ${type}: ${entry}")
    endif()
endforeach()
# What is installed is the filled-in file, not its template.
file(READ "${PREFIX}/share/metainfo/levrano.metainfo.xml" metainfo)
foreach(type image/png image/heif image/avif image/jxl image/webp)
    if(NOT metainfo MATCHES "<mediatype>${type}</mediatype>")
        message(FATAL_ERROR "the metainfo does not provide ${type}")
    endif()
endforeach()
foreach(relative share/applications/levrano.desktop share/metainfo/levrano.metainfo.xml
        share/man/man1/levrano.1 share/man/man1/levrano-cli.1)
    file(READ "${PREFIX}/${relative}" installed)
    if(installed MATCHES "@[A-Z_]+@")
        message(FATAL_ERROR "${relative} is installed with its placeholder ${CMAKE_MATCH_0}")
    endif()
endforeach()

file(READ "${PREFIX}/share/man/man1/levrano.1" page)
if(NOT page MATCHES "^\\.TH LEVRANO 1")
    message(FATAL_ERROR "levrano.1 is no manual page")
endif()
file(READ "${PREFIX}/share/man/man1/levrano-cli.1" cliPage)
if(NOT cliPage MATCHES "^\\.TH LEVRANO-CLI 1")
    message(FATAL_ERROR "levrano-cli.1 is no manual page")
endif()
file(READ "${PREFIX}/share/bash-completion/completions/levrano-cli" completion)
if(NOT completion MATCHES "complete -F [_a-z]+ levrano-cli")
    message(FATAL_ERROR "the bash completion does not complete levrano-cli")
endif()
file(REMOVE_RECURSE "${PREFIX}")
