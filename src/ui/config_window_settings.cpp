// The settings window's fields and the settings: loading them into the fields, the environment's
// URL, the printer list, the token's mask and saving what the fields hold.
#include "base/text.h"
#include "config/machine_settings.h"
#include "config/provisioned_token.h"
#include "config_window.h"
#include "config_window_parts.h"
#include "message_box.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

namespace agent::ui {

namespace {

template <std::size_t N>
std::optional<std::string_view> label_of(const std::array<config::Entry, N>& table,
                                         std::string_view key) {
    for (const auto& [k, label] : table) {
        if (k == key) {
            return label;
        }
    }
    return std::nullopt;
}

template <std::size_t N>
std::string key_of(const std::array<config::Entry, N>& table, const QString& label,
                   std::string_view fallback) {
    for (const auto& [key, l] : table) {
        if (q(l) == label) {
            return std::string(key);
        }
    }
    return std::string(fallback);
}

// A text setting; `fallback` when absent or not a text.
std::string text_setting(const config::AgentConfig& map, const char* key,
                         std::string_view fallback) {
    const auto it = map.find(key);
    if (it == map.end() || !it->is_string()) {
        return std::string(fallback);
    }
    return it->get<std::string>();
}

// A flag setting, true when absent; a value that is not a boolean counts by its truth.
bool flag_setting(const config::AgentConfig& map, const char* key) {
    const auto it = map.find(key);
    if (it == map.end() || it->is_null()) {
        return true;
    }
    if (it->is_boolean()) {
        return it->get<bool>();
    }
    if (it->is_number()) {
        return it->get<double>() != 0.0;
    }
    if (it->is_string()) {
        return !it->get<std::string>().empty();
    }
    return !it->empty();
}

}  // namespace

void ConfigWindow::_load() {
    _locked = config::locked_keys();
    // 1. The environment, shown by its label; a key without one shows the fallback text.
    const std::string env = text_setting(_config, "environment", DEFAULT_ENVIRONMENT);
    if (const auto text = label_of(config::ENVIRONMENT_LABELS, env)) {
        _env_combo->setCurrentIndex(_env_combo->findText(q(*text)));
        _env_fallback.clear();
    } else {
        _env_fallback = q(ENVIRONMENT_FALLBACK_LABEL);
        _env_combo->setPlaceholderText(_env_fallback);
        _env_combo->setCurrentIndex(-1);
    }
    // 2-3. The URL, then its state (a table environment shows the table's URL).
    _url_entry->setText(q(text_setting(_config, "server_url", "")));
    _update_url_state();
    // 4. The token in the clear ("" when it cannot be read back).
    _token_entry->setText(q(config::get_auth_token(_config)));
    // 5-6. The printer list, then the saved printer over whatever the list preselected.
    _refresh_printers();
    const std::string printer = text_setting(_config, "printer_name", "");
    if (!printer.empty()) {
        _printer_combo->setEditText(q(printer));
    }
    // 7. The layout; an unknown key shows the default layout's label.
    const std::string model = text_setting(_config, "receipt_model", DEFAULT_RECEIPT_MODEL);
    const auto model_label = label_of(config::RECEIPT_MODEL_LABELS, model);
    _receipt_combo->setCurrentIndex(_receipt_combo->findText(
        q(model_label ? *model_label
                      : *label_of(config::RECEIPT_MODEL_LABELS, DEFAULT_RECEIPT_MODEL))));
    // 8. The options, on when absent.
    _auto_connect->setChecked(flag_setting(_config, "auto_connect"));
    _start_windows->setChecked(flag_setting(_config, "start_with_windows"));
    // 9. A token that the administrator provisioned is used but never shown.
    if (_token_entry->text().isEmpty() && !config::provisioned_token().empty()) {
        _token_entry->setPlaceholderText(q(LOCKED_NOTE));
    }
    _apply_locks();
}

bool ConfigWindow::_is_locked(std::string_view key) const {
    return std::find(_locked.begin(), _locked.end(), key) != _locked.end();
}

void ConfigWindow::_apply_locks() {
    const std::pair<const char*, QWidget*> fields[] = {
        {"environment", _env_combo},      {"server_url", _url_entry},
        {"printer_name", _printer_combo}, {"receipt_model", _receipt_combo},
        {"auto_connect", _auto_connect},  {"start_with_windows", _start_windows},
    };
    for (const auto& [key, field] : fields) {
        if (_is_locked(key)) {
            field->setEnabled(false);
            _mark_locked(field);
        }
    }
    if (_is_locked("printer_name")) {
        _refresh_btn->setEnabled(false);
    }
}

void ConfigWindow::_mark_locked(QWidget* field) {
    // The field's row is the child of its card (the card lays its rows out in a column); the
    // note goes on a row of its own beneath it, lined up with the field.
    QWidget* field_row = field;
    while (field_row->parentWidget() != nullptr &&
           qobject_cast<QVBoxLayout*>(field_row->parentWidget()->layout()) == nullptr) {
        field_row = field_row->parentWidget();
    }
    QWidget* card = field_row->parentWidget();
    if (card == nullptr) {
        return;
    }
    auto* column = static_cast<QVBoxLayout*>(card->layout());
    auto* note_row = new QWidget(card);
    auto* layout = new QHBoxLayout(note_row);
    layout->setContentsMargins(14, 2, 14, 0);
    layout->setSpacing(0);
    int indent = 24;  // past a check button's box
    if (QLayoutItem* first = field_row->layout()->itemAt(0); first != nullptr) {
        if (auto* caption = qobject_cast<QLabel*>(first->widget())) {
            indent = caption->maximumWidth() + 8;
        }
    }
    layout->addSpacing(indent);
    QLabel* note = label(note_row, q(LOCKED_NOTE), C_MUTED, F_SUB);
    layout->addWidget(note);
    layout->addStretch(1);
    column->insertWidget(column->indexOf(field_row) + 1, note_row);
    field->setAccessibleDescription(q(LOCKED_NOTE));
    _lock_notes.push_back(note);
}

QString ConfigWindow::env_text() const {
    return _env_combo->currentIndex() < 0 ? _env_fallback : _env_combo->currentText();
}

std::string ConfigWindow::_label_to_key(const QString& text) {
    return key_of(config::ENVIRONMENT_LABELS, text, DEFAULT_ENVIRONMENT);
}

std::string ConfigWindow::_receipt_key_from_label(const QString& text) {
    return key_of(config::RECEIPT_MODEL_LABELS, text, DEFAULT_RECEIPT_MODEL);
}

void ConfigWindow::_on_env_change() {
    _update_url_state();
}

void ConfigWindow::_update_url_state() {
    const QString custom =
        q(label_of(config::ENVIRONMENT_LABELS, "custom").value_or(CUSTOM_FALLBACK_LABEL));
    const QString text = env_text();
    const bool is_custom = text == custom;
    _url_entry->setEnabled(is_custom && !_is_locked("server_url"));
    if (!is_custom) {
        const std::string key = _label_to_key(text);
        for (const auto& [k, url] : config::ENVIRONMENTS) {
            if (k == key && !url.empty()) {
                _url_entry->setText(q(url));
            }
        }
    }
}

void ConfigWindow::_toggle_token() {
    _token_entry->setEchoMode(_show_token->isChecked() ? QLineEdit::Normal : QLineEdit::Password);
}

void ConfigWindow::_refresh_printers() {
    // The spooler may take seconds (minutes with an unreachable print server): the list is read
    // on a thread of its own and fills the drop-down when it arrives. One read at a time.
    if (_loading_printers) {
        return;
    }
    _loading_printers = true;
    QPointer<ConfigWindow> self(this);
    const auto work = [list = _system.list_printers, self] {
        std::vector<std::string> names;
        try {
            names = list();
        } catch (...) {
            names.clear();  // a failure reads as an empty list
        }
        post_to_gui([self, names = std::move(names)] {
            if (self) {  // a window closed meanwhile takes nothing
                self->_loading_printers = false;
                self->_fill_printers(names);
            }
        });
    };
    try {
        std::thread(work).detach();  // never holds the process at exit
    } catch (const std::exception& e) {
        _loading_printers = false;
        config_window_log()->warn("Lista de impressoras: {}", e.what());
    }
}

void ConfigWindow::_fill_printers(const std::vector<std::string>& names) {
    const QString kept = _printer_combo->currentText();
    // The list may arrive while the user types a name: the text and the cursor stay.
    const int cursor = _printer_combo->lineEdit()->cursorPosition();
    _printer_combo->clear();
    for (const std::string& name : names) {
        _printer_combo->addItem(q(name));
    }
    if (!kept.isEmpty()) {
        _printer_combo->setEditText(kept);
        _printer_combo->lineEdit()->setCursorPosition(cursor);
    } else if (!names.empty()) {
        _printer_combo->setCurrentIndex(0);
    } else {
        _printer_combo->setEditText(QString());
    }
}

void ConfigWindow::_save() {
    const std::string key = _label_to_key(env_text());
    config::AgentConfig copy = _config;
    copy["environment"] = key;
    copy["server_url"] = base::trimmed(s(_url_entry->text()));
    copy["printer_name"] = base::trimmed(s(_printer_combo->currentText()));
    copy["auto_connect"] = _auto_connect->isChecked();
    copy["start_with_windows"] = _start_windows->isChecked();
    copy["receipt_model"] = _receipt_key_from_label(_receipt_combo->currentText());
    for (const std::string& locked : _locked) {
        if (const auto it = _config.find(locked); it != _config.end()) {
            copy[locked] = *it;  // the administrator's value, whatever the field shows
        }
    }
    try {
        // The token is protected anew at every save (a fresh nonce): it is written only when
        // the field differs from the token the window showed, or that token was unreadable.
        const std::string token = base::trimmed(s(_token_entry->text()));
        const std::string shown = config::get_auth_token(_config);
        if (token != shown ||
            (shown.empty() && !text_setting(_config, "auth_token_encrypted", "").empty())) {
            config::set_auth_token(copy, token);
        }
        // Only what the user changed reaches the user's file, laid over it as it is now: what
        // came from the machine's or the built-in defaults keeps following them, and what others
        // saved meanwhile (a calibration's printer profile) stays.
        config::save_edits(_config, copy);
        copy = config::load_config();
    } catch (const std::exception& e) {
        // Nothing was kept: the window's map and the agent's settings stay as they were.
        config_window_log()->error("Não foi possível salvar as configurações: {}", e.what());
        message_box(_window, BoxKind::error, QStringLiteral("Configurações"),
                    QStringLiteral("Não foi possível salvar as configurações: ") +
                        QString::fromUtf8(e.what()));
        return;
    }
    _config = std::move(copy);
    if (_on_save) {
        _on_save(_config);
    }
    message_box(_window, BoxKind::info, QStringLiteral("Configurações salvas"),
                QStringLiteral("As configurações foram salvas com sucesso!"));
}

}  // namespace agent::ui
