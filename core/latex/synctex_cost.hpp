#pragma once

// What the SyncTeX indexes hold, counted as the memory they take: lists with the room they keep,
// blocks whole, and the maps used while building.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace quillora::synctex {

// What the allocator keeps beside each block it hands out, at most.
inline constexpr std::size_t k_allocation_overhead = 16;

// A list that grows in blocks of 4 KiB: an element never moves once stored, and growing never
// copies, so the list holds at most one block more than its elements need (and the table of
// blocks). Not thread-safe while it grows; safe to share once built.
template <class T> class BlockList {
  public:
    static constexpr std::size_t k_block = std::bit_floor((std::size_t{4} << 10) / sizeof(T));
    static constexpr std::size_t k_block_bytes = k_block * sizeof(T) + k_allocation_overhead;

    class const_iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = const T*;
        using reference = const T&;
        const_iterator() = default;
        const_iterator(const BlockList* list, std::size_t index) : m_list(list), m_index(index) {}
        const T& operator*() const { return (*m_list)[m_index]; }
        const T* operator->() const { return &(*m_list)[m_index]; }
        const_iterator& operator++() {
            ++m_index;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++m_index;
            return before;
        }
        bool operator==(const const_iterator& other) const { return m_index == other.m_index; }

      private:
        const BlockList* m_list = nullptr;
        std::size_t m_index = 0;
    };

    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    // Whether the next element needs a new block.
    bool full() const { return m_size == m_blocks.size() * k_block; }
    const T& operator[](std::size_t index) const {
        return m_blocks[index / k_block][index % k_block];
    }
    T& operator[](std::size_t index) { return m_blocks[index / k_block][index % k_block]; }
    T& back() { return (*this)[m_size - 1]; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, m_size}; }

    void push_back(const T& value) {
        if (full())
            add_block();
        (*this)[m_size++] = value;
    }
    // Adds the next block (the caller has made room in the table of blocks when it counts).
    void add_block() { m_blocks.push_back(std::make_unique_for_overwrite<T[]>(k_block)); }
    // The table of blocks, for making room in it before a block is added.
    std::vector<std::unique_ptr<T[]>>& table() { return m_blocks; }

    // The memory the list holds, in bytes.
    std::size_t held_bytes() const {
        return m_blocks.capacity() * sizeof(std::unique_ptr<T[]>) + m_blocks.size() * k_block_bytes;
    }

  private:
    std::vector<std::unique_ptr<T[]>> m_blocks;
    std::size_t m_size = 0;
};

// The memory a vector or a string holds on the heap, in bytes (a short string held inside the
// object holds none).
template <class T> std::size_t held_bytes(const std::vector<T>& list) {
    return list.capacity() * sizeof(T);
}
inline std::size_t held_bytes(const std::string& text) {
    static const std::size_t inline_capacity = std::string().capacity();
    return text.capacity() > inline_capacity ? text.capacity() + 1 : 0;
}
template <class T> std::size_t held_bytes(const BlockList<T>& list) {
    return list.held_bytes();
}

// What one key of an unordered map costs at most: its node (links, the value and a kept hash)
// with the allocator's overhead.
template <class Map>
inline constexpr std::size_t k_map_node_bytes = 2 * sizeof(void*) +
                                                sizeof(typename Map::value_type) +
                                                sizeof(std::size_t) + k_allocation_overhead;

// What an index built line by line holds so far against its budget, its lists' room and its maps
// included. Every addition is counted before it is made, with the old and the new room together
// while a list moves to a larger one; once one would pass the budget, nothing more is added and
// the index is marked over its budget. Not thread-safe.
class IndexCost {
  public:
    IndexCost(std::size_t budget, bool& over_budget) : m_budget(budget), m_over(over_budget) {}

    // Counts `bytes` more held from now on; false, and the index marked over its budget, once
    // past it.
    bool afford(std::size_t bytes) {
        if (!fits(bytes))
            return false;
        m_cost += bytes;
        return true;
    }

    // Makes room in a vector or a string for `count` more elements (characters), doubling its
    // room as it grows.
    template <class List> bool make_room(List& list, std::size_t count = 1) {
        if (list.capacity() - list.size() >= count)
            return true;
        std::size_t before = held_bytes(list);
        std::size_t wanted = std::max(list.size() + count, 2 * list.capacity());
        // The old room is still held while the elements move to the new one.
        if (!fits(wanted * sizeof(typename List::value_type) + k_allocation_overhead))
            return false;
        list.reserve(wanted);
        m_cost += held_bytes(list) - before;
        return true;
    }

    // Makes room in a block list for one more element.
    template <class T> bool make_room(BlockList<T>& list) {
        if (!list.full())
            return true;
        if (!make_room(list.table()) || !afford(BlockList<T>::k_block_bytes))
            return false;
        list.add_block();
        return true;
    }

    // Makes room in an unordered map for one more key: its node, and more buckets when the map
    // must grow (the old buckets are held beside the new ones while the keys move).
    template <class Map> bool make_room_in_map(Map& map) {
        // Grown here a key before the map would grow by itself (a new map grows on its first
        // key), so that the buckets are always counted.
        if (static_cast<double>(map.size() + 1) >=
            static_cast<double>(map.bucket_count()) * map.max_load_factor()) {
            // A map's first bucket is held inside it.
            std::size_t before = map.bucket_count() > 1 ? map.bucket_count() * sizeof(void*) : 0;
            std::size_t wanted = 2 * (map.size() + 1);
            // The buckets come in prime counts a little above what is asked.
            if (!fits((wanted + wanted / 8 + 16) * sizeof(void*) + k_allocation_overhead))
                return false;
            map.reserve(wanted);
            m_cost += map.bucket_count() * sizeof(void*) - before;
        }
        return afford(k_map_node_bytes<Map>);
    }

    // Counts `bytes` counted before as no longer held (a table freed once its successor holds
    // its contents).
    void release(std::size_t bytes) { m_cost -= std::min(bytes, m_cost); }

    // What has been counted so far.
    std::size_t counted() const { return m_cost; }

  private:
    bool fits(std::size_t bytes) {
        if (m_cost <= m_budget && bytes <= m_budget - m_cost)
            return true;
        m_over = true;
        return false;
    }

    std::size_t m_budget;
    bool& m_over;
    std::size_t m_cost = 0;
};

} // namespace quillora::synctex
