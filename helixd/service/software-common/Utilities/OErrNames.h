/*
 * Gives oErr a name table, so stream output, fmt formatting and JSON encoding write each result
 * code as its own identifier instead of a number.
 */
#pragma once
// Names of the link library's result codes, for logs ("{}" prints oErrTimeout) and JSON error records.

#include "software-common/Utilities/CorvEnums.h"
#include "support/oErr.h"

namespace Corvanta::Utilities {

// This specialisation is what makes oErr meet EnumWithShim; a file that prints oErr without
// including this header gets none of the by-name output.
template <> struct EnumShim<oErr> {
    // Each name is its enumerator's identifier. Two enumerators with the same value, or a repeated
    // name, make this table throw std::invalid_argument while it is built at static
    // initialisation. A code left out of the table prints as its decimal number.
    inline static const OptionalEnumBimap<oErr> convert{
        {oErrNone, "oErrNone"},
        {oErrMemory, "oErrMemory"},
        {oErrParam, "oErrParam"},
        {oErrNotFound, "oErrNotFound"},
        {oErrFileNameLength, "oErrFileNameLength"},
        {oErrBusy, "oErrBusy"},
        {oErrIO, "oErrIO"},
        {oErrMode, "oErrMode"},
        {oErrWrite, "oErrWrite"},
        {oErrRead, "oErrRead"},
        {oErrEOF, "oErrEOF"},
        {oErrNotReady, "oErrNotReady"},
        {oErrPermission, "oErrPermission"},
        {oErrRange, "oErrRange"},
        {oErrSize, "oErrSize"},
        {oErrOverrun, "oErrOverrun"},
        {oErrParse, "oErrParse"},
        {oErrConfiguration, "oErrConfiguration"},
        {oErrTimeout, "oErrTimeout"},
        {oErrInitialization, "oErrInitialization"},
        {oErrVersion, "oErrVersion"},
        {oErrUnimplemented, "oErrUnimplemented"},
        {oErrDuplicate, "oErrDuplicate"},
        {oErrCancel, "oErrCancel"},
        {oErrPacket, "oErrPacket"},
        {oErrConnection, "oErrConnection"},
        {oErrIndexRange, "oErrIndexRange"},
        {oErrShortCommand, "oErrShortCommand"},
        {oErrInvalidEntity, "oErrInvalidEntity"},
        {oErrInvalidOption, "oErrInvalidOption"},
        {oErrResource, "oErrResource"},
        {oErrMedia, "oErrMedia"},
        {oErrAsyncReturn, "oErrAsyncReturn"},
        {oErrStreamStale, "oErrStreamStale"},
        {oErrUnknown, "oErrUnknown"},
    };
};

} // namespace Corvanta::Utilities
