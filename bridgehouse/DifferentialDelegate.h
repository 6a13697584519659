/*
 * evaluateDifferential walks two key-sorted vectors and calls a DifferentialDelegate for each
 * difference; MapDifferentiatorSelfDelegate is its own delegate, pulling elements from a producer
 * on each update(), sorting them and keeping the sorted result as the snapshot for the next
 * comparison.
 */
#pragma once
// A sorted-difference engine: each update compares the current elements with the last ones by key and
// reports which were added, removed or changed, in key order.

#include <algorithm>
#include <functional>
#include <iterator>
#include <vector>

// The protected non-virtual destructor means an object cannot be deleted through a pointer to this
// interface.
template <class T> class DifferentialDelegate {
public:
    virtual void added(const T& item) = 0;
    virtual void removed(const T& item) = 0;
    virtual void changed(const T& newItem, const T& oldItem) = 0;

protected:
    ~DifferentialDelegate() = default;
};

template <class Container> std::vector<typename Container::value_type> vectorize(const Container& container) {
    return std::vector<typename Container::value_type>(std::begin(container), std::end(container));
}

// Merge walk over two lists sorted by key.
template <class T, class KeyFunction>
void evaluateDifferential(DifferentialDelegate<T>& delegate, const KeyFunction& keyOf,
                          const std::vector<T>& newList, const std::vector<T>& oldList) {
    // Both lists must be sorted ascending by keyOf, and T needs ==; example with old keys [a, c]
    // and new [b, c]: a < b gives removed(a), c > b gives added(b), then the two c elements are
    // compared and changed() fires only if they differ.
    auto newIt = newList.begin();
    auto oldIt = oldList.begin();
    while (newIt != newList.end() && oldIt != oldList.end()) {
        if (keyOf(*oldIt) == keyOf(*newIt)) {
            if (!(*newIt == *oldIt)) delegate.changed(*newIt, *oldIt);
            ++newIt;
            ++oldIt;
        } else if (keyOf(*oldIt) < keyOf(*newIt)) {
            delegate.removed(*oldIt);
            ++oldIt;
        } else {
            delegate.added(*newIt);
            ++newIt;
        }
    }
    // Once either list runs out, whatever is left in the other was removed or added.
    for (; oldIt != oldList.end(); ++oldIt)
        delegate.removed(*oldIt);
    for (; newIt != newList.end(); ++newIt)
        delegate.added(*newIt);
}

template <class Container, class Key>
class MapDifferentiatorSelfDelegate : public DifferentialDelegate<typename Container::value_type> {
public:
    using Element = typename Container::value_type;

    MapDifferentiatorSelfDelegate(std::function<Container()> producer_,
                                  std::function<Key(const Element&)> keyOf_)
        : producer(std::move(producer_)), keyOf(std::move(keyOf_)) {}

    void update() {
        std::vector<Element> current = vectorize(producer());
        std::sort(current.begin(), current.end(),
                  [this](const Element& a, const Element& b) { return keyOf(a) < keyOf(b); });
        // The first update compares against an empty snapshot, so every element is reported as
        // added.
        evaluateDifferential<Element>(*this, keyOf, current, snapshot);
        snapshot = std::move(current);
    }

protected:
    ~MapDifferentiatorSelfDelegate() = default;

    std::vector<Element> snapshot;
    std::function<Container()> producer;
    std::function<Key(const Element&)> keyOf;
};
