# Cross build for 64-bit Windows with Debian's MinGW-w64 (the posix thread
# model, so std::thread and std::jthread work) and Wine to run what it builds.
#
# Used by the `windows` preset and by scripts/windows-deps for the libraries
# it builds, so the agent and its dependencies come from one compiler with one
# set of flags. Everything links statically: the exe needs only system DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(QTA_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QTA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QTA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QTA_MINGW_TRIPLE}-windres)

# Headers and libraries come from the MinGW tree (and the folders that
# cmake/WindowsDeps.cmake adds), never from the Linux system's /usr/include or
# /usr/lib; programs (wine, python3) are the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${QTA_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 7 is the oldest system the agent runs on: the Windows headers
# declare nothing newer, here and in the libraries built with this file.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0601 -DWINVER=0x0601")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0601 -DWINVER=0x0601")

# In C++23, GCC 12's <typeinfo> makes type_info::operator== an inline
# function that every object file may carry, while MinGW's static libstdc++
# also defines it outside any COMDAT section, so the linker sees it twice
# (GCC bug 110572). Both copies compare the same way; the linker keeps the
# first. The Linux build links the same sources and still reports any real
# duplicate definition.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--allow-multiple-definition")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -Wl,--allow-multiple-definition")

# ctest (and any add_test naming an executable target) runs the .exe files
# through Wine. There is no wine64 command: `wine` runs 64-bit programs.
find_program(QTA_WINE wine)
if(QTA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QTA_WINE})
endif()
