// Start at login: the agent's registration to start in background mode when the user signs in.
// Backends: startup_xdg.cpp (an XDG autostart entry), startup_win32.cpp (the Run key).
#pragma once

#include "base/outcome.h"

#include <optional>
#include <string>
#include <string_view>

namespace agent::system {

inline constexpr std::string_view RUN_KEY_PATH =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view RUN_VALUE_NAME = "QuorvelPrinterAgent";

inline constexpr std::string_view STARTUP_ENABLED = "Inicialização automática habilitada.";
inline constexpr std::string_view STARTUP_DISABLED = "Inicialização automática desabilitada.";
inline constexpr std::string_view STARTUP_NEEDS_PACKAGED =
    "Inicialização automática requer o executável gerado (dist\\printer_agent.exe).";
inline constexpr std::string_view STARTUP_FAILED = "Falha ao atualizar inicialização automática: ";

// Whether this process is the packaged (installed) build; set once by the entry.
void set_packaged_build(bool packaged);
bool is_packaged_build();

// The registered command: the executable's full path in double quotes, a blank and
// "--background"; nothing in a development run.
std::optional<std::string> _build_command();

// Whether the registration exists with a command that is not blank. Never fails outward.
bool is_enabled();

// Registers (true) or removes (false) the agent; never throws.
base::Outcome set_enabled(bool enabled);

}  // namespace agent::system
