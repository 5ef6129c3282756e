#pragma once
// MapNodeReserve: keeps the nodes of entries erased from a std::map and reuses them for the
// next insertions, so that a map whose size stays small stops allocating once it has seen
// its largest size. At most
// `capacity` nodes are kept; beyond that an erased node is freed as usual.
//
// A kept node holds a default-constructed value: nothing an erased entry held (buffers,
// captured objects) outlives the erase.
//
// Threads: none of its own; guard it with the lock that guards its map.

#include <cstddef>
#include <utility>
#include <vector>

namespace veltrin {

template <class Map>
class MapNodeReserve {
public:
    explicit MapNodeReserve(size_t capacity) : m_capacity(capacity) { m_spare.reserve(capacity); }

    /// Like map.emplace(key, value): an entry already under `key` is left as it is.
    template <class Key, class Value>
    typename Map::iterator emplace(Map& map, Key&& key, Value&& value) {
        if (m_spare.empty()) return map.emplace(std::forward<Key>(key), std::forward<Value>(value)).first;
        typename Map::node_type node = std::move(m_spare.back());
        m_spare.pop_back();
        node.key() = std::forward<Key>(key);
        node.mapped() = std::forward<Value>(value);
        auto inserted = map.insert(std::move(node));
        if (!inserted.inserted) keep(std::move(inserted.node));
        return inserted.position;
    }

    void erase(Map& map, typename Map::iterator at) {
        if (m_spare.size() >= m_capacity) {
            map.erase(at);
            return;
        }
        keep(map.extract(at));
    }

    /// Erases the entry under `key`, if any.
    template <class Key>
    void erase(Map& map, const Key& key) {
        if (const auto found = map.find(key); found != map.end()) erase(map, found);
    }

    size_t spareCount() const { return m_spare.size(); }

private:
    void keep(typename Map::node_type node) {
        node.mapped() = typename Map::mapped_type{};
        if (m_spare.size() < m_capacity) m_spare.push_back(std::move(node));
    }

    size_t m_capacity;
    std::vector<typename Map::node_type> m_spare;
};

}  // namespace veltrin
