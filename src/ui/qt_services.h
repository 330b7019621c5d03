// The agent's parts on Qt: the GUI loop, the tray icon and the settings window's opener.
#pragma once

#include "orchestrator/agent.h"

namespace agent::ui {

// Creates the QApplication (once) and the Qt parts. `headless`: no display, so no tray and no
// windows; the agent still connects and prints.
orchestrator::AgentServices make_qt_services(bool headless);

// True when there is no display to show the tray and windows on.
bool no_display();

}  // namespace agent::ui
