# Warning flags for the project's own targets (third-party headers come in as system headers).
add_library(project_warnings INTERFACE)
target_compile_options(project_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual -Wcast-qual
  -Wformat=2 -Wimplicit-fallthrough)
if(PRINTER_AGENT_WERROR)
  target_compile_options(project_warnings INTERFACE -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # GCC 12 reports -Wrestrict inside std::string's own inlined code at -O2/-O3 (GCC bug 105651).
  target_compile_options(project_warnings INTERFACE -Wno-restrict)
endif()
