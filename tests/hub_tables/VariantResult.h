#pragma once
// Reading the value-or-error variants the hub adapters return, in tests.

#include "support/oErr.h"

#include <boost/variant.hpp>
#include <gtest/gtest.h>

namespace hubtabletest {

// The value, or T{} with a failure recorded when the adapter answered an error.
template <class T> T valueOf(const boost::variant<oErr, T>& result) {
    const T* value = boost::get<T>(&result);
    EXPECT_NE(value, nullptr) << "an error " << boost::get<oErr>(result) << " where a value was expected";
    return value ? *value : T{};
}

// The error, or oErrNone when the adapter answered a value.
template <class T> oErr errorOf(const boost::variant<oErr, T>& result) {
    const oErr* e = boost::get<oErr>(&result);
    return e ? *e : oErrNone;
}

} // namespace hubtabletest
