# Cross-build for 64-bit Windows with Debian's mingw-w64 (g++ with the posix
# thread model, which std::thread and std::mutex need). The libraries Debian
# ships no mingw build of are built by scripts/setup into a cache outside the
# repository; ZAVUDIV_WINDOWS_PREFIX names it (the setup script's default when
# unset).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZAVUDIV_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZAVUDIV_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZAVUDIV_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${ZAVUDIV_MINGW}-windres)
set(CMAKE_AR ${ZAVUDIV_MINGW}-gcc-ar-posix)
set(CMAKE_RANLIB ${ZAVUDIV_MINGW}-gcc-ranlib-posix)

if(NOT ZAVUDIV_WINDOWS_PREFIX)
  if(DEFINED ENV{ZAVUDIV_WINDOWS_CACHE})
    set(ZAVUDIV_WINDOWS_PREFIX "$ENV{ZAVUDIV_WINDOWS_CACHE}/prefixo")
  else()
    set(ZAVUDIV_WINDOWS_PREFIX "$ENV{HOME}/.cache/zavudiv-windows/prefixo")
  endif()
endif()
set(ZAVUDIV_WINDOWS_PREFIX "${ZAVUDIV_WINDOWS_PREFIX}" CACHE PATH
  "Prefix of the Windows libraries that scripts/setup builds")
# try_compile projects see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZAVUDIV_WINDOWS_PREFIX)

# Libraries, headers and CMake packages come from the Windows sysroot and the
# cache only, never from the build machine's /usr; programs run on the build
# machine.
set(CMAKE_FIND_ROOT_PATH /usr/${ZAVUDIV_MINGW} "${ZAVUDIV_WINDOWS_PREFIX}")
set(CMAKE_PREFIX_PATH "${ZAVUDIV_WINDOWS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The programs carry their C and C++ runtimes and winpthread, so each .exe runs
# with no DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
