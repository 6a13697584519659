#pragma once
// The dialog in which the user edits the service's settings: extra configuration files, bind address,
// port, HTTPS switch, certificate and key. Loading the form also stores the defaults on a first run.

#include <QDialog>

#include <cstdint>

namespace AppSettings {
enum kSETTINGS_ITEM : uint8_t;
}

class QIntValidator;
class QRegularExpressionValidator;
class Ui_SettingsPane;

class SettingsPane : public QDialog {
    Q_OBJECT

public:
    explicit SettingsPane(QWidget* parent = nullptr);
    ~SettingsPane() override;

    void Refresh();

protected:
    bool event(QEvent* event) override;

signals:
    // After every Save; stored tells whether it stored the settings or refused them.
    void sig_settingsUpdated(bool stored);

private slots:
    void on_dialogControls_accepted();
    void on_dialogControls_rejected();
    void _slot_dialogControls_restoreDefaults();
    void _slot_selectConfigFile();
    void _slot_selectCert();
    void _slot_selectKey();

private:
    void _loadSettings();
    bool _saveSettings();
    void _loadDefaults();
    // Puts the port the service is given into the port field, and says so when that is not the stored text.
    void _showPortInUse();
    // Fills the six fields with the texts valueOf gives for their keys.
    void _fillForm(QString (*valueOf)(AppSettings::kSETTINGS_ITEM));
    // Keeps the dialog at least as high as its rows need at its width, the wrapped port note included.
    void _fitHeightToWidth();
    void _loadConfigFile();
    void _loadCertFile();
    void _loadKeyFile();
    // Asks for one file and puts it into the field unless its name lacks the suffix.
    void _loadSingleFile(class QLineEdit* field, const QString& caption, const QString& filter,
                         const QString& suffix, const char* refusalLog, const QString& refusalText);

    Ui_SettingsPane* ui;
    QRegularExpressionValidator* addressValidator;
    QIntValidator* portValidator;
};
