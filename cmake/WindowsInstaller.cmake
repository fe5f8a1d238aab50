# Builds the Windows installer, portico-<version>-win64.msi, from packaging/windows/portico.wxs
# with wixl, then adds with msibuild what wixl 0.101 cannot express. Two callers:
#   - CPack's External generator, for the package target, with the files staged by
#     `cmake --install` (the same layout as the zip) and the version of project();
#   - cmake -P, with -DFILES=<folder> -DVERSION=<x.y.z> -DOUTPUT=<file.msi>, which the package
#     tests use to build another version of the same files.

if(DEFINED CPACK_TEMPORARY_DIRECTORY)
    set(FILES ${CPACK_TEMPORARY_DIRECTORY})
    set(VERSION ${CPACK_PACKAGE_VERSION})
    set(OUTPUT ${CPACK_TOPLEVEL_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.msi)
    # CPack copies it beside the zip.
    set(CPACK_EXTERNAL_BUILT_PACKAGES ${OUTPUT})
endif()
foreach(variable FILES VERSION OUTPUT)
    if(NOT ${variable})
        message(FATAL_ERROR "WindowsInstaller.cmake: set ${variable} (-D${variable}=...)")
    endif()
endforeach()
# Windows Installer compares the first three fields, each a number.
if(NOT VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
    message(FATAL_ERROR "WindowsInstaller.cmake: ${VERSION} is not a version of the form x.y.z")
endif()

get_filename_component(FILES ${FILES} ABSOLUTE)
get_filename_component(OUTPUT ${OUTPUT} ABSOLUTE)

foreach(tool wixl msibuild)
    string(TOUPPER ${tool} name)
    find_program(PORTICO_${name} ${tool})
    if(NOT PORTICO_${name})
        message(FATAL_ERROR "WindowsInstaller.cmake: ${tool} is missing; scripts/install-deps.sh "
                            "installs it (Debian's wixl and msitools packages)")
    endif()
endforeach()

# Fixed for ever: Windows Installer finds an installed Portico by it and removes that before it
# installs another version. Each build gets a product code of its own.
set(upgrade_code 6444EDBB-BB0C-4A8E-A1E8-7AF7CB7074DB)

get_filename_component(source ${CMAKE_CURRENT_LIST_DIR}/../packaging/windows/portico.wxs ABSOLUTE)
file(REMOVE ${OUTPUT})
execute_process(
    COMMAND ${PORTICO_WIXL} --arch x64 -D Version=${VERSION} -D UpgradeCode=${upgrade_code}
            --output ${OUTPUT} ${source}
    # wixl looks for the files it packs in the folder it runs in.
    WORKING_DIRECTORY ${FILES}
    RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "WindowsInstaller.cmake: wixl failed (${status})")
endif()

# PATH: wixl has no Environment element, so the table is written here. "=-*PATH" sets the
# system (*) variable on install (=) and takes the entry out again on removal (-); "[~];" makes
# the folder one entry appended to the PATH already there, which stays as it was.
# Upgrades: wixl's MajorUpgrade treats only an earlier version as one to replace, so a rebuild
# of the same version would install beside it; counting the same version in (512, "maximum
# inclusive", besides 1, "migrate features") makes it replace that too, as WiX's
# AllowSameVersionUpgrades does. Attributes is part of the row's key, so the row is replaced.
# One query a call: the PATH value holds a semicolon, which a CMake list would split.
function(portico_msi_query query)
    execute_process(COMMAND ${PORTICO_MSIBUILD} ${OUTPUT} -q "${query}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        file(REMOVE ${OUTPUT})
        message(FATAL_ERROR "WindowsInstaller.cmake: msibuild failed (${status}) on: ${query}")
    endif()
endfunction()
portico_msi_query("CREATE TABLE `Environment` (`Environment` CHAR(72) NOT NULL, `Name` CHAR(255) NOT NULL LOCALIZABLE, `Value` CHAR(255) LOCALIZABLE, `Component_` CHAR(72) NOT NULL PRIMARY KEY `Environment`)")
portico_msi_query("INSERT INTO `Environment` (`Environment`, `Name`, `Value`, `Component_`) VALUES ('Path', '=-*PATH', '[~];[INSTALLDIR]', 'Program')")
portico_msi_query("INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('RemoveEnvironmentStrings', 3300)")
portico_msi_query("INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('WriteEnvironmentStrings', 5200)")
portico_msi_query("DELETE FROM `Upgrade` WHERE `ActionProperty` = 'WIX_UPGRADE_DETECTED'")
portico_msi_query("INSERT INTO `Upgrade` (`UpgradeCode`, `VersionMax`, `Attributes`, `ActionProperty`) VALUES ('{${upgrade_code}}', '${VERSION}', 513, 'WIX_UPGRADE_DETECTED')")
