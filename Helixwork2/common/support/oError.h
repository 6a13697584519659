#pragma once
// Names and short English descriptions of the link library's result codes.

#include "support/oErr.h"

// The enumerator name of a code ("oErrNone", ...). Codes outside 0..34, negative ones included, give
// "oErrUnknown". The text is static; never free it.
const char* oError_GetErrorText(oErr error);

// A short description of a code ("Success, no error", ...). Codes outside 0..34 give "Unknown error".
// The text is static; never free it.
const char* oError_GetErrorDescription(oErr error);
