#pragma once
// The "URL List" dialog: the addresses under which other machines reach the service, as clickable links
// (one from the host name, one per usable IPv4 address), following the network interface list. The links
// carry the scheme and port the running service was started with, not the settings saved since.

#include "QNetworkInterfaceList.h"

#include <QDialog>
#include <QList>
#include <QMap>

class AppController;
class QLabel;
class Ui_UrlDialog;

QLabel* linkFromAddress(QWidget* parent, QString host, const QString& scheme, quint16 port);
QLabel* linkFromInterface(QWidget* parent, QNetworkAddressEntry& entry, const QString& scheme, quint16 port);
// A new link for the same host as the label's, with this scheme and port.
QLabel* updateHyperlink(QLabel* label, const QString& scheme, quint16 port);

class UrlDialog : public QDialog {
    Q_OBJECT

public:
    // Until told otherwise, the links carry the scheme and port the stored settings give the service.
    explicit UrlDialog(QWidget* parent = nullptr);
    ~UrlDialog() override;

    bool isShowable(const QNetworkInterface& networkInterface) const;
    bool isShowable(const QNetworkAddressEntry& entry) const;

    // The links in the order they stand in the dialog, the host link first.
    QList<QLabel*> shownLinks() const;

public slots:
    // Rebuilds every link with this scheme and port.
    void updateSchemeAndPort(const QString& scheme, quint16 port);
    void added(ELEMENT_T element);
    void removed(ELEMENT_T element);
    void changed(ELEMENT_T newItem, ELEMENT_T oldItem);

private:
    void relinkLabel(QLabel*& slot);
    bool isShowable(const ELEMENT_T& element) const;

    QMap<std::tuple<QString, QString>, QLabel*> links;
    Ui_UrlDialog* ui;
    QLabel* hostLink;
    QString scheme;
    quint16 port;
};

void connectUrlDialogToNetworkList(QNetworkInterfaceList* list, UrlDialog* dialog);
// The dialog takes the scheme and port of the controller's service now and at every start.
void connectUrlDialogToService(AppController* controller, UrlDialog* dialog);
