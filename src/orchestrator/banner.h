#pragma once

#include "base/console_text.h"

#include <cstdio>
#include <string_view>

namespace agent::orchestrator {

// The start banner written to standard output by the instance that holds the lock.
inline constexpr std::string_view BANNER =
    "\n"
    "=============================================\n"
    "  Quorvel - Agente de Impressão v2\n"
    "=============================================\n"
    "  O ícone do agente aparecerá na bandeja do\n"
    "  sistema (área de notificação, perto do relógio).\n"
    "  Clique com botão direito no ícone para opções.\n"
    "\n"
    "  Pressione Ctrl+C para encerrar.\n"
    "=============================================\n"
    "\n";

inline void print_banner(std::FILE* out = stdout) {
    base::write_text(out, BANNER);
}

}  // namespace agent::orchestrator
