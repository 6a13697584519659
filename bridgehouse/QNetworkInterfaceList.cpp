/*
 * Supplies the interface comparison, the pair key and the default producer, and forwards each
 * difference the base class finds as a Qt signal.
 */
#include "QNetworkInterfaceList.h"

bool operator==(const QNetworkInterface& a, const QNetworkInterface& b) {
    return a.addressEntries() == b.addressEntries() && a.flags() == b.flags() &&
           a.hardwareAddress() == b.hardwareAddress() && a.humanReadableName() == b.humanReadableName() &&
           a.isValid() == b.isValid() && a.type() == b.type();
}

bool operator!=(const QNetworkInterface& a, const QNetworkInterface& b) {
    return !(a == b);
}

ELEMENT_KEY_T netAddressKey(const ELEMENT_T& element) {
    // Keyed by interface name and address text, so an interface with two addresses gives two
    // elements, and a changed address shows as one removal plus one addition.
    return {std::get<0>(element).name(), std::get<1>(element).ip().toString()};
}

std::vector<ELEMENT_T> allAddresses() {
    std::vector<ELEMENT_T> elements;
    for (const QNetworkInterface& networkInterface : QNetworkInterface::allInterfaces()) {
        for (const QNetworkAddressEntry& entry : networkInterface.addressEntries())
            elements.emplace_back(networkInterface, entry);
    }
    return elements;
}

QNetworkInterfaceList::QNetworkInterfaceList(std::function<std::vector<ELEMENT_T>()> producer,
                                             QObject* parent)
    : QObject(parent), MapDifferentiatorSelfDelegate(std::move(producer), netAddressKey) {
    // Lets the tuple travel through queued signal connections.
    qRegisterMetaType<ELEMENT_T>();
}

void QNetworkInterfaceList::added(const ELEMENT_T& item) {
    emit qtAdded(item);
}

void QNetworkInterfaceList::removed(const ELEMENT_T& item) {
    emit qtRemoved(item);
}

void QNetworkInterfaceList::changed(const ELEMENT_T& newItem, const ELEMENT_T& oldItem) {
    emit qtChanged(newItem, oldItem);
}

void QNetworkInterfaceList::qtUpdate() {
    // A slot around update() so that a timer or other signal can drive the polling.
    update();
}
