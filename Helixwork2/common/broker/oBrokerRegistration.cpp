// Registers the broker with the link engine as the program starts, in every program that links the
// broker library, so that no program has to remember oServer_RegisterBrokerOps before its first USB
// link with a server or its first client link. The library's target puts this object file itself on
// each consumer's link line: as a member of the archive, which nothing names, it would be left out.

#include "broker/oServer_ZeroMQ.h"

namespace {

struct BrokerRegistration {
    BrokerRegistration() { oServer_RegisterBrokerOps(); }
};

const BrokerRegistration registration;

} // namespace
