/*
 * Looks up and edits a hub's value table and builds the three model profiles. build turns a
 * HubSetup into System, USB system, per-port and store entries plus slot and factory data.
 * goldfinch, starling and nuthatch only supply setups, and forModel picks one by model number
 * before overriding its serial and firmware entries.
 */
#include "hub_emulator/HubProfile.h"

#include <set>

namespace hubemu {

// From 2.15 on, or with any major above 2, major and minor keep whole bytes: (2, 16, 1) packs to
// 0x2F021001. Older versions get four bits each and 24 bits of patch: (2, 10, 3) packs to
// 0x2A000003.
uint32_t packFirmwareVersion(uint8_t major, uint8_t minor, uint32_t patch) {
    if (major > 2 || (major == 2 && minor >= 15))
        return 0x2F000000u | uint32_t(major) << 16 | uint32_t(minor) << 8 | (patch & 0xFF);
    return uint32_t(major & 0xF) << 28 | uint32_t(minor & 0xF) << 24 | (patch & 0xFFFFFF);
}

// Matches the exact key, subindex included, so a slot entry is not found under kNoSubindex; null
// when absent.
const Entry* HubProfile::find(const EntityKey& key) const {
    auto it = table.find(key);
    return it == table.end() ? nullptr : &it->second;
}

Entry* HubProfile::find(const EntityKey& key) {
    auto it = table.find(key);
    return it == table.end() ? nullptr : &it->second;
}

std::optional<Value> HubProfile::value(uint8_t cls, uint8_t option, uint8_t index, uint16_t subindex) const {
    const Entry* e = find({cls, option, index, subindex});
    if (!e) return std::nullopt;
    return e->value;
}

void HubProfile::setModuleAddress(uint8_t address) {
    // Only those of options 1, 2 and 14 of System entity 0 that the table already holds are
    // updated; a missing one is not added.
    moduleAddress = address;
    for (uint8_t option : {1, 2, 14})
        if (Entry* e = find({kClassSystem, option, 0})) e->value = Value::u8(address);
}

bool HubProfile::hasClass(uint8_t cls) const {
    // EntityKey orders by class, option, index, then subindex, so {cls, 0, 0, 0} sorts before
    // every key of that class and lower_bound lands on its first entry.
    auto it = table.lower_bound({cls, 0, 0, 0});
    return it != table.end() && it->first.cls == cls;
}

bool HubProfile::hasEntity(uint8_t cls, uint8_t index) const {
    for (auto it = table.lower_bound({cls, 0, 0, 0}); it != table.end() && it->first.cls == cls; ++it)
        if (it->first.index == index) return true;
    return false;
}

uint8_t HubProfile::classQuantity(uint8_t cls) const {
    // Each index counts once however many options it has; goldfinch's six ports give 6.
    std::set<uint8_t> indexes;
    for (auto it = table.lower_bound({cls, 0, 0, 0}); it != table.end() && it->first.cls == cls; ++it)
        indexes.insert(it->first.index);
    return static_cast<uint8_t>(indexes.size());
}

namespace {

// The position of each PortSetup in ports is its port index and its bit in the USB system bitmaps.
struct HubSetup {
    uint8_t model;
    uint32_t serial;
    uint32_t firmware;
    std::string name;
    uint8_t upstream;
    uint8_t dataRoleBehavior; // 2: the hub picks its upstream port itself
    std::vector<PortSetup> ports;
};

HubProfile build(const HubSetup& s) {
    HubProfile p;
    p.model = s.model;
    p.serialNumber = s.serial;
    // Read before any setModuleAddress call, so the System entries reporting the address start at
    // the default 6.
    const uint8_t a = p.moduleAddress;

    // System class, entity 0.
    p.define({kClassSystem, 1, 0}, Value::u8(a));
    p.define({kClassSystem, 2, 0}, Value::u8(a), kGetSet);
    p.define({kClassSystem, 3, 0}, Value::u8(10), kGetSet);
    p.define({kClassSystem, 4, 0}, Value::u8(0), kGetSet);
    p.define({kClassSystem, 6, 0}, Value::u8(0), kGetSet);
    p.define({kClassSystem, 7, 0}, Value::u32(s.firmware));
    p.define({kClassSystem, 8, 0}, Value::u8(s.model));
    p.define({kClassSystem, 9, 0}, Value::u32(s.serial));
    p.define({kClassSystem, 10, 0}, Value::none(), kCall);
    p.define({kClassSystem, 11, 0}, Value::none(), kCall);
    p.define({kClassSystem, 12, 0}, Value::u32(12'000'000));
    p.define({kClassSystem, 13, 0}, Value::u8(0));
    p.define({kClassSystem, 14, 0}, Value::u8(a));
    p.define({kClassSystem, 15, 0}, Value::u8(0), kGetSet);
    p.define({kClassSystem, 16, 0}, Value::u8(0));
    p.define({kClassSystem, 21, 0}, Value::u32(450'000));
    p.define({kClassSystem, 22, 0}, Value::u32(86'400));
    p.define({kClassSystem, 27, 0}, Value::s32(36'500'000));
    p.define({kClassSystem, 32, 0}, Value::text(s.name), kGetSet);
    p.define({kClassSystem, 40, 0}, Value::u32(0x00000003));
    p.define({kClassSystem, 41, 0}, Value::u32(0));

    // USB system class, entity 0.
    uint32_t enabledList = 0, downstreamList = 0;
    // Bit i stands for port i: goldfinch's enabled ports (all but 3) give 0x37, its downstream
    // ports 0-3 give 0x0F.
    for (size_t i = 0; i < s.ports.size(); ++i) {
        if (s.ports[i].enabled) enabledList |= 1u << i;
        if (s.ports[i].role == kRoleDownstream) downstreamList |= 1u << i;
    }
    p.define({kClassUSBSystem, 2, 0}, Value::u8(s.upstream), kGetSet);
    p.define({kClassUSBSystem, 3, 0}, Value::u32(0), kGetSet);
    p.define({kClassUSBSystem, 4, 0}, Value::u32(downstreamList));
    p.define({kClassUSBSystem, 5, 0}, Value::u32(enabledList), kGetSet);
    p.define({kClassUSBSystem, 8, 0}, Value::u8(0), kGetSet);
    p.define({kClassUSBSystem, 10, 0}, Value::u8(s.dataRoleBehavior), kGetSet);
    p.define({kClassUSBSystem, 13, 0}, Value::none(), kCall);

    // Port class, one entity per port.
    for (size_t i = 0; i < s.ports.size(); ++i) {
        const PortSetup& port = s.ports[i];
        const uint8_t idx = static_cast<uint8_t>(i);
        // Enabled with role disabled, as nuthatch's Charger port is, still counts as unpowered, so
        // both readings are 0.
        const bool powered = port.enabled && port.role != kRoleDisabled;
        // Goldfinch port 2 reads 5,020,000 here but 0 for option 2 since it has no device; port 1
        // reads 125,000 there.
        p.define({kClassPort, 1, idx}, Value::s32(powered ? 5'000'000 + 10'000 * int32_t(i) : 0));
        p.define({kClassPort, 2, idx},
                 Value::s32(powered && port.device ? 100'000 + 25'000 * int32_t(i) : 0));
        p.define({kClassPort, 5, idx}, Value::u8(port.enabled ? 1 : 0), kGetSet);
        p.define({kClassPort, 6, idx}, Value::u8(port.enabled ? 1 : 0), kGetSet);
        p.define({kClassPort, 7, idx}, Value::u8(port.enabled ? 1 : 0), kGetSet);
        p.define({kClassPort, 22, idx}, Value::u32(1'500'000), kGetSet);
        p.define({kClassPort, 27, idx}, Value::text(port.name), kGetSet);
        p.define({kClassPort, 31, idx}, Value::u8(port.role));
        p.define({kClassPort, 32, idx}, Value::u8(port.speedBitmap));
        p.define({kClassPort, 44, idx}, Value::none(), kCall);
    }

    // Store class: store 0 keeps settings, store 1 a scratch area. Slot state by subindex.
    for (uint8_t store = 0; store < 2; ++store) {
        // Options 3 and 7 use the slot as subindex, next to a 256-byte empty StoreSlot keyed
        // (store, slot).
        p.define({kClassStore, 1, store}, Value::u8(0), kSet);
        p.define({kClassStore, 2, store}, Value::u8(0), kSet);
        for (uint8_t slot = 0; slot < 4; ++slot) {
            p.define({kClassStore, 3, store, slot}, Value::u8(0));
            p.define({kClassStore, 7, store, slot}, Value::u8(0), kGetSet);
            p.slots[{store, slot}] = StoreSlot{256, {}};
        }
    }

    // std::to_string takes the uint8_t as a number, giving factory:17:calibration for goldfinch.
    std::string factory = "factory:" + std::to_string(s.model) + ":calibration";
    p.factoryData[0] = std::vector<uint8_t>(factory.begin(), factory.end());
    return p;
}

// Takes device before enabled, unlike PortSetup's member order, and reorders them into it.
PortSetup port(uint8_t role, uint8_t speed, bool device, std::string name = {}, bool enabled = true) {
    return PortSetup{role, speed, enabled, device, std::move(name)};
}

} // namespace

HubProfile HubProfile::goldfinch(uint32_t serial, uint32_t firmware) {
    // Ports 0-3 downstream, 4 and 5 the two upstream connectors ("Up 0" in use).
    return build({kModelGoldfinch,
                  serial,
                  firmware,
                  "Goldfinch bench",
                  0,
                  0,
                  {port(kRoleDownstream, 0x44, true, "Camera"), port(kRoleDownstream, 0x88, true),
                   port(kRoleDownstream, 0x00, false), port(kRoleDownstream, 0x41, true, {}, false),
                   port(kRoleUpstream, 0x90, true), port(kRoleDisabled, 0x00, false)}});
}

HubProfile HubProfile::starling(uint32_t serial, uint32_t firmware) {
    // Ports 0-7 downstream, 8 "Down A", 9 and 10 upstream, 11 the control port.
    std::vector<PortSetup> ports;
    // Ports 0, 3 and 6 get speed 0x44 and a device; only port 2 is named Scope.
    for (int i = 0; i < 8; ++i)
        ports.push_back(port(kRoleDownstream, i % 3 == 0 ? 0x44 : 0x00, i % 3 == 0, i == 2 ? "Scope" : ""));
    ports.push_back(port(kRoleDownstream, 0x90, true, "Down A"));
    ports.push_back(port(kRoleUpstream, 0x88, true));
    ports.push_back(port(kRoleDisabled, 0x00, false));
    ports.push_back(port(kRoleControl, 0x42, true));
    return build({kModelStarling, serial, firmware, "Starling rack", 0, 2, std::move(ports)});
}

HubProfile HubProfile::nuthatch(uint32_t serial, uint32_t firmware) {
    // Ports 0-5 can be upstream or downstream (0 is upstream now), 6 control, 7 power only.
    std::vector<PortSetup> ports;
    ports.push_back(port(kRoleUpstream, 0x88, true));
    for (int i = 1; i < 6; ++i)
        ports.push_back(port(kRoleDownstream, i == 1 ? 0x44 : 0x00, i == 1));
    ports.push_back(port(kRoleControl, 0x42, true));
    ports.push_back(port(kRoleDisabled, 0x00, true, "Charger"));
    return build({kModelNuthatch, serial, firmware, "", 0, 2, std::move(ports)});
}

std::optional<HubProfile> HubProfile::forModel(uint8_t model, std::optional<uint32_t> serial,
                                               std::optional<uint32_t> firmware) {
    HubProfile p;
    switch (model) {
    case kModelGoldfinch:
        p = goldfinch();
        break;
    case kModelStarling:
        p = starling();
        break;
    case kModelNuthatch:
        p = nuthatch();
        break;
    default:
        return std::nullopt;
    }
    // The serialNumber field, which usbSpecFor turns into the USB serial string, and System option
    // 9 are both set.
    if (serial) {
        p.serialNumber = *serial;
        p.define({kClassSystem, 9, 0}, Value::u32(*serial));
    }
    if (firmware) p.define({kClassSystem, 7, 0}, Value::u32(*firmware));
    return p;
}

} // namespace hubemu
