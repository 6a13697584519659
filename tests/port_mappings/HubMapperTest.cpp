// Recognising the maker's hubs by product text, and the front-panel port mappers of each hub variant.
#include "PortMappings/nuthatch_portmappings.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

using Tail = std::vector<uint8_t>;
using Mapped = std::pair<uint8_t, size_t>;

// Pins the six prefixes and their order, then shows matching is a case-sensitive test of the start
// of the text: trailing text such as "4 rev B" still matches, while a leading space, lowercase
// letters, a prefix cut short or an unknown model number does not.
TEST(HubPrefixes, SixPrefixesMatchTheStartOfTheProductText) {
    EXPECT_EQ(kHubPrefixes(),
              (std::vector<std::string>{"Nuthatch-3-Up", "Nuthatch-2-Up", "Starling-3[A]", "Starling-2[A]",
                                        "Starling-3[0-2]", "Starling-2[0-2]"}));
    for (const std::string& prefix : kHubPrefixes()) {
        EXPECT_TRUE(hubPrefixMatches(prefix)) << prefix;
        EXPECT_TRUE(hubPrefixMatches(prefix + "4 rev B")) << prefix;
        // Appending "4" gives each prefix a character after it, which the Nuthatch mapper reads as
        // its upstream port.
        EXPECT_TRUE(make_corvanta_hub_mapper(prefix + "4")) << "every maker hub gets a mapper: " << prefix;
    }
    for (const char* other : {"", "Nuthatch-3-U", "nuthatch-3-Up4", "Nuthatch-4-Up", "Starling-3[B]",
                              "Starling-3[0-", "Starling-4[A]", "Goldfinch", " Nuthatch-3-Up"})
        EXPECT_FALSE(hubPrefixMatches(other)) << other;
}

