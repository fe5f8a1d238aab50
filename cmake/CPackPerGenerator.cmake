# Read by CPack once for each generator it runs. The zip holds what a user unpacks and runs;
# portico-here.exe only serves the folder verb that the installer registers. Both packages take
# their components in one tree.
if(CPACK_GENERATOR STREQUAL "ZIP")
    set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
    set(CPACK_COMPONENTS_ALL Unspecified)
    set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
    set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
elseif(CPACK_GENERATOR STREQUAL "External")
    set(CPACK_MONOLITHIC_INSTALL ON)
endif()
