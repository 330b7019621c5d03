// What the Windows side of the provisioned token decides about the machine's folder before it
// writes there, for its tests. The folder is written by elevated steps (the setups, the MSI's
// actions, --provision) in %ProgramData%, where any user may have made it first.
#pragma once

// clang-format off
#include <windows.h>
// clang-format on

namespace agent::config {

// Whether `owner` may own the machine's folder: the administrators, the system, the installer
// service (TrustedInstaller) or `self`, the account that runs the step. Any other owner, a user
// who made the folder first, keeps the right to change its access list whatever is set on it.
bool trusted_machine_dir_owner(PSID owner, PSID self);

}  // namespace agent::config
