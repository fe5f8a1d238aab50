# Installation and packages. `cmake --install` lays the files out under a prefix; CPack wraps
# that same layout into a Debian package on Linux, and into a zip archive and an installer
# (.msi) for Windows. All take their version from project(), as the credit line does.

set(PORTICO_MAINTAINER "The Portico authors <portico-server@users.noreply.github.com>")
set(PORTICO_PACKAGE_TEXTS ${CMAKE_CURRENT_BINARY_DIR}/package-texts)
file(MAKE_DIRECTORY ${PORTICO_PACKAGE_TEXTS})

# Texts generated from these files at configure time are remade when they change.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md
             ${PROJECT_SOURCE_DIR}/packaging/debian/changelog)

# Installed files must not depend on the umask of whoever builds them.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "The Portico authors")
set(CPACK_PACKAGE_CONTACT ${PORTICO_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# The Debian description takes these lines as they are, so none may be longer than 80 columns.
set(CPACK_PACKAGE_DESCRIPTION [[
Portico serves the folder it is started in over HTTP/1.1 on port 5500 of
every IPv4 interface and opens the default browser on http://127.0.0.1:5500/.
It takes no options and reads no configuration: start it in the folder that
holds an application's pages, scripts and styles, and the browser shows the
application.]])
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)

if(WIN32)
    # A Windows user opens the texts beside portico.exe with a double click, so they carry
    # the .txt suffix and CR LF line ends, without which older Notepads show one long line.
    foreach(text README.md LICENSE)
        file(READ ${PROJECT_SOURCE_DIR}/${text} content)
        string(REPLACE "\r\n" "\n" content "${content}")
        string(REPLACE "\n" "\r\n" content "${content}")
        get_filename_component(stem ${text} NAME_WE)
        file(WRITE ${PORTICO_PACKAGE_TEXTS}/${stem}.txt "${content}")
        install(FILES ${PORTICO_PACKAGE_TEXTS}/${stem}.txt DESTINATION .)
    endforeach()
    install(TARGETS portico RUNTIME DESTINATION .)
    # The installer's folder verb runs it; the zip has no verb, so it leaves it out (see
    # CPackPerGenerator.cmake).
    install(TARGETS portico-here RUNTIME DESTINATION . COMPONENT verb)

    # The zip, and beside it the installer, which cmake/WindowsInstaller.cmake builds with wixl
    # from the same staged files.
    set(CPACK_GENERATOR ZIP External)
    set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-win64)
    set(CPACK_EXTERNAL_ENABLE_STAGING ON)
    set(CPACK_EXTERNAL_PACKAGE_SCRIPT ${PROJECT_SOURCE_DIR}/cmake/WindowsInstaller.cmake)
    set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/CPackPerGenerator.cmake)
else()
    include(GNUInstallDirs)
    find_program(PORTICO_GZIP gzip REQUIRED)

    # The changelog is history, so its entries keep their own versions; its newest entry must
    # be the version being built, or the package would describe another release.
    file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog newest LIMIT_COUNT 1)
    if(NOT newest MATCHES "^${PROJECT_NAME} \\(([^)]+)\\)" OR
       NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
        message(FATAL_ERROR "packaging/debian/changelog: the newest entry is not version "
                            "${PROJECT_VERSION}; add an entry for it")
    endif()

    # Debian's machine-readable copyright file, with the licence text taken from LICENSE.
    file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
    if(NOT license MATCHES "\nCopyright \\(c\\) ([^\n]+)\n+(.*[^\n])\n*$")
        message(FATAL_ERROR "LICENSE: no copyright line followed by the licence text")
    endif()
    set(PORTICO_COPYRIGHT_HOLDER "${CMAKE_MATCH_1}")
    string(REPLACE "\n\n" "\n.\n" paragraphs "${CMAKE_MATCH_2}")
    string(REPLACE "\n" "\n " paragraphs "${paragraphs}")
    set(PORTICO_LICENSE_PARAGRAPHS " ${paragraphs}")
    configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/copyright.in
                   ${PORTICO_PACKAGE_TEXTS}/copyright @ONLY)

    # Debian compresses manual pages and changelogs with gzip -9n: no name and no time stamp in
    # the header, so the same sources give the same package.
    set(compressed)
    foreach(source portico.1 packaging/debian/changelog)
        get_filename_component(name ${source} NAME)
        add_custom_command(
            OUTPUT ${PORTICO_PACKAGE_TEXTS}/${name}.gz
            COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/${source}
                    ${PORTICO_PACKAGE_TEXTS}/${name}
            COMMAND ${PORTICO_GZIP} -9nf ${PORTICO_PACKAGE_TEXTS}/${name}
            DEPENDS ${PROJECT_SOURCE_DIR}/${source}
            COMMENT "Compressing ${source}"
            VERBATIM)
        list(APPEND compressed ${PORTICO_PACKAGE_TEXTS}/${name}.gz)
    endforeach()
    add_custom_target(portico_package_texts ALL DEPENDS ${compressed})

    install(TARGETS portico RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES ${PORTICO_PACKAGE_TEXTS}/portico.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES ${PORTICO_PACKAGE_TEXTS}/copyright ${PORTICO_PACKAGE_TEXTS}/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DOCDIR})

    set(CPACK_GENERATOR DEB)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION httpd)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    # xdg-open opens the browser, and /etc/mime.types adds content types to the built-in
    # ones; Portico serves without either.
    set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, media-types")
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
    set(CPACK_STRIP_FILES ON)
endif()

include(CPack)
