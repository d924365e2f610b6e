# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the posix thread
# model: the win32 one has no std::thread). The libraries Debian has no mingw
# build of come from scripts/build-windows-deps, in VT_WINDOWS_DEPS.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(vt_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${vt_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${vt_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${vt_mingw}-windres)

if(NOT VT_WINDOWS_DEPS)
  get_filename_component(VT_WINDOWS_DEPS ${CMAKE_CURRENT_LIST_DIR}/../build/windows-deps/prefix ABSOLUTE)
endif()
set(VT_WINDOWS_DEPS ${VT_WINDOWS_DEPS} CACHE PATH "prefix of the cross-built libraries (scripts/build-windows-deps)")
set(CMAKE_FIND_ROOT_PATH ${VT_WINDOWS_DEPS} /usr/${vt_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config sees only the cross-built libraries.
set(ENV{PKG_CONFIG_LIBDIR} ${VT_WINDOWS_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Everything static: the programs import only the system's own DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
