# Installs the build into a scratch prefix and checks what a desktop and a packager find there.
# Run with -DBUILD_DIR=... -DPREFIX=... -DAPP_ID=... -DICON_SIZES=16;32;...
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
        share/applications/${APP_ID}.desktop
        share/icons/hicolor/scalable/apps/${APP_ID}.svg
        share/metainfo/${APP_ID}.metainfo.xml
        share/man/man1/levrano.1.gz
        share/man/man1/levrano-cli.1.gz
        share/doc/levrano/changelog.Debian.gz
        share/bash-completion/completions/levrano-cli)
    if(NOT EXISTS "${PREFIX}/${relative}")
        message(FATAL_ERROR "not installed: ${relative}")
    endif()
endforeach()
if(NOT APP_ID MATCHES "^[a-z0-9]+(\\.[a-z0-9-]+)+$")
    message(FATAL_ERROR "the desktop id ${APP_ID} is no lower-case reverse-DNS name")
endif()
# Debian's machine-readable copyright file, naming the licence.
file(READ "${PREFIX}/share/doc/levrano/copyright" copyright)
if(NOT copyright MATCHES "^Format: https://www\\.debian\\.org/doc/packaging-manuals/copyright-format/1\\.0/"
   OR NOT copyright MATCHES "\nLicense: GPL-3\\.0-or-later\n")
    message(FATAL_ERROR "share/doc/levrano/copyright is no DEP-5 file naming GPL-3.0-or-later")
endif()
# One PNG per size beside the SVG, each as large as its folder says (the IHDR's width and
# height, big-endian, at bytes 16 and 20).
foreach(size IN LISTS ICON_SIZES)
    set(icon "${PREFIX}/share/icons/hicolor/${size}x${size}/apps/${APP_ID}.png")
    if(NOT EXISTS "${icon}")
        message(FATAL_ERROR "not installed: the ${size}x${size} icon ${APP_ID}.png")
    endif()
    file(READ "${icon}" header LIMIT 24 HEX)
    math(EXPR expected "${size}" OUTPUT_FORMAT HEXADECIMAL)
    string(REGEX REPLACE "^0x" "" expected "${expected}")
    string(LENGTH "${expected}" digits)
    math(EXPR padding "8 - ${digits}")
    string(REPEAT "0" ${padding} zeros)
    string(TOLOWER "${zeros}${expected}" expected)
    if(NOT header MATCHES "^89504e470d0a1a0a0000000d49484452${expected}${expected}$")
        message(FATAL_ERROR "${icon} is no ${size}x${size} PNG: ${header}")
    endif()
endforeach()

file(STRINGS "${PREFIX}/share/applications/${APP_ID}.desktop" entry)
if(NOT "Exec=levrano %f" IN_LIST entry)
    message(FATAL_ERROR "the desktop entry does not pass the file: ${entry}")
endif()
# The desktop entry, the metainfo and the icon all go by the one id.
if(NOT "Icon=${APP_ID}" IN_LIST entry)
    message(FATAL_ERROR "the desktop entry's icon is not ${APP_ID}: ${entry}")
endif()
file(READ "${PREFIX}/share/metainfo/${APP_ID}.metainfo.xml" metainfo)
string(REPLACE "." "\\." idPattern "${APP_ID}")
if(NOT metainfo MATCHES "<id>${idPattern}</id>"
   OR NOT metainfo MATCHES "<launchable type=\"desktop-id\">${idPattern}\\.desktop</launchable>")
    message(FATAL_ERROR "the metainfo's id or launchable is not ${APP_ID}")
endif()
list(FILTER entry INCLUDE REGEX "^MimeType=")
foreach(type image/tiff image/jpeg image/bmp image/png image/webp image/x-adobe-dng
        image/x-canon-cr2 image/x-nikon-nef)
    if(NOT entry MATCHES "[=;]${type};")
        message(FATAL_ERROR "the desktop entry lacks ${type}: ${entry}")
    endif()
endforeach()
# What is installed is the filled-in file, not its template.
foreach(type image/png image/heif image/avif image/jxl image/webp)
    if(NOT metainfo MATCHES "<mediatype>${type}</mediatype>")
        message(FATAL_ERROR "the metainfo does not provide ${type}")
    endif()
endforeach()
# The manual pages are compressed; they are checked as man reads them.
foreach(page levrano levrano-cli)
    execute_process(COMMAND gzip -dc "${PREFIX}/share/man/man1/${page}.1.gz"
        OUTPUT_FILE "${PREFIX}/${page}.1" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "share/man/man1/${page}.1.gz is not gzip-compressed")
    endif()
endforeach()
foreach(relative share/applications/${APP_ID}.desktop share/metainfo/${APP_ID}.metainfo.xml
        levrano.1 levrano-cli.1)
    file(READ "${PREFIX}/${relative}" installed)
    if(installed MATCHES "@[A-Z_]+@")
        message(FATAL_ERROR "${relative} is installed with its placeholder ${CMAKE_MATCH_0}")
    endif()
endforeach()

file(READ "${PREFIX}/levrano.1" page)
if(NOT page MATCHES "^\\.TH LEVRANO 1")
    message(FATAL_ERROR "levrano.1 is no manual page")
endif()
file(READ "${PREFIX}/levrano-cli.1" cliPage)
if(NOT cliPage MATCHES "^\\.TH LEVRANO-CLI 1")
    message(FATAL_ERROR "levrano-cli.1 is no manual page")
endif()
file(READ "${PREFIX}/share/bash-completion/completions/levrano-cli" completion)
if(NOT completion MATCHES "complete -F [_a-z]+ levrano-cli")
    message(FATAL_ERROR "the bash completion does not complete levrano-cli")
endif()
file(REMOVE_RECURSE "${PREFIX}")
