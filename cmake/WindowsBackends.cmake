# The sources that only a Windows build compiles. The mingw-w64 cross check builds exactly
# these, so they may use only the project's own headers, the standard library and Win32 (and
# OpenSSL's headers, below).
set(WINDOWS_BACKEND_SOURCES
  src/channel/root_store_win32.cpp
  src/config/platform_dirs_win32.cpp
  src/config/token_protection_win32.cpp
  src/system/console_win32.cpp
  src/system/interrupt_win32.cpp
  src/system/lock_file_win32.cpp
  src/system/loopback_win32.cpp
  src/system/program_path_win32.cpp
  src/system/socket_owner_win32.cpp
  src/system/startup_win32.cpp
  src/system/user_endpoint_win32.cpp
  src/spooler/win32.cpp
)

# OpenSSL for mingw is not packaged, so the code that hands the Windows roots to OpenSSL can
# only be compiled, against the build machine's OpenSSL headers (their API is the same on every
# platform; nothing of it is linked or run here).
if(EXISTS /usr/include/openssl/ssl.h AND EXISTS /usr/include/x86_64-linux-gnu/openssl)
  set(WINDOWS_BACKEND_OPENSSL_HEADERS ${CMAKE_BINARY_DIR}/host-openssl)
  file(MAKE_DIRECTORY ${WINDOWS_BACKEND_OPENSSL_HEADERS}/openssl)
  file(GLOB openssl_headers /usr/include/openssl/*.h /usr/include/x86_64-linux-gnu/openssl/*.h)
  foreach(header ${openssl_headers})
    get_filename_component(name ${header} NAME)
    if(NOT EXISTS ${WINDOWS_BACKEND_OPENSSL_HEADERS}/openssl/${name})
      file(CREATE_LINK ${header} ${WINDOWS_BACKEND_OPENSSL_HEADERS}/openssl/${name} SYMBOLIC)
    endif()
  endforeach()
  list(APPEND WINDOWS_BACKEND_SOURCES src/channel/tls_roots_win32.cpp)
endif()
