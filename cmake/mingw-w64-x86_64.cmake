# Cross build of the Windows program on Linux with mingw-w64's POSIX-threads compiler. Wine,
# when installed, runs the test binaries through CMAKE_CROSSCOMPILING_EMULATOR (set by the
# windows preset), so ctest works as it does natively.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PORTICO_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PORTICO_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PORTICO_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${PORTICO_MINGW_PREFIX}-windres)

# Only the mingw sysroot is searched for libraries and headers: a Linux header found through
# /usr/include would compile against the wrong system.
set(CMAKE_FIND_ROOT_PATH /usr/${PORTICO_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every binary, tests included, is linked statically so it runs without mingw's runtime DLLs
# (libstdc++, libgcc, libwinpthread) beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# An optimised .exe ships without its symbol table, which is more than half of its size.
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")

# Asio is header-only but lives in /usr/include among Linux headers, so the cross build gets a
# folder of its own that holds nothing but asio/ and asio.hpp.
set(PORTICO_HOST_ASIO_DIR /usr/include CACHE PATH "Where the host's asio.hpp and asio/ live")
set(PORTICO_CROSS_ASIO_DIR ${CMAKE_BINARY_DIR}/cross-include)
get_property(portico_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT portico_in_try_compile AND NOT EXISTS ${PORTICO_CROSS_ASIO_DIR}/asio.hpp)
    file(MAKE_DIRECTORY ${PORTICO_CROSS_ASIO_DIR})
    file(CREATE_LINK ${PORTICO_HOST_ASIO_DIR}/asio.hpp ${PORTICO_CROSS_ASIO_DIR}/asio.hpp SYMBOLIC)
    file(CREATE_LINK ${PORTICO_HOST_ASIO_DIR}/asio ${PORTICO_CROSS_ASIO_DIR}/asio SYMBOLIC)
endif()
set(PORTICO_ASIO_INCLUDE_DIR ${PORTICO_CROSS_ASIO_DIR} CACHE PATH "asio.hpp for the cross build")
