# Cross-compiling the Windows release with mingw-w64 (posix threads). The Windows builds of Qt 6 (with
# QtPdf), libcurl, OpenSSL, SQLite, fmt and GoogleTest come from a prefix given as KESTREL_WINDOWS_PREFIX
# (for example an MSYS2 mingw64 tree copied to this machine; see docs/windows.md).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(KESTREL_WINDOWS_PREFIX "$ENV{KESTREL_WINDOWS_PREFIX}" CACHE PATH "Windows libraries for the cross build")
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${KESTREL_WINDOWS_PREFIX})
set(CMAKE_PREFIX_PATH ${KESTREL_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
