// Qt's own texts in Brazilian Portuguese, as every text of the agent is: the buttons of its
// questions ("Sim", "Não") and the context menus of its fields ("Desfazer", "Copiar", ...),
// whatever the system's language.
#pragma once

#include <filesystem>

namespace agent::ui {

// The file of Qt's translations loaded at start: beside the program in translations/ (the
// Windows program ships it there), else in Qt's own translations folder (Linux:
// /usr/share/qt6/translations, from qt6-translations-l10n).
inline constexpr const char* QT_TRANSLATION = "qtbase_pt_BR";

// Loads QT_TRANSLATION into the running application, once; false (with a warning in the log)
// when it is nowhere to be found, the texts then staying Qt's English. `program_dir` is looked in
// first.
bool load_qt_translation(const std::filesystem::path& program_dir);

}  // namespace agent::ui
