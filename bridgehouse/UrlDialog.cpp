/*
 * Keeps a list of clickable service URLs in the dialog's grid layout, one label per host. The
 * host-name link is made once in the constructor. The network list's added, removed and changed
 * signals add, replace or remove one label per showable interface and address, keyed by
 * netAddressKey. updateSchemeAndPort rebuilds every label with a new scheme and port, using the
 * host each label recorded when it was made. Labels are owned by the dialog and deleted as soon as
 * they leave the layout.
 */
#include "UrlDialog.h"

#include "AppController.h"
#include "AppSettings.h"
#include "ui_UrlDialog.h"

#include <QDebug>
#include <QHostInfo>
#include <QLabel>

namespace {
// The host a link was built for, kept beside its text: the text is HTML, in which the host is escaped.
const char* const kHostProperty = "bridgehouseHost";
} // namespace

QLabel* linkFromAddress(QWidget* parent, QString host, const QString& scheme, quint16 port) {
    const QString url = scheme + QStringLiteral("://") + host + QStringLiteral(":") + QString::number(port) +
                        QStringLiteral("/");
    // The host name is the machine's, set by whoever set up the machine: it is shown as text, never as markup.
    const QString shown = url.toHtmlEscaped();
    auto* label = new QLabel(
        QStringLiteral("<a href=\"") + shown + QStringLiteral("\">") + shown + QStringLiteral("</a>"), parent);
    // The raw host is kept unescaped so that updateHyperlink can rebuild the URL without having to
    // undo the HTML escaping.
    label->setProperty(kHostProperty, host);
    label->setOpenExternalLinks(true);
    return label;
}

QLabel* linkFromInterface(QWidget* parent, QNetworkAddressEntry& entry, const QString& scheme, quint16 port) {
    QString host = entry.ip().toString();
    // An IPv6 literal has to be in brackets inside a URL, or its colons would be read as the start
    // of the port.
    if (entry.ip().protocol() == QAbstractSocket::IPv6Protocol)
        host = QStringLiteral("[") + host + QStringLiteral("]");
    return linkFromAddress(parent, host, scheme, port);
}

QLabel* updateHyperlink(QLabel* label, const QString& scheme, quint16 port) {
    // The new label gets the old one's parent and host; the caller still owns the old label and
    // has to delete it.
    return linkFromAddress(label->parentWidget(), label->property(kHostProperty).toString(), scheme, port);
}

UrlDialog::UrlDialog(QWidget* parent)
    : QDialog(parent), ui(new Ui_UrlDialog), scheme(AppSettings::serverScheme()),
      port(AppSettings::serverPort()) {
    ui->setupUi(this);
    // The host name is lowercased before the link is built.
    hostLink = linkFromAddress(this, QHostInfo::localHostName().toLower(), scheme, port);
    ui->gridLayout_2->addWidget(hostLink);
}

UrlDialog::~UrlDialog() {
    delete ui;
}

QList<QLabel*> UrlDialog::shownLinks() const {
    QList<QLabel*> labels;
    for (int i = 0; i < ui->gridLayout_2->count(); ++i) {
        // Layout items that are not labels, such as spacers, are skipped.
        if (auto* label = qobject_cast<QLabel*>(ui->gridLayout_2->itemAt(i)->widget())) labels.append(label);
    }
    return labels;
}

void UrlDialog::relinkLabel(QLabel*& slot) {
    ui->gridLayout_2->removeWidget(slot);
    // The replacement must be built before the delete, because it reads the host property of the
    // old label.
    QLabel* replacement = updateHyperlink(slot, scheme, port);
    delete slot;
    slot = replacement;
    // Adding puts the label at the end of the layout, so relinking moves it there; slot is a
    // reference, so the pointer in the map or in hostLink is updated in place.
    ui->gridLayout_2->addWidget(slot);
}

void UrlDialog::updateSchemeAndPort(const QString& newScheme, quint16 newPort) {
    scheme = newScheme;
    port = newPort;
    // The host link is relinked first so that it ends up first again, with the other links after
    // it in map key order.
    relinkLabel(hostLink);
    for (auto it = links.begin(); it != links.end(); ++it)
        relinkLabel(it.value());
}

