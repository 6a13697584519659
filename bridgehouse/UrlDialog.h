#pragma once
// The "URL List" dialog: the addresses under which other machines reach the service, as clickable links
// (one from the host name, one per usable IPv4 address), following the network interface list.

#include "QNetworkInterfaceList.h"

#include <QDialog>
#include <QList>
#include <QMap>

class QLabel;
class Ui_UrlDialog;

QLabel* linkFromAddress(QWidget* parent, QString host);
QLabel* linkFromInterface(QWidget* parent, QNetworkAddressEntry& entry);
QLabel* updateHyperlink(QLabel* label);

class UrlDialog : public QDialog {
    Q_OBJECT

public:
    explicit UrlDialog(QWidget* parent = nullptr);
    ~UrlDialog() override;

    bool isShowable(const QNetworkInterface& networkInterface) const;
    bool isShowable(const QNetworkAddressEntry& entry) const;

    // The links in the order they stand in the dialog, the host link first.
    QList<QLabel*> shownLinks() const;

public slots:
    void updateSchemeAndPort();
    void added(ELEMENT_T element);
    void removed(ELEMENT_T element);
    void changed(ELEMENT_T newItem, ELEMENT_T oldItem);

private:
    void relinkLabel(QLabel*& slot);
    bool isShowable(const ELEMENT_T& element) const;

    QMap<std::tuple<QString, QString>, QLabel*> links;
    Ui_UrlDialog* ui;
    QLabel* hostLink;
};

void connectUrlDialogToNetworkList(QNetworkInterfaceList* list, UrlDialog* dialog);
