#include "SettingsPane.h"

#include "AppSettings.h"
#include "ui_SettingsPane.h"

#include <QDebug>
#include <QDialogButtonBox>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QHostAddress>
#include <QIntValidator>
#include <QLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>

namespace {
// 0 to 255 without leading zeros: "010" reads as 8 to some parsers and is refused by others (the service
// cannot bind "010.0.0.1").
const QString kOctet = QStringLiteral("(?:25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])");

bool isAcceptable(const QValidator* validator, QString text) {
    int position = 0;
    return validator->validate(text, position) == QValidator::Acceptable;
}
} // namespace

SettingsPane::SettingsPane(QWidget* parent) : QDialog(parent), ui(new Ui_SettingsPane) {
    ui->setupUi(this);
    // Save hides the dialog only once the settings are stored (on_dialogControls_accepted): a refused Save
    // leaves it open with what was typed, the warning over it.
    disconnect(ui->dialogControls, &QDialogButtonBox::accepted, this, &QDialog::accept);
    _loadSettings();

    connect(ui->dialogControls->button(QDialogButtonBox::RestoreDefaults), &QPushButton::clicked, this,
            &SettingsPane::_slot_dialogControls_restoreDefaults);
    connect(ui->selectConfigFile, &QPushButton::clicked, this, &SettingsPane::_slot_selectConfigFile);
    connect(ui->selectCert, &QPushButton::clicked, this, &SettingsPane::_slot_selectCert);
    connect(ui->selectKey, &QPushButton::clicked, this, &SettingsPane::_slot_selectKey);

    portValidator = new QIntValidator(1024, 65535, this);
    addressValidator = new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("^") + kOctet + QStringLiteral("\\.") + kOctet +
                           QStringLiteral("\\.") + kOctet + QStringLiteral("\\.") + kOctet +
                           QStringLiteral("$")),
        this);
    ui->serverPort->setValidator(portValidator);
    ui->serverAddress->setValidator(addressValidator);
}

SettingsPane::~SettingsPane() {
    delete ui;
}

void SettingsPane::Refresh() {
    _loadSettings();
}

void SettingsPane::_loadSettings() {
    if (AppSettings::getValue(AppSettings::HAS_SET) != QStringLiteral("1")) {
        qDebug() << "Settings have not been previously saved, storing default values";
        AppSettings::storeDefaults();
    }
    _fillForm(&AppSettings::getValue);
    _showPortInUse();
}

void SettingsPane::_loadDefaults() {
    _fillForm(&AppSettings::getDefaultValue);
    ui->serverPortNote->hide();
}

// A stored text that is no port (written by hand or by another version) is not what the service gets; the
// form shows the port it does get, so that a Save keeps it, and says why the stored text is not shown.
void SettingsPane::_showPortInUse() {
    const QString stored = AppSettings::getValue(AppSettings::SERVER_PORT);
    const uint16_t used = AppSettings::serverPort();
    ui->serverPort->setText(QString::number(used));
    const bool replaced = AppSettings::portFromText(stored) != used;
    if (replaced) {
        ui->serverPortNote->setText(
            tr("The stored port \"%1\" is no port from 1 to 65535; the service is started with port %2.")
                .arg(stored)
                .arg(used));
    }
    ui->serverPortNote->setVisible(replaced);
}

// The port note wraps, so it needs more height the narrower the dialog is. A window's minimum size does not
// follow a height that depends on its width: without this the rows are squeezed and the note is clipped.
bool SettingsPane::event(QEvent* event) {
    const bool handled = QDialog::event(event);
    switch (event->type()) {
    case QEvent::LayoutRequest:
    case QEvent::Resize:
    case QEvent::Show:
        _fitHeightToWidth();
        break;
    default:
        break;
    }
    return handled;
}

void SettingsPane::_fitHeightToWidth() {
    QLayout* grid = layout();
    if (!grid) return;
    const int needed = grid->hasHeightForWidth() ? grid->totalMinimumHeightForWidth(width())
                                                 : grid->totalMinimumSize().height();
    if (minimumHeight() != needed) setMinimumHeight(needed);
    if (height() < needed) resize(width(), needed);
}

void SettingsPane::_fillForm(QString (*valueOf)(AppSettings::kSETTINGS_ITEM)) {
    ui->configFile->setText(valueOf(AppSettings::CONFIG_FILE));
    ui->serverAddress->setText(valueOf(AppSettings::SERVER_ADDRESS));
    ui->serverPort->setText(valueOf(AppSettings::SERVER_PORT));
    ui->enableSSL->setChecked(valueOf(AppSettings::ENABLE_SSL) == QStringLiteral("1"));
    ui->sslCert->setText(valueOf(AppSettings::SSL_CERT_PATH));
    ui->sslKey->setText(valueOf(AppSettings::SSL_KEY_PATH));
}

