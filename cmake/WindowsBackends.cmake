# The sources that only a Windows build compiles. The mingw-w64 cross check builds exactly
# these, so they may use only the project's own headers, the standard library and Win32.
set(WINDOWS_BACKEND_SOURCES
  src/config/platform_dirs_win32.cpp
  src/config/token_protection_win32.cpp
  src/core/interrupt_win32.cpp
  src/core/lock_file_win32.cpp
  src/core/loopback_win32.cpp
  src/core/program_path_win32.cpp
  src/core/startup_win32.cpp
  src/core/working_set_win32.cpp
  src/printing/spooler_win32.cpp
)
