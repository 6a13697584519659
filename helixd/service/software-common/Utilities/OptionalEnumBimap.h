#pragma once
// A two-way table between the values of an enumeration and their display names. Lookups that miss give an
// empty optional, so callers decide what an unnamed value means (null in JSON, a number in a log).

#include <boost/optional.hpp>

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace Corvanta::Utilities {

namespace EnumNames {

// The rows of one table with the values as integers, so that every enumeration shares this one code. The
// tables are short (a few dozen names at most), so a scan finds a row as fast as a search tree would.
class Rows {
public:
    void add(std::intmax_t value, std::string_view name) {
        for (const auto& [known, knownName] : _rows) {
            if (known == value || knownName == name)
                throw std::invalid_argument("enum name table repeats a value or a name: " + std::string(name));
        }
        _rows.emplace_back(value, name);
    }

    const std::string_view* nameOf(std::intmax_t value) const {
        for (const auto& row : _rows)
            if (row.first == value) return &row.second;
        return nullptr;
    }

    const std::intmax_t* valueOf(std::string_view name) const {
        for (const auto& row : _rows)
            if (row.second == name) return &row.first;
        return nullptr;
    }

    std::size_t size() const { return _rows.size(); }

private:
    std::vector<std::pair<std::intmax_t, std::string_view>> _rows;
};

} // namespace EnumNames

template <class E> class OptionalEnumBimap {
    static_assert(std::is_enum_v<E>, "OptionalEnumBimap maps enumerations");

public:
    using Row = std::pair<E, std::string_view>;

    // Names must point at constant text that lives as long as the table (string literals). A repeated
    // value or name throws std::invalid_argument.
    OptionalEnumBimap(std::initializer_list<Row> rows) {
        for (const auto& [value, name] : rows)
            _rows.add(toInteger(value), name);
    }

    boost::optional<std::string_view> operator[](E value) const {
        if (const std::string_view* name = _rows.nameOf(toInteger(value))) return *name;
        return boost::none;
    }

    // Exact, case-sensitive match of the whole text.
    boost::optional<E> operator[](std::string_view name) const {
        if (const std::intmax_t* value = _rows.valueOf(name)) return static_cast<E>(*value);
        return boost::none;
    }

    // A bare number would otherwise turn into a null text pointer through string_view.
    template <class I>
    requires std::is_integral_v<I>
    void operator[](I) const = delete;

    std::size_t size() const { return _rows.size(); }

private:
    // Every enumeration's values fit: an unsigned 64-bit value above the signed range wraps and comes back
    // unchanged.
    static std::intmax_t toInteger(E value) {
        return static_cast<std::intmax_t>(static_cast<std::underlying_type_t<E>>(value));
    }

    EnumNames::Rows _rows;
};

} // namespace Corvanta::Utilities
