# The dependencies of a mingw-w64 cross build of the whole program (the windows preset): Qt 6,
# OpenSSL, ICU and libqrencode from the SDK that scripts/windows-sdk builds; the header-only
# libraries (fmt, spdlog, nlohmann-json, Boost) from the build machine's Debian packages, seen
# through a folder of links of their own so that the cross compiler never reads the machine's C
# library headers.
# A native build on Windows (MSYS2) finds all of them as packages instead.
# PRINTER_AGENT_WINDOWS_SDK names the SDK folder; unset, scripts/windows-sdk is run here (it
# only prints the folder when the machine's cache holds it already).
set(PRINTER_AGENT_WINDOWS_SDK "$ENV{PRINTER_AGENT_WINDOWS_SDK}")
if(NOT PRINTER_AGENT_WINDOWS_SDK)
  message(STATUS "Windows SDK: bash scripts/windows-sdk")
  execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/windows-sdk
                  OUTPUT_VARIABLE PRINTER_AGENT_WINDOWS_SDK OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "scripts/windows-sdk failed")
  endif()
endif()
if(NOT IS_DIRECTORY "${PRINTER_AGENT_WINDOWS_SDK}/qt-mingw")
  message(FATAL_ERROR "No Windows SDK at '${PRINTER_AGENT_WINDOWS_SDK}'")
endif()
message(STATUS "Windows SDK: ${PRINTER_AGENT_WINDOWS_SDK}")
# Another SDK folder of the same cache (the recipe changed, so did its key): what was found in a
# former one (ICU's libraries, Qt's and OpenSSL's folders) is forgotten and found again in this
# one, or the build would go on linking and shipping the former folder's files.
get_filename_component(sdk_cache_root "${PRINTER_AGENT_WINDOWS_SDK}" DIRECTORY)
get_cmake_property(cached CACHE_VARIABLES)
foreach(var IN LISTS cached)
  get_property(value CACHE ${var} PROPERTY VALUE)
  string(FIND "${value}" "${sdk_cache_root}/" in_cache)
  string(FIND "${value}" "${PRINTER_AGENT_WINDOWS_SDK}/" in_this)
  if(in_cache GREATER_EQUAL 0 AND in_this LESS 0)
    unset(${var} CACHE)
  endif()
endforeach()
foreach(part qt openssl icu qrencode)
  list(APPEND CMAKE_FIND_ROOT_PATH ${PRINTER_AGENT_WINDOWS_SDK}/${part}-mingw)
endforeach()
# Qt's tools (moc, rcc, uic) run on the build machine: Debian's Qt of the same version.
set(QT_HOST_PATH /usr CACHE PATH "")
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "")
# OpenSSL is linked statically: the program ships no OpenSSL DLL.
set(OPENSSL_USE_STATIC_LIBS TRUE)

set(host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${host_headers})
foreach(dir spdlog fmt nlohmann boost)
  if(NOT EXISTS ${host_headers}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${host_headers}/${dir} SYMBOLIC)
  endif()
endforeach()
# fmt as headers only (Debian's spdlog is configured for an external fmt); Asio's sockets need
# Winsock.
add_library(windows_host_headers INTERFACE)
target_include_directories(windows_host_headers SYSTEM INTERFACE ${host_headers})
target_compile_definitions(windows_host_headers INTERFACE FMT_HEADER_ONLY)
target_link_libraries(windows_host_headers INTERFACE ws2_32 mswsock)
foreach(name fmt::fmt spdlog::spdlog nlohmann_json::nlohmann_json Boost::headers)
  add_library(${name} ALIAS windows_host_headers)
endforeach()