bool UrlDialog::isShowable(const QNetworkInterface& networkInterface) const {
    const QString name = networkInterface.name();
    const auto flags = networkInterface.flags();
    // Down, non-running, loopback, virtual, point-to-point and address-less interfaces are all
    // refused, each with its reason logged.
    if (!flags.testFlag(QNetworkInterface::IsUp)) {
        qDebug() << "disregarding downed link: " << name;
        return false;
    }
    if (!flags.testFlag(QNetworkInterface::IsRunning)) {
        qDebug() << "disregarding non-running link: " << name;
        return false;
    }
    if (networkInterface.type() == QNetworkInterface::Loopback) {
        qDebug() << "disregarding loopback: " << name;
        return false;
    }
    if (networkInterface.type() == QNetworkInterface::Virtual) {
        qDebug() << "disregarding virtual: " << name;
        return false;
    }
    if (flags.testFlag(QNetworkInterface::IsPointToPoint)) {
        qDebug() << "disregarding point-to-point: " << name;
        return false;
    }
    if (networkInterface.addressEntries().isEmpty()) {
        qDebug() << "disregarding address-less interface: " << name;
        return false;
    }
    return true;
}

bool UrlDialog::isShowable(const QNetworkAddressEntry& entry) const {
    const QString address = entry.ip().toString();
    // Link-local addresses are recognised by their text prefix, as toString writes them.
    if (address.startsWith(QStringLiteral("fe80:")) || address.startsWith(QStringLiteral("169.254."))) {
        qDebug() << "disregarding link-local-address: " << address;
        return false;
    }
    if (entry.ip().protocol() == QAbstractSocket::IPv6Protocol) {
        qDebug() << "disregarding ipv6-address: " << address;
        return false;
    }
    return true;
}

bool UrlDialog::isShowable(const ELEMENT_T& element) const {
    // Both the interface and its address entry have to pass for the element to be shown.
    return isShowable(std::get<0>(element)) && isShowable(std::get<1>(element));
}

void UrlDialog::added(ELEMENT_T element) {
    qDebug() << "UrlDialog::added(" << std::get<0>(element).name() << "-"
             << std::get<1>(element).ip().toString() << ")";
    // Elements that are not shown are never put into links, so removing them later logs "NOTHING".
    if (!isShowable(element)) return;
    QLabel* label = linkFromInterface(this, std::get<1>(element), scheme, port);
    qDebug() << "  Addition on " << label;
    const auto key = netAddressKey(element);
    // A key reported twice replaces its link instead of leaving the first one behind in the layout.
    if (QLabel* previous = links.value(key, nullptr)) {
        ui->gridLayout_2->removeWidget(previous);
        delete previous;
    }
    links.insert(key, label);
    ui->gridLayout_2->addWidget(label);
}

void UrlDialog::removed(ELEMENT_T element) {
    qDebug() << "UrlDialog::removed(" << std::get<0>(element).name() << "-"
             << std::get<1>(element).ip().toString() << ")";
    const auto key = netAddressKey(element);
    auto it = links.find(key);
    if (it == links.end()) {
        qDebug() << "  Removal on NOTHING.";
        return;
    }
    QLabel* label = it.value();
    qDebug() << "  Removal on " << label;
    ui->gridLayout_2->removeWidget(label);
    // The label is taken out of the map before it is deleted, so no dangling pointer stays behind
    // for updateSchemeAndPort.
    links.erase(it);
    delete label;
}

void UrlDialog::changed(ELEMENT_T newItem, ELEMENT_T oldItem) {
    qDebug() << "UrlDialog::changed(?)";
    const bool newShowable = isShowable(newItem);
    const bool oldShowable = isShowable(oldItem);
    // Only a change between showable and not showable alters the list; when both elements, or
    // neither, are showable, the links stay as they are.
    if (newShowable && !oldShowable) {
        added(newItem);
    } else if (oldShowable && !newShowable) {
        removed(oldItem);
    }
}

void connectUrlDialogToNetworkList(QNetworkInterfaceList* list, UrlDialog* dialog) {
    QObject::connect(list, &QNetworkInterfaceList::qtAdded, dialog, &UrlDialog::added);
    QObject::connect(list, &QNetworkInterfaceList::qtRemoved, dialog, &UrlDialog::removed);
    QObject::connect(list, &QNetworkInterfaceList::qtChanged, dialog, &UrlDialog::changed);
}

void connectUrlDialogToService(AppController* controller, UrlDialog* dialog) {
    QObject::connect(controller, &AppController::sig_serviceStarting, dialog,
                     &UrlDialog::updateSchemeAndPort);
    // The current values are pulled right away, so a service that started before this connection
    // was made is still shown correctly.
    dialog->updateSchemeAndPort(controller->serviceScheme(), controller->servicePort());
}
