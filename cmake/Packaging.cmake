# Installation layout and the .deb package.
#
# The programs install their own binaries (cli/, ui/); the window's desktop entry, AppStream
# metainfo and icons are installed here under the window's id, so that desktops and software
# centres find them by that id, and the console program's bash completion where bash finds it. Manual pages, the changelog and the copyright file go where
# Debian's policy puts them, compressed as it asks (gzip -9, no name or time stamp inside, so
# that two builds give the same bytes).

set(RQ7_RES_DIR ${PROJECT_SOURCE_DIR}/res)
set(RQ7_DOC_OUT ${PROJECT_BINARY_DIR}/res/doc)
set(RQ7_PACKAGE_NAME "rq7-update-tool")

# gzip -9n of a file configured from res/doc; the result is installed into destination.
function(rq7_install_gzipped source destination)
    get_filename_component(name ${source} NAME)
    configure_file(${RQ7_RES_DIR}/doc/${source} ${RQ7_DOC_OUT}/${name} @ONLY)
    add_custom_command(OUTPUT ${RQ7_DOC_OUT}/${name}.gz
        COMMAND gzip -9nf -k ${RQ7_DOC_OUT}/${name}
        DEPENDS ${RQ7_DOC_OUT}/${name}
        COMMENT "Compressing ${name}")
    set(RQ7_GZIPPED ${RQ7_GZIPPED} ${RQ7_DOC_OUT}/${name}.gz PARENT_SCOPE)
    install(FILES ${RQ7_DOC_OUT}/${name}.gz DESTINATION ${destination})
endfunction()

set(RQ7_GZIPPED)
rq7_install_gzipped(rq7-update.1 ${CMAKE_INSTALL_MANDIR}/man1)
rq7_install_gzipped(changelog ${CMAKE_INSTALL_DATADIR}/doc/${RQ7_PACKAGE_NAME})
install(FILES ${RQ7_RES_DIR}/doc/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${RQ7_PACKAGE_NAME})

# Where bash-completion looks for a command's completion when it is first asked for.
install(FILES ${RQ7_RES_DIR}/completion/rq7-update
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

if(RQ7_BUILD_UI)
    rq7_install_gzipped(RQ7_Update_Tool.1 ${CMAKE_INSTALL_MANDIR}/man1)
    configure_file(${RQ7_RES_DIR}/rq7_update_tool.desktop.in
                   ${PROJECT_BINARY_DIR}/res/${RQ7_DESKTOP_ID}.desktop @ONLY)
    configure_file(${RQ7_RES_DIR}/rq7_update_tool.metainfo.xml.in
                   ${PROJECT_BINARY_DIR}/res/${RQ7_DESKTOP_ID}.metainfo.xml @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/res/${RQ7_DESKTOP_ID}.desktop
            DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
    install(FILES ${PROJECT_BINARY_DIR}/res/${RQ7_DESKTOP_ID}.metainfo.xml
            DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
    # The program icon in the sizes menus and docks ask for, and as a picture for any size;
    # the window itself keeps the 48-pixel one built into it.
    set(RQ7_ICONS_DIR ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
    install(FILES ${RQ7_RES_DIR}/rq7_update_tool.png DESTINATION ${RQ7_ICONS_DIR}/48x48/apps
            RENAME ${RQ7_DESKTOP_ID}.png)
    foreach(size 128 256)
        install(FILES ${RQ7_RES_DIR}/rq7_update_tool_${size}.png
                DESTINATION ${RQ7_ICONS_DIR}/${size}x${size}/apps RENAME ${RQ7_DESKTOP_ID}.png)
    endforeach()
    install(FILES ${RQ7_RES_DIR}/rq7_update_tool.svg DESTINATION ${RQ7_ICONS_DIR}/scalable/apps
            RENAME ${RQ7_DESKTOP_ID}.svg)
endif()
add_custom_target(rq7_docs ALL DEPENDS ${RQ7_GZIPPED})

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME ${RQ7_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR "RQ7 Tools")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Brings an RQ7 device's memory card up to date")
# One paragraph, lines of at most 80 characters as Debian's tools show them.
set(CPACK_PACKAGE_DESCRIPTION
    "RQ7_Update_Tool updates the memory card of an RQ7 device from the maker's
update server: the device's software files, and its manuals and database. A
card file is only ever replaced by a complete new copy that was read back from
the card, and the card can be removed safely through udisks2 afterwards. The
package holds the window (RQ7_Update_Tool) and the console program
(rq7-update).")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "RQ7 Tools <support@rq7.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The libraries the programs link (libcurl, Qt, libsystemd) become the package's dependencies;
# safe removal needs udisks2 running, which every desktop has.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "udisks2")
set(CPACK_STRIP_FILES ON)
include(CPack)
