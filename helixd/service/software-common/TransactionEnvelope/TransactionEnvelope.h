#pragma once
// The envelope every enveloped REST reply is written in: when it was made, the request as the service
// understood it, and the response. Records are written to JSON by the encode framework; member names are
// the JSON keys, declaration order is their order in the text.

#include "software-common/Utilities/OErrNames.h"
#include "support/oErr.h"

#include <boost/fusion/include/adapt_struct.hpp>
#include <boost/optional.hpp>

#include <chrono>
#include <string>
#include <vector>

// ISO-8601 UTC time with milliseconds and a final "Z", e.g. 2024-05-01T07:03:09.045Z.
std::string
makeIso8601TimeFrom(std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds> const& t);

namespace EndpointBinder::V1 {

// Stands in a response where no value was obtained; written as {errorCode, errorMessage}.
struct Error {
    Error() = default;
    Error(oErr errorCode, std::string const& errorMessage)
        : errorCode(errorCode), errorMessage(errorMessage) {}

    oErr errorCode = oErrNone;
    std::string errorMessage;
};

// Written as {}: the parameters of every GET request and the success value of a UEI write.
struct EmptyStruct {};

inline const EmptyStruct kNoParams{};

template <class P> struct Request {
    std::string endpointName;
    P parameters;
};

template <class P, class R> struct Transaction {
    std::string timestamp;
    // Never set: an empty optional member is left out, so replies carry no such key.
    boost::optional<std::vector<std::string>> developerNotes;
    Request<P> request;
    R response;
};

template <class P> Request<P> makeRequest(std::string const& endpointName, P const& parameters) {
    return Request<P>{endpointName, parameters};
}

template <class P, class R> Transaction<P, R> makeTransaction(Request<P> const& request, R const& response) {
    const auto now =
        std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    return Transaction<P, R>{makeIso8601TimeFrom(now), boost::none, request, response};
}

} // namespace EndpointBinder::V1

BOOST_FUSION_ADAPT_STRUCT(EndpointBinder::V1::Error, errorCode, errorMessage)
BOOST_FUSION_ADAPT_STRUCT(EndpointBinder::V1::EmptyStruct)
BOOST_FUSION_ADAPT_TPL_STRUCT((P), (EndpointBinder::V1::Request)(P), endpointName, parameters)
BOOST_FUSION_ADAPT_TPL_STRUCT((P)(R), (EndpointBinder::V1::Transaction)(P)(R), timestamp, developerNotes,
                              request, response)
