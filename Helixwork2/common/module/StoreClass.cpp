#include "module/StoreClass.h"

#include "classes/Link.h"

namespace Corvanta::Helixwork {

#define HELIXWORK_X(kind, width, name, option) HELIXWORK_ACCESSOR_DEF(StoreClass, kind, width, name, option)
HELIXWORK_STORE_CLASS_ACCESSORS(HELIXWORK_X)
#undef HELIXWORK_X

namespace {
constexpr AccessorInfo ACCESSORS[] = {
#define HELIXWORK_X(kind, width, name, option) HELIXWORK_ACCESSOR_INFO(kind, width, name, option)
    HELIXWORK_STORE_CLASS_ACCESSORS(HELIXWORK_X)
#undef HELIXWORK_X
};
} // namespace

std::span<const AccessorInfo> StoreClass::accessors() {
    return ACCESSORS;
}

oErr StoreClass::loadSlot(uint8_t slot, const uint8_t* data, uint16_t length) {
    Link* link = nullptr;
    uint8_t module = 0;
    if (oErr e = linkOf(&link, &module)) return e;
    return link->loadStoreSlot(module, getIndex(), slot, data, length);
}

oErr StoreClass::unloadSlot(uint8_t slot, uint64_t capacity, uint8_t* buffer, uint64_t* read) {
    Link* link = nullptr;
    uint8_t module = 0;
    if (oErr e = linkOf(&link, &module)) return e;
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
