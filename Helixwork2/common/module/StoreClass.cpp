/*
 * Implements the whole-slot transfers of a store. Each one resolves the link and module address
 * through linkOf, then hands the store index and slot to the matching Link call and returns that
 * call's result unchanged.
 */
#include "module/StoreClass.h"

#include "classes/Link.h"

namespace Corvanta::Helixwork {

oErr StoreClass::loadSlot(uint8_t slot, const uint8_t* data, uint16_t length) {
    Link* link = nullptr;
    uint8_t module = 0;
    // A linkOf error is returned as it is, before the link is touched.
    if (oErr e = linkOf(&link, &module)) return e;
    return link->loadStoreSlot(module, getIndex(), slot, data, length);
}

oErr StoreClass::unloadSlot(uint8_t slot, uint64_t capacity, uint8_t* buffer, uint64_t* read) {
    Link* link = nullptr;
    uint8_t module = 0;
    if (oErr e = linkOf(&link, &module)) return e;
    // unloadStoreSlot takes the buffer before its capacity, the reverse of this method's parameter
    // order.
    return link->unloadStoreSlot(module, getIndex(), slot, buffer, capacity, read);
}

oErr StoreClass::getSlotCapacity(uint8_t slot, uint64_t* capacity) {
    Link* link = nullptr;
    uint8_t module = 0;
    if (oErr e = linkOf(&link, &module)) return e;
    return link->storeSlotCapacity(module, getIndex(), slot, capacity);
}

oErr StoreClass::getSlotSize(uint8_t slot, uint64_t* size) {
    Link* link = nullptr;
    uint8_t module = 0;
    if (oErr e = linkOf(&link, &module)) return e;
    return link->storeSlotSize(module, getIndex(), slot, size);
}

} // namespace Corvanta::Helixwork
