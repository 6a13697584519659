// fmt 9 defines its formatting engine, detail::vformat_to<char>, in its header without declaring the
// instance that libfmt already holds, so every source that formats anything (each log call does)
// compiled its own copy: about 900 KB of object code and four seconds of compile time a source in the
// sanitizer build. Declared here, every source calls libfmt's. fmt 10 declares it itself.
#pragma once

#include <fmt/format.h>

#if FMT_VERSION >= 90000 && FMT_VERSION < 100000 && !defined(FMT_HEADER_ONLY)
FMT_BEGIN_NAMESPACE
namespace detail {
extern template FMT_API void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                                              basic_format_args<FMT_BUFFER_CONTEXT(type_identity_t<char>)>,
                                              locale_ref);
} // namespace detail
FMT_END_NAMESPACE
#endif
