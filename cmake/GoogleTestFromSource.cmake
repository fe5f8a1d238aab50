# A cross build cannot link the host's prebuilt libgtest, so it compiles GoogleTest from the
# sources Debian ships in /usr/src/googletest (package googletest) with the cross compiler.
# The targets carry the same names as find_package(GTest) gives a native build.
set(PORTICO_GOOGLETEST_SOURCE_DIR /usr/src/googletest/googletest
    CACHE PATH "GoogleTest's sources for builds that cannot use the host's libgtest")
if(NOT EXISTS ${PORTICO_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${PORTICO_GOOGLETEST_SOURCE_DIR}: "
                        "install the googletest package")
endif()

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(${PORTICO_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# Our -Werror must not reach GoogleTest's own sources, and its headers count as system headers
# in our tests so their warnings do not fail our build either.
foreach(target gtest gtest_main)
    get_target_property(includes ${target} INTERFACE_INCLUDE_DIRECTORIES)
    set_target_properties(${target} PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${includes}")
endforeach()
