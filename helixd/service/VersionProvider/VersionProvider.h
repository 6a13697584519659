#pragma once
// The version record the service answers on its version endpoint: the service's and the device link
// library's versions with their build times and source revisions, fixed when the service is built.

#include "HelixworkSupplementary/Version.h"

#include <boost/fusion/include/adapt_struct.hpp>
#include <boost/optional.hpp>

#include <string>
#include <vector>

namespace Helixd::Version {

struct v1_component {
    HelixworkSupplementary::Version version;
    boost::optional<std::string> buildDate;
    boost::optional<std::string> buildHash;
};

struct VersionPayload {
    v1_component helixd;
    boost::optional<v1_component> bridgehouse; // never set: the service does not know the application's
    v1_component helixwork;
};

// The service's own version, 1.0.1.
HelixworkSupplementary::Version serviceVersion();
// The source revision the service was built from: 40 lower-case hexadecimal digits (all zero when the
// sources were not a git checkout).
std::string serviceSourceRevision();
// A compiler's __DATE__ ("Dec  4 2026") and __TIME__ ("10:55:06") in the standard asctime form without
// its line feed ("Fri Dec  4 10:55:06 2026").
std::string asctimeText(const char* compilerDate, const char* compilerTime);

} // namespace Helixd::Version

BOOST_FUSION_ADAPT_STRUCT(Helixd::Version::v1_component, version, buildDate, buildHash)
BOOST_FUSION_ADAPT_STRUCT(Helixd::Version::VersionPayload, helixd, bridgehouse, helixwork)

class VersionProvider {
public:
    // A web application's name and version; the record does not depend on them.
    struct WebappVersion {
        std::string name;
        HelixworkSupplementary::Version version;
    };

    explicit VersionProvider(const std::vector<WebappVersion>& webapps);

    Helixd::Version::VersionPayload getVersion() const { return payload; }

private:
    Helixd::Version::VersionPayload payload;
};
