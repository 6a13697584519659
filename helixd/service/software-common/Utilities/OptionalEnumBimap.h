#pragma once
// A two-way table between the values of an enumeration and their display names. Lookups that miss give an
// empty optional, so callers decide what an unnamed value means (null in JSON, a number in a log).

#include <boost/bimap.hpp>
#include <boost/bimap/set_of.hpp>
#include <boost/optional.hpp>

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace Corvanta::Utilities {

template <class E> class OptionalEnumBimap {
    static_assert(std::is_enum_v<E>, "OptionalEnumBimap maps enumerations");

public:
    using Row = std::pair<E, std::string_view>;

    // Names must point at constant text that lives as long as the table (string literals).
    OptionalEnumBimap(std::initializer_list<Row> rows) {
        for (const auto& [value, name] : rows) {
            if (!_map.insert(typename Map::value_type(value, name)).second)
                throw std::invalid_argument("enum name table repeats a value or a name: " +
                                            std::string(name));
        }
    }

    boost::optional<std::string_view> operator[](E value) const {
        auto it = _map.left.find(value);
        if (it == _map.left.end()) return boost::none;
        return it->second;
    }

    // Exact, case-sensitive match of the whole text.
    boost::optional<E> operator[](std::string_view name) const {
        auto it = _map.right.find(name);
        if (it == _map.right.end()) return boost::none;
        return it->second;
    }

    // A bare number would otherwise turn into a null text pointer through string_view.
    template <class I>
    requires std::is_integral_v<I>
    void operator[](I) const = delete;

    std::size_t size() const { return _map.size(); }

private:
    using Map = boost::bimap<boost::bimaps::set_of<E>, boost::bimaps::set_of<std::string_view>>;
    Map _map;
};

} // namespace Corvanta::Utilities