// The validators let incomplete input stand in the fields (three numbers of an address, a port below
// 1024 or empty); such text is refused here instead of reaching the service.
bool SettingsPane::_saveSettings() {
    const QString configFile = ui->configFile->text();
    const QString serverAddress = ui->serverAddress->text();
    const QString serverPort = ui->serverPort->text();
    const QString enableSSL = ui->enableSSL->isChecked() ? QStringLiteral("1") : QStringLiteral("0");
    const QString sslCert = ui->sslCert->text();
    const QString sslKey = ui->sslKey->text();

    // Only the address in the one form Qt writes it back (no leading zeros), which the service can bind.
    QHostAddress address;
    if (!isAcceptable(addressValidator, serverAddress) || !address.setAddress(serverAddress) ||
        address.toString() != serverAddress) {
        QMessageBox::warning(this, tr("Error saving settings"),
                             tr("Server address is invalid; Settings were not saved!"), QMessageBox::Ok);
        return false;
    }
    if (!isAcceptable(portValidator, serverPort)) {
        QMessageBox::warning(this, tr("Error saving settings"),
                             tr("Server port must be a number from 1024 to 65535; Settings were not saved!"),
                             QMessageBox::Ok);
        return false;
    }

    AppSettings::setValue(AppSettings::CONFIG_FILE, configFile);
    AppSettings::setValue(AppSettings::SERVER_ADDRESS, serverAddress);
    AppSettings::setValue(AppSettings::SERVER_PORT, serverPort);
    AppSettings::setValue(AppSettings::ENABLE_SSL, enableSSL);
    AppSettings::setValue(AppSettings::SSL_CERT_PATH, sslCert);
    AppSettings::setValue(AppSettings::SSL_KEY_PATH, sslKey);
    return true;
}

// A refused Save keeps the dialog open with what was typed. Every Save is announced, with whether it
// stored anything: a refused one has nothing to apply, so nobody should offer to apply it.
void SettingsPane::on_dialogControls_accepted() {
    qDebug() << "Accepted: ";
    const bool stored = _saveSettings();
    if (stored) QDialog::accept();
    emit sig_settingsUpdated(stored);
}

void SettingsPane::on_dialogControls_rejected() {
    qDebug() << "Rejected";
    _loadSettings();
}

void SettingsPane::_slot_dialogControls_restoreDefaults() {
    qDebug() << "Restore defaults ";
    _loadDefaults();
}

void SettingsPane::_slot_selectConfigFile() {
    qDebug() << "Config File was clicked";
    _loadConfigFile();
}

void SettingsPane::_slot_selectCert() {
    qDebug() << "Open File browser for Cert";
    _loadCertFile();
}

void SettingsPane::_slot_selectKey() {
    qDebug() << "Open File browser for Key";
    _loadKeyFile();
}

void SettingsPane::_loadConfigFile() {
    const QStringList names =
        QFileDialog::getOpenFileNames(this, tr("Open Files: (.json)"), QDir::homePath(), tr("JSON (*.json)"));
    qDebug() << "Filenames: " << names;
    if (names.isEmpty()) return;
    for (const QString& name : names) {
        if (!name.endsWith(QStringLiteral(".json"), Qt::CaseSensitive)) {
            qDebug() << "This is not a json file";
            QMessageBox::warning(this, QStringLiteral("Bridgehouse"),
                                 tr("The provided file does not end with \".json\""), QMessageBox::Ok);
            return;
        }
    }
    ui->configFile->setText(names.join(QLatin1Char(';')));
}

void SettingsPane::_loadSingleFile(QLineEdit* field, const QString& caption, const QString& filter,
                                   const QString& suffix, const char* refusalLog,
                                   const QString& refusalText) {
    const QString name = QFileDialog::getOpenFileName(this, caption, QDir::homePath(), filter);
    qDebug() << "Filename: " << name;
    if (name.isEmpty()) return;
    if (!name.endsWith(suffix, Qt::CaseSensitive)) {
        qDebug() << refusalLog;
        QMessageBox::warning(this, QStringLiteral("Bridgehouse"), refusalText, QMessageBox::Ok);
        return;
    }
    field->setText(name);
}

void SettingsPane::_loadCertFile() {
    _loadSingleFile(ui->sslCert, tr("Select Certificate .crt file"), tr("Certificate File (*.crt)"),
                    QStringLiteral(".crt"), "This is not a crt file",
                    tr("The provided file does not end with \".crt\""));
}

void SettingsPane::_loadKeyFile() {
    _loadSingleFile(ui->sslKey, tr("Select Certificate .key file"), tr("Key File (*.key)"),
                    QStringLiteral(".key"), "This is not a key file",
                    tr("The provided file does not end with \".key\""));
}
