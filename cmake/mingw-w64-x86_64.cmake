# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the POSIX-threads flavour, whose
# libstdc++ carries std::thread and std::mutex). Pass with -DCMAKE_TOOLCHAIN_FILE=.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KAVREL_MINGW_TRIPLE x86_64-w64-mingw32)

find_program(CMAKE_C_COMPILER NAMES ${KAVREL_MINGW_TRIPLE}-gcc-posix ${KAVREL_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${KAVREL_MINGW_TRIPLE}-g++-posix ${KAVREL_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${KAVREL_MINGW_TRIPLE}-windres REQUIRED)

# Headers and libraries come from the target's own tree only; the build machine's /usr/include
# must never leak into a Windows object.
set(CMAKE_FIND_ROOT_PATH /usr/${KAVREL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The runtime libraries go into the executable, so Wine or a bare Windows finds no DLL missing.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
