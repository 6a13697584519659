#pragma once
// Reply envelopes around a response that was encoded once and is reused for many requests. A poller's
// cached result changes only once per poll, so its JSON text is made once per poll; each request then
// only writes its own envelope (timestamp and request) around that text. The reply is byte for byte what
// AsJsonifiedString gives for the whole envelope.

#include "software-common/DataAdapters/EncodeAdapters.h"
#include "software-common/Threading/GetterSetterThreadSafe.h"
#include "software-common/TransactionEnvelope/TransactionEnvelope.h"

#include <boost/fusion/include/adapt_struct.hpp>
#include <boost/optional.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace EndpointBinder::V1 {

// The envelope without its response: the members that come before it, in the same order.
template <class P> struct EnvelopeHead {
    std::string timestamp;
    boost::optional<std::vector<std::string>> developerNotes;
    Request<P> request;
};

// The pretty-printed text of a value as it stands inside the envelope: every line after the first one
// indented one level further.
std::string indentForEnvelope(std::string_view pretty);

// The envelope's text from its head's text and the indented response text.
std::string joinEnvelope(std::string head, std::string_view indentedResponse);

// The current UTC time as makeTransaction writes it.
std::string envelopeTimestampNow();

// The envelope of a request made now around an already encoded (and indented) response.
template <class P>
std::string AsJsonifiedEnvelope(Request<P> const& request, std::string_view indentedResponse,
                                std::string timestamp = envelopeTimestampNow()) {
    const EnvelopeHead<P> head{std::move(timestamp), boost::none, request};
    return joinEnvelope(Corvanta::DataAdapters::AsJsonifiedString(head), indentedResponse);
}

// The text of a poller's cached result, encoded again only when the poller has published a new result
// since the last encoding. Shared by every binder that answers from that poller.
template <class T> class EncodedResult {
public:
    explicit EncodedResult(const GetterSetterThreadSafe<T>& cached) : _cached(cached) {}

    // The indented text of the current result; never waits for a poll.
    std::shared_ptr<const std::string> text() {
        std::lock_guard lock(_mutex);
        if (!_text || _version != _cached.version()) {
            auto [value, version] = _cached.getWithVersion();
            _text = std::make_shared<const std::string>(
                indentForEnvelope(Corvanta::DataAdapters::AsJsonifiedString(value)));
            _version = version;
            ++_encodings;
        }
        return _text;
    }

    // How often the result has been encoded: at most once per published result.
    uint64_t encodings() const {
        std::lock_guard lock(_mutex);
        return _encodings;
    }

private:
    const GetterSetterThreadSafe<T>& _cached;
    mutable std::mutex _mutex;
    std::shared_ptr<const std::string> _text;
    uint64_t _version = 0;
    uint64_t _encodings = 0;
};

// A poller-backed provider with the encoded text of its result: made once and shared by the binders of
// every server, so one poller serves them all.
template <class Provider> struct PolledSource {
    template <class... Arguments>
    explicit PolledSource(Arguments&&... arguments)
        : provider(std::forward<Arguments>(arguments)...), encoded(provider.cachedResult()) {}
    PolledSource(const PolledSource&) = delete;
    PolledSource& operator=(const PolledSource&) = delete;

    Provider provider;
    EncodedResult<typename Provider::Result> encoded;
};

} // namespace EndpointBinder::V1

BOOST_FUSION_ADAPT_TPL_STRUCT((P), (EndpointBinder::V1::EnvelopeHead)(P), timestamp, developerNotes, request)
