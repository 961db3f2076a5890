# The Debian package, made by `cpack -G DEB` in a build folder (scripts/package does it all).
# Included from the top CMakeLists.txt after the install rules.

# The Debian revision comes from the packaging changelog, whose first entry must be this version.
file(STRINGS packaging/changelog LEVRANO_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT LEVRANO_CHANGELOG_TOP MATCHES "^levrano \\(([^-)]+)-([^)]+)\\) ")
    message(FATAL_ERROR "packaging/changelog does not begin with \"levrano (VERSION-REVISION)\"")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "packaging/changelog is at ${CMAKE_MATCH_1}, the project at "
        "${PROJECT_VERSION}: add an entry for ${PROJECT_VERSION}")
endif()
set(CPACK_DEBIAN_PACKAGE_RELEASE "${CMAKE_MATCH_2}")

# levrano_package_owning(out file) : the Debian package that holds `file`, or "" where dpkg
# cannot say (not a Debian system, or a library built by hand).
function(levrano_package_owning out file)
    set(${out} "" PARENT_SCOPE)
    find_program(LEVRANO_DPKG_QUERY dpkg-query)
    if(NOT LEVRANO_DPKG_QUERY)
        return()
    endif()
    file(REAL_PATH "${file}" real)
    foreach(candidate "${file}" "${real}")
        execute_process(COMMAND "${LEVRANO_DPKG_QUERY}" -S "${candidate}"
            OUTPUT_VARIABLE owner RESULT_VARIABLE failed ERROR_QUIET)
        if(NOT failed AND owner MATCHES "^([^:, ]+)")
            set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
            return()
        endif()
    endforeach()
endfunction()

# dpkg-shlibdeps finds what the programs link; it cannot see the libraries the HEIF and JPEG XL
# readers load themselves, nor Qt's platform plugin, so their packages are named here: those
# that hold the very files the build found.
set(LEVRANO_RUNTIME_DEPENDS "")
foreach(pair "${LEVRANO_HEIF_SONAME}|${HEIF_LINK_LIBRARIES}" "${LEVRANO_JXL_SONAME}|${JXL_LINK_LIBRARIES}")
    string(REPLACE "|" ";" pair "${pair}")
    list(POP_FRONT pair soname)
    set(owner "")
    foreach(library IN LISTS pair)
        get_filename_component(folder "${library}" DIRECTORY)
        if(EXISTS "${folder}/${soname}")
            levrano_package_owning(owner "${folder}/${soname}")
            break()
        endif()
    endforeach()
    if(owner)
        list(APPEND LEVRANO_RUNTIME_DEPENDS "${owner}")
    else()
        message(STATUS "No Debian package found that holds ${soname}: the package will not depend on it")
    endif()
endforeach()
# The X11 platform plugin: part of libqt6gui6 in Debian 12, of qt6-qpa-plugins in later releases.
get_target_property(LEVRANO_QT_GUI_LIBRARY Qt6::Gui LOCATION)
get_filename_component(LEVRANO_QT_LIBRARY_DIR "${LEVRANO_QT_GUI_LIBRARY}" DIRECTORY)
set(LEVRANO_XCB_PLUGIN "${LEVRANO_QT_LIBRARY_DIR}/qt6/plugins/platforms/libqxcb.so")
levrano_package_owning(LEVRANO_XCB_PLUGIN_PACKAGE "${LEVRANO_XCB_PLUGIN}")
levrano_package_owning(LEVRANO_QT_GUI_PACKAGE "${LEVRANO_QT_GUI_LIBRARY}")
if(LEVRANO_XCB_PLUGIN_PACKAGE STREQUAL LEVRANO_QT_GUI_PACKAGE)
    # Linked, so dpkg-shlibdeps names it already, with its version.
elseif(LEVRANO_XCB_PLUGIN_PACKAGE)
    list(APPEND LEVRANO_RUNTIME_DEPENDS "${LEVRANO_XCB_PLUGIN_PACKAGE}")
else()
    message(STATUS "No Debian package found that holds ${LEVRANO_XCB_PLUGIN}")
endif()
list(REMOVE_DUPLICATES LEVRANO_RUNTIME_DEPENDS)
list(JOIN LEVRANO_RUNTIME_DEPENDS ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
message(STATUS "The package depends, besides what the programs link, on: ${CPACK_DEBIAN_PACKAGE_DEPENDS}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME levrano)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "Levrano developers <dev@levrano.example>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://www.levrano.example)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bash-completion, man-db")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tonal distribution of photographs at 16-bit precision")
set(CPACK_PACKAGE_DESCRIPTION "Levrano tells photographers what their files really hold. It loads
a TIFF, JPEG, BMP, PNG, HEIF, AVIF, JPEG XL, WebP or camera raw photograph of
8 to 16 bits per component and builds its histograms on the 16-bit level
scale, in RGB mode or over the undemosaiced sensor data; for camera raw files
it measures where each channel saturates and how much headroom is left.
.
It reports black and burnt pixels, filled levels, dynamic range and tonal
quality, draws histogram plots on a linear or exposure axis and paints Zone
System maps. The window program is levrano; levrano-cli runs the same
analysis in batches.")
include(CPack)
