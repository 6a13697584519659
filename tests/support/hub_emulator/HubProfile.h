#pragma once
// What an emulated hub knows: a table of UEI values keyed by (class, option, index[, subindex]),
// its store slots and its factory data. Writes from the host change the table, so a later read
// sees them. Add a value with define(); the model profiles below are the hubs the service reports.

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace hubemu {

// Entity class codes the profiles use.
constexpr uint8_t kClassSystem = 3;
constexpr uint8_t kClassPort = 37;
constexpr uint8_t kClassUSBSystem = 38;
constexpr uint8_t kClassStore = 77;

// Hub models the service reports.
constexpr uint8_t kModelGoldfinch = 17;
constexpr uint8_t kModelStarling = 19;
constexpr uint8_t kModelNuthatch = 24;

// Port data roles as a hub reports them.
constexpr uint8_t kRoleDisabled = 0;
constexpr uint8_t kRoleUpstream = 1;
constexpr uint8_t kRoleDownstream = 2;
constexpr uint8_t kRoleControl = 3;

// Packed firmware version in the form a device reports it (legacy layout below 2.15).
uint32_t packFirmwareVersion(uint8_t major, uint8_t minor, uint32_t patch);

enum class ValueType : uint8_t { None = 0, U8 = 1, U16 = 2, U32 = 4, Bytes = 5 };

struct Value {
    ValueType type = ValueType::None;
    uint32_t number = 0;
    std::vector<uint8_t> bytes;

    static Value none() { return {}; }
    static Value u8(uint8_t v) { return {ValueType::U8, v, {}}; }
    static Value u16(uint16_t v) { return {ValueType::U16, v, {}}; }
    static Value u32(uint32_t v) { return {ValueType::U32, v, {}}; }
    static Value s32(int32_t v) { return {ValueType::U32, static_cast<uint32_t>(v), {}}; }
    static Value text(const std::string& s) { return {ValueType::Bytes, 0, {s.begin(), s.end()}}; }
    static Value array(std::vector<uint8_t> b) { return {ValueType::Bytes, 0, std::move(b)}; }

    // Width of a scalar on the wire (0 for none; byte arrays are chunked instead).
    size_t width() const { return type == ValueType::Bytes ? 0 : static_cast<size_t>(type); }
    bool operator==(const Value&) const = default;
};

enum Access : uint8_t { kGet = 1, kSet = 2, kCall = 4, kGetSet = kGet | kSet };

constexpr uint16_t kNoSubindex = 0x100;

struct EntityKey {
    uint8_t cls = 0;
    uint8_t option = 0;
    uint8_t index = 0;
    uint16_t subindex = kNoSubindex;
    auto operator<=>(const EntityKey&) const = default;
};

struct Entry {
    Value value;
    uint8_t access = kGet;
};

struct StoreSlot {
    uint16_t capacity = 0;
    std::vector<uint8_t> data;
};

struct HubProfile {
    uint8_t model = 0;
    uint32_t serialNumber = 0;
    uint8_t moduleAddress = 6;
    std::map<EntityKey, Entry> table;
    std::map<std::pair<uint8_t, uint8_t>, StoreSlot> slots; // (store, slot)
    std::map<uint8_t, std::vector<uint8_t>> factoryData;    // selector (bits 0..3)
    std::map<std::pair<uint8_t, uint8_t>, uint8_t> subClassQuantity;
    std::map<std::pair<uint8_t, uint8_t>, uint8_t> entityGroup;

    void define(EntityKey key, Value value, uint8_t access = kGet) {
        table[key] = {std::move(value), access};
    }
    // Moves the hub to another module address, with the System values that report it.
    void setModuleAddress(uint8_t address);
    const Entry* find(const EntityKey& key) const;
    Entry* find(const EntityKey& key);
    // Value of a table entry (none when absent); handy in tests.
    std::optional<Value> value(uint8_t cls, uint8_t option, uint8_t index = 0,
                               uint16_t subindex = kNoSubindex) const;
    bool hasClass(uint8_t cls) const;
    bool hasEntity(uint8_t cls, uint8_t index) const;
    // Number of distinct entity indexes of a class in the table.
    uint8_t classQuantity(uint8_t cls) const;

    // Profiles of the supported hubs, with their ports. The defaults report firmware from 2.10,
    // so every value the service reads is there; pass another version to try older or newer hubs.
    static HubProfile goldfinch(uint32_t serial = 0x0A170001,
                                uint32_t firmware = packFirmwareVersion(2, 10, 3));
    static HubProfile starling(uint32_t serial = 0x0A190002,
                               uint32_t firmware = packFirmwareVersion(2, 12, 0));
    static HubProfile nuthatch(uint32_t serial = 0x0A240003,
                               uint32_t firmware = packFirmwareVersion(2, 16, 1));
    // One of the three by model number; nullopt for any other model.
    static std::optional<HubProfile> forModel(uint8_t model, std::optional<uint32_t> serial = {},
                                              std::optional<uint32_t> firmware = {});
};

// Port layout of a hub model: front-panel use of each port index.
struct PortSetup {
    uint8_t role = kRoleDownstream; // current data role
    uint8_t speedBitmap = 0;        // data speed bitmap (0x40 | bits 0-2 for USB 2, 0x80 | 0x10 for USB 3)
    bool enabled = true;
    bool device = false; // something plugged in: VBUS current flows
    std::string name;    // stored custom name, empty for none
};

// How test failures and parameterised test names show a profile.
inline void PrintTo(const HubProfile& p, std::ostream* os) {
    *os << "model " << int(p.model);
}

} // namespace hubemu
