/*
 * Recognises the maker's hubs by their product text and maps USB paths below a hub to front-panel
 * ports and back. make_corvanta_hub_mapper tests the Nuthatch prefixes first, then the two
 * Starling tag variants, and builds the first mapper that matches. For every port where
 * map_physical_to_logical_path gives a non-empty path, map_port_to_physical turns that path back
 * into the same port.
 */
#include "PortMappings/nuthatch_portmappings.h"

#include <stdexcept>

namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
    // substr clamps to the text's length, so a text shorter than the prefix compares unequal
    // instead of throwing.
    return text.substr(0, prefix.size()) == prefix;
}

// The variant tag of a Starling's product text: `tag` at offset 10, after "Starling-" and one digit.
bool starlingVariantIs(std::string_view product, std::string_view tag) {
    constexpr size_t kTagOffset = 10;
    // The length test comes first because substr throws std::out_of_range for an offset past the
    // end; "Starling-3" alone is just long enough to reach offset 10, and there the empty tail
    // fails the tag comparison.
    return startsWith(product, STARLING_3_PREFIX) && product.size() >= kTagOffset + tag.size() &&
           product.substr(kTagOffset, tag.size()) == tag;
}

} // namespace

const std::vector<std::string>& kHubPrefixes() {
    // Built once on first use and then shared. The brackets are literal text compared by
    // startsWith, not patterns.
    static const std::vector<std::string> prefixes{"Nuthatch-3-Up", "Nuthatch-2-Up",   "Starling-3[A]",
                                                   "Starling-2[A]", "Starling-3[0-2]", "Starling-2[0-2]"};
    return prefixes;
}

bool hubPrefixMatches(std::string_view product) {
    // Stops at the first prefix that matches; an empty product text matches none.
    for (const std::string& prefix : kHubPrefixes())
        if (startsWith(product, prefix)) return true;
    return false;
}

// ---- Nuthatch -----------------------------------------------------------------------------------------

bool NuthatchMapper::matchesProductName(std::string_view product) {
    return startsWith(product, NUTHATCH_2_PREFIX) || startsWith(product, NUTHATCH_3_PREFIX);
}

NuthatchMapper::NuthatchMapper(std::string_view product) {
    if (!matchesProductName(product)) throw std::invalid_argument("Device is not a Nuthatch");
    // Both prefixes have the same length; nothing after them reads as the terminating zero.
    const char digit = product.size() > NUTHATCH_3_PREFIX.size() ? product[NUTHATCH_3_PREFIX.size()] : '\0';
    // Example: "Nuthatch-3-Up2" reads the character after the 13-character prefix, '2', so
    // upstream_port is 2.
    upstream_port = static_cast<uint8_t>(digit - '0');
}

std::pair<uint8_t, size_t> NuthatchMapper::map_port_to_physical(const std::vector<uint8_t>& tail) const {
    // Only the first tail element is used, and only USB ports up to 5. Example with upstream_port
    // 2: tail {2, 4} gives port 1, consuming one element, and tail {4} gives port 4.
    if (tail.empty() || tail[0] > 5) return {0, 0};
    // USB ports up to the upstream one sit one front-panel number lower: the upstream port has none.
    if (tail[0] <= upstream_port) return {static_cast<uint8_t>(tail[0] - 1), 1};
    return {tail[0], 1};
}

std::vector<uint8_t> NuthatchMapper::map_physical_to_logical_path(uint8_t port) const {
    // Example with upstream_port 2: port 1 gives {2}, port 2 gives an empty path, port 4 gives
    // {4}, and port 6 gives an empty path.
    if (port < upstream_port) return {static_cast<uint8_t>(port + 1)};
    // The upstream port leads to no USB port below the hub.
    if (port == upstream_port) return {};
    if (port < 6) return {port};
    return {};
}

// ---- Starling [A] -------------------------------------------------------------------------------------

bool StarlingMapperA::matchesProductName(std::string_view product) {
    return starlingVariantIs(product, "[A]");
}

std::pair<uint8_t, size_t> StarlingMapperA::map_port_to_physical(const std::vector<uint8_t>& tail) const {
    if (tail.size() < 2) return {0, 0};
    // Both internal hubs number their ports in reverse. Tail {3, 1} gives port 7 and tail {4, 4}
    // gives port 0. A one-element tail reaches only an internal hub, so it has no front-panel
    // port.
    if (tail[0] == 3) return {static_cast<uint8_t>(8 - tail[1]), 2};
    if (tail[0] == 4) return {static_cast<uint8_t>(4 - tail[1]), 2};
    return {0, 0};
}

std::vector<uint8_t> StarlingMapperA::map_physical_to_logical_path(uint8_t port) const {
    // Inverse of the mapping above: port 0 gives {4, 4}, port 3 gives {4, 1} and port 7 gives {3,
    // 1}.
    if (port <= 3) return {4, static_cast<uint8_t>(4 - port)};
    if (port <= 7) return {3, static_cast<uint8_t>(8 - port)};
    return {};
}

// ---- Starling [0-2] -----------------------------------------------------------------------------------

bool StarlingMapper02::matchesProductName(std::string_view product) {
    return starlingVariantIs(product, "[0-2]");
}

std::pair<uint8_t, size_t> StarlingMapper02::map_port_to_physical(const std::vector<uint8_t>& tail) const {
    // Example: tail {5, 1} gives port 3 and tail {2} gives port 1. Tail {5} alone fails the size
    // test, and the second test rejects 5.
    if (tail.size() >= 2 && tail[0] == 5) return {static_cast<uint8_t>(2 + tail[1]), 2};
    if (!tail.empty() && tail[0] >= 1 && tail[0] <= 3) return {static_cast<uint8_t>(tail[0] - 1), 1};
    return {0, 0};
}

std::vector<uint8_t> StarlingMapper02::map_physical_to_logical_path(uint8_t port) const {
    // Port 2 gives {3}, port 3 gives {5, 1} and port 7 gives {5, 5}.
    if (port <= 2) return {static_cast<uint8_t>(port + 1)};
    if (port <= 7) return {5, static_cast<uint8_t>(port - 2)};
    return {};
}

std::shared_ptr<CorvantaHubMapper> make_corvanta_hub_mapper(std::string_view product) {
    // The Nuthatch prefixes and the "Starling-" prefix exclude each other, so only the two
    // Starling tests could compete. Only the Nuthatch mapper takes the product text, to read its
    // upstream digit.
    if (NuthatchMapper::matchesProductName(product)) return std::make_shared<NuthatchMapper>(product);
    if (StarlingMapperA::matchesProductName(product)) return std::make_shared<StarlingMapperA>();
    if (StarlingMapper02::matchesProductName(product)) return std::make_shared<StarlingMapper02>();
    return nullptr;
}
