#pragma once
// Routing the results of device reads. A reader gets a boost::variant<oErr, Value> per item and stores it
// with one assignment to a tie of (error sink, target):
//
//     CorvThrowPedantic<oErrNone, oErrUnimplemented> sink;
//     vTie(sink, state.name) = readName(module);
//
// A value lands in the target; an ignored code is remembered and leaves the target alone; any other code
// throws CorvException, which the reader's top level turns back into its result code.

#include "software-common/Utilities/OErrNames.h"
#include "support/oErr.h"

#include <boost/optional.hpp>
#include <boost/variant.hpp>

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

class CorvException : public std::exception {
public:
    explicit CorvException(oErr code, boost::optional<std::string_view> details = boost::none);
    ~CorvException() override;

    // The details text; empty when none was given.
    const char* what() const noexcept override;

    oErr code;

private:
    std::string _details;
};

template <oErr... Ignored> class CorvThrowPedantic {
public:
    CorvThrowPedantic() = default;
    CorvThrowPedantic(oErr code) { *this = code; }

    // Stores the code; throws unless it is one of the ignored codes.
    CorvThrowPedantic& operator=(oErr code) {
        _last = code;
        if (!errIsInIgnoreList(code)) throw CorvException(code);
        return *this;
    }

    static constexpr bool errIsInIgnoreList(oErr code) { return ((code == Ignored) || ...); }

    oErr lastError() const noexcept { return _last; }

private:
    oErr _last = oErrNone;
};

// A tuple of references; position k receives alternative k of a variant assigned to it, nothing else is
// touched. Made by vTie and used within one statement.
template <class... Refs> class VariantEveryTie {
public:
    explicit VariantEveryTie(Refs... refs) : _refs(refs...) {}

    template <class... Ts> VariantEveryTie& operator=(const boost::variant<Ts...>& v) {
        static_assert(sizeof...(Ts) == sizeof...(Refs), "the tie needs one target per alternative");
        assignActive(v, std::index_sequence_for<Ts...>{});
        return *this;
    }

private:
    template <class... Ts, std::size_t... K>
    void assignActive(const boost::variant<Ts...>& v, std::index_sequence<K...>) {
        const auto active = static_cast<std::size_t>(v.which());
        (void)((active == K ? (static_cast<void>(std::get<K>(_refs) = boost::get<Ts>(v)), true) : false) ||
               ...);
    }

    std::tuple<Refs...> _refs;
};

template <class... Targets> VariantEveryTie<Targets&...> vTie(Targets&... targets) {
    return VariantEveryTie<Targets&...>(targets...);
}

// Assigns the value when the read gave one; a code is dropped and the target keeps its fallback.
template <class T> void maybeAssign(T& target, const boost::variant<oErr, T>& result) {
    if (const T* value = boost::get<T>(&result)) target = *value;
}
