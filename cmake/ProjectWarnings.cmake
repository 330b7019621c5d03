# Warning flags for the project's own targets (third-party headers come in as system headers).
add_library(project_warnings INTERFACE)
target_compile_options(project_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual -Wcast-qual
  -Wformat=2 -Wimplicit-fallthrough)
if(PRINTER_AGENT_WERROR)
  target_compile_options(project_warnings INTERFACE -Werror)
endif()
