/*
 * Installs Qt's translation from the first of two folders that has it. The application object must
 * already exist: it becomes the translator's parent and looks texts up in it.
 */
#include "translation.h"

#include "base/logging.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QString>
#include <QTranslator>

namespace agent::ui {

bool load_qt_translation(const std::filesystem::path& program_dir) {
    // Set on success only, so a call after a failure searches again, while one after a success
    // installs no second translator.
    static QTranslator* loaded = nullptr;
    if (loaded != nullptr) {
        return true;
    }
    auto* translator = new QTranslator(QCoreApplication::instance());
    const QString name = QString::fromLatin1(QT_TRANSLATION);
    const QString beside = QString::fromStdU16String((program_dir / "translations").u16string());
    if (translator->load(name, beside) ||
        translator->load(name, QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QCoreApplication::installTranslator(translator);
        loaded = translator;
        return true;
    }
    delete translator;
    base::logger(base::AGENT_LOGGER)
        ->warn("Traduções do Qt ({}.qm) não encontradas: botões e menus do Qt ficam em inglês",
               QT_TRANSLATION);
    return false;
}

}  // namespace agent::ui