// Texts that stop partway through a Starling variant marker, or lack one, get no mapper, just like
// other makers' products and empty text.
TEST(HubMapperFactory, ChoosesTheMapperByProductText) {
    const struct {
        const char* product;
        const std::type_info* type; // null: no mapper
    } cases[] = {
        {"Nuthatch-3-Up4", &typeid(NuthatchMapper)},
        {"Nuthatch-2-Up0", &typeid(NuthatchMapper)},
        {"Starling-3[A]", &typeid(StarlingMapperA)},
        {"Starling-2[A] x", &typeid(StarlingMapperA)},
        {"Starling-3[0-2]", &typeid(StarlingMapper02)},
        {"Starling-2[0-2]", &typeid(StarlingMapper02)},
        {"Starling-3[", nullptr},
        {"Starling-3[0-", nullptr},
        {"Starling-3", nullptr},
        {"Goldfinch-4", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const auto mapper = make_corvanta_hub_mapper(c.product);
        if (c.type == nullptr) {
            EXPECT_FALSE(mapper) << c.product;
        } else {
            ASSERT_TRUE(mapper) << c.product;
            // Compares the concrete class of the returned mapper, so a factory handing back the
            // wrong subclass fails here even if its port mapping happened to agree.
            EXPECT_EQ(typeid(*mapper), *c.type) << c.product;
        }
    }
}

TEST(NuthatchMapper, UpstreamPortFromTheCharacterAfterThePrefix) {
    // The port is the character after the prefix minus '0': '4' gives 4, trailing text after '0'
    // is ignored, and a missing character gives 0 - 48, which wraps to 208 in a uint8_t.
    EXPECT_EQ(NuthatchMapper("Nuthatch-3-Up4").get_upstream_port(), 4);
    EXPECT_EQ(NuthatchMapper("Nuthatch-2-Up0 rev 2").get_upstream_port(), 0);
    // Nothing after the prefix reads as the terminating zero, kept in 8 bits.
    EXPECT_EQ(NuthatchMapper("Nuthatch-3-Up").get_upstream_port(), static_cast<uint8_t>('\0' - '0'));
    // The constructor has to throw std::invalid_argument with exactly this message; FAIL() is
    // reached only if construction returns normally.
    try {
        NuthatchMapper mapper("Starling-3[A]");
        FAIL() << "a Starling is not a Nuthatch";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Device is not a Nuthatch");
    }
}

// The expected pair is the front-panel port and how many leading tail entries the mapping used;
// {0, 0} means the tail maps to no front-panel port.
struct MapCase {
    Tail tail;
    Mapped expected;
};

void expectMaps(const CorvantaHubMapper& mapper, const std::vector<MapCase>& cases) {
    for (const auto& c : cases)
        EXPECT_EQ(mapper.map_port_to_physical(c.tail), c.expected)
            << "tail " << testing::PrintToString(c.tail);
}

// With upstream port 4, USB ports 1 to 3 map to front-panel 0 to 2, port 4 to 3 and port 5 to 5,
// so front-panel 4 is skipped; port 6 and an empty tail give {0, 0}, and only the first entry is
// read, so {2, 3, 1} maps like {2}. With upstream port 0, USB port n maps straight to n.
TEST(NuthatchMapper, UsbPortsToFrontPanelPorts) {
    expectMaps(NuthatchMapper("Nuthatch-3-Up4"), {
                                                     {{}, {0, 0}},
                                                     {{1}, {0, 1}},
                                                     {{2}, {1, 1}},
                                                     {{4}, {3, 1}},
                                                     {{5}, {5, 1}},
                                                     {{6}, {0, 0}},
                                                     {{2, 3, 1}, {1, 1}},
                                                 });
    expectMaps(NuthatchMapper("Nuthatch-2-Up0"), {{{1}, {1, 1}}, {{5}, {5, 1}}, {{6, 1}, {0, 0}}});
}

// The hub on USB port 3 covers front-panel 7 down to 4 (port p gives 8 - p) and the hub on port 4
// covers 3 down to 0 (4 - p), both with length 2; a bare first port or any other first port maps
// nowhere.
TEST(StarlingMapperA, TwoInternalHubsNumberedInReverse) {
    expectMaps(StarlingMapperA(), {
                                      {{}, {0, 0}},
                                      {{3}, {0, 0}},
                                      {{3, 1}, {7, 2}},
                                      {{3, 4}, {4, 2}},
                                      {{4, 1}, {3, 2}},
                                      {{4, 4}, {0, 2}},
                                      {{4, 2, 7}, {2, 2}},
                                      {{1, 1}, {0, 0}},
                                      {{5, 1}, {0, 0}},
                                  });
}

// USB ports 1 to 3 map directly to front-panel 0 to 2 with length 1; port p of the internal hub on
// port 5 gives front-panel p + 2 with length 2, while ports 4, 5 and 0 alone give nothing.
TEST(StarlingMapper02, DirectPortsAndAnInternalHubOnPortFive) {
    expectMaps(StarlingMapper02(), {
                                       {{}, {0, 0}},
                                       {{1}, {0, 1}},
                                       {{2}, {1, 1}},
                                       {{3}, {2, 1}},
                                       {{4}, {0, 0}},
                                       {{5}, {0, 0}},
                                       {{5, 1}, {3, 2}},
                                       {{5, 3, 1}, {5, 2}},
                                       {{5, 5}, {7, 2}},
                                       {{0}, {0, 0}},
                                   });
}

// For every front-panel port the reverse mapping must give the listed USB path, and each nonempty
// path must map forward to that same port using its whole length, so the two directions agree.
TEST(HubMappers, FrontPanelPortsToUsbPathsAndBack) {
    const struct {
        const char* name;
        std::shared_ptr<CorvantaHubMapper> mapper;
        std::vector<Tail> paths; // by front-panel port 0 to 8
    } cases[] = {
        // The upstream port (4) leads to no USB port below the hub.
        {"Nuthatch upstream 4",
         std::make_shared<NuthatchMapper>("Nuthatch-3-Up4"),
         {{1}, {2}, {3}, {4}, {}, {5}, {}, {}, {}}},
        {"Nuthatch upstream 0",
         std::make_shared<NuthatchMapper>("Nuthatch-2-Up0"),
         {{}, {1}, {2}, {3}, {4}, {5}, {}, {}, {}}},
        {"Starling A",
         std::make_shared<StarlingMapperA>(),
         {{4, 4}, {4, 3}, {4, 2}, {4, 1}, {3, 4}, {3, 3}, {3, 2}, {3, 1}, {}}},
        {"Starling 0-2",
         std::make_shared<StarlingMapper02>(),
         {{1}, {2}, {3}, {5, 1}, {5, 2}, {5, 3}, {5, 4}, {5, 5}, {}}},
    };
    for (const auto& c : cases) {
        for (uint8_t port = 0; port < c.paths.size(); ++port) {
            SCOPED_TRACE(testing::Message() << c.name << ", front-panel port " << int(port));
            const Tail path = c.mapper->map_physical_to_logical_path(port);
            EXPECT_EQ(path, c.paths[port]);
            if (!path.empty()) {
                EXPECT_EQ(c.mapper->map_port_to_physical(path), Mapped(port, path.size()));
            }
        }
        // Port 255 lies beyond every variant's front panel and must yield an empty path.
        EXPECT_TRUE(c.mapper->map_physical_to_logical_path(255).empty()) << c.name;
    }
}

} // namespace
