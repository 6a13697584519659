#pragma once
// Polls the machine's network interfaces and reports every (interface, address) pair that appeared,
// disappeared or changed since the last poll, as Qt signals.

#include "DifferentialDelegate.h"

#include <QNetworkAddressEntry>
#include <QNetworkInterface>
#include <QObject>
#include <QString>

#include <functional>
#include <tuple>
#include <vector>

using ELEMENT_T = std::tuple<QNetworkInterface, QNetworkAddressEntry>;
using ELEMENT_KEY_T = std::tuple<QString, QString>;

// Interfaces differ when their addresses, flags, hardware address, human-readable name, validity or type
// differ; the name is the element key's and is not compared.
bool operator==(const QNetworkInterface& a, const QNetworkInterface& b);
bool operator!=(const QNetworkInterface& a, const QNetworkInterface& b);

ELEMENT_KEY_T netAddressKey(const ELEMENT_T& element);
std::vector<ELEMENT_T> allAddresses();

class QNetworkInterfaceList : public QObject,
                              public MapDifferentiatorSelfDelegate<std::vector<ELEMENT_T>, ELEMENT_KEY_T> {
    Q_OBJECT

public:
    // producer: the current elements; the machine's interfaces unless a test gives its own.
    explicit QNetworkInterfaceList(std::function<std::vector<ELEMENT_T>()> producer = allAddresses,
                                   QObject* parent = nullptr);

    void added(const ELEMENT_T& item) override;
    void removed(const ELEMENT_T& item) override;
    void changed(const ELEMENT_T& newItem, const ELEMENT_T& oldItem) override;

signals:
    void qtAdded(ELEMENT_T element);
    void qtRemoved(ELEMENT_T element);
    void qtChanged(ELEMENT_T newItem, ELEMENT_T oldItem);

public slots:
    void qtUpdate();
};

Q_DECLARE_METATYPE(ELEMENT_T)
