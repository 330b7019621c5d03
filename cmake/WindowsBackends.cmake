# The sources that only a Windows build compiles. The mingw-w64 cross check builds exactly
# these, so they may use only the project's own headers, the standard library and Win32.
set(WINDOWS_BACKEND_SOURCES
  src/config/platform_dirs_win32.cpp
  src/config/token_protection_win32.cpp
  src/system/interrupt_win32.cpp
  src/system/lock_file_win32.cpp
  src/system/loopback_win32.cpp
  src/system/program_path_win32.cpp
  src/system/startup_win32.cpp
  src/printing/spooler_win32.cpp
)
