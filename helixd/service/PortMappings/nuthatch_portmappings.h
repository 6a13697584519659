#pragma once
// The maker's hubs among the USB devices, and the mapping between the USB ports below such a hub and the
// ports printed on its front panel. A maker hub holds internal hub chips, so the USB port numbers below it
// are not its front-panel numbers; each hub variant has its own mapper, chosen by the hub's product text.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

inline constexpr std::string_view NUTHATCH_3_PREFIX = "Nuthatch-3-Up";
inline constexpr std::string_view NUTHATCH_2_PREFIX = "Nuthatch-2-Up";
inline constexpr std::string_view STARLING_3_PREFIX = "Starling-";

// The product-text prefixes of the maker's hubs.
const std::vector<std::string>& kHubPrefixes();
// Whether the product text begins with one of kHubPrefixes.
bool hubPrefixMatches(std::string_view product);

class CorvantaHubMapper {
public:
    virtual ~CorvantaHubMapper() = default;
    // tail: the USB port numbers from the hub down to a device, the hub's own path excluded. Gives the
    // front-panel port and the number of tail elements that lead to it; 0 elements: no front-panel port.
    virtual std::pair<uint8_t, size_t> map_port_to_physical(const std::vector<uint8_t>& tail) const = 0;
    // The USB port numbers below the hub that lead to a front-panel port; empty when there are none.
    virtual std::vector<uint8_t> map_physical_to_logical_path(uint8_t port) const = 0;
};

// Six front-panel ports, each on its own USB port of the hub chip, except the one the hub is connected
// upstream through; its product text ends in the digit of that port.
class NuthatchMapper : public CorvantaHubMapper {
public:
    // Throws std::invalid_argument("Device is not a Nuthatch") when the product text does not match.
    explicit NuthatchMapper(std::string_view product);
    static bool matchesProductName(std::string_view product);
    uint8_t get_upstream_port() const noexcept { return upstream_port; }

    std::pair<uint8_t, size_t> map_port_to_physical(const std::vector<uint8_t>& tail) const override;
    std::vector<uint8_t> map_physical_to_logical_path(uint8_t port) const override;

private:
    uint8_t upstream_port;
};

// Eight front-panel ports behind two internal four-port hubs on USB ports 3 and 4, numbered in reverse.
class StarlingMapperA : public CorvantaHubMapper {
public:
    StarlingMapperA() = default;
    static bool matchesProductName(std::string_view product);

    std::pair<uint8_t, size_t> map_port_to_physical(const std::vector<uint8_t>& tail) const override;
    std::vector<uint8_t> map_physical_to_logical_path(uint8_t port) const override;
};

// Ports 0 to 2 on USB ports 1 to 3, ports 3 to 7 behind an internal hub on USB port 5.
class StarlingMapper02 : public CorvantaHubMapper {
public:
    StarlingMapper02() = default;
    static bool matchesProductName(std::string_view product);

    std::pair<uint8_t, size_t> map_port_to_physical(const std::vector<uint8_t>& tail) const override;
    std::vector<uint8_t> map_physical_to_logical_path(uint8_t port) const override;
};

// The mapper of the hub with this product text; empty when the text names none of the maker's hubs.
std::shared_ptr<CorvantaHubMapper> make_corvanta_hub_mapper(std::string_view product);
