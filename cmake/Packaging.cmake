# Installation layout and the .deb package.
#
# The programs install their own binaries (cli/, ui/); the window's desktop entry, AppStream
# metainfo and icon are installed here under the window's id, so that desktops and software
# centres find them by that id.

if(RQ7_BUILD_UI)
    set(RQ7_RES_DIR ${PROJECT_SOURCE_DIR}/res)
    configure_file(${RQ7_RES_DIR}/rq7_update_tool.desktop.in
                   ${PROJECT_BINARY_DIR}/res/${RQ7_DESKTOP_ID}.desktop @ONLY)
    configure_file(${RQ7_RES_DIR}/rq7_update_tool.metainfo.xml.in
                   ${PROJECT_BINARY_DIR}/res/${RQ7_DESKTOP_ID}.metainfo.xml @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/res/${RQ7_DESKTOP_ID}.desktop
            DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
    install(FILES ${PROJECT_BINARY_DIR}/res/${RQ7_DESKTOP_ID}.metainfo.xml
            DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
    install(FILES ${RQ7_RES_DIR}/rq7_update_tool.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/48x48/apps
            RENAME ${RQ7_DESKTOP_ID}.png)
endif()

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "rq7-update-tool")
set(CPACK_PACKAGE_VENDOR "RQ7 Tools")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Brings an RQ7 device's memory card up to date")
set(CPACK_PACKAGE_DESCRIPTION
    "RQ7_Update_Tool updates the memory card of an RQ7 device from the update server: the\
 device's software files and its manuals and database. It comes as a window\
 (RQ7_Update_Tool) and as a console program (rq7-update).")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "RQ7 Tools <support@rq7.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The libraries the programs link (libcurl, Qt) become the package's dependencies.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
