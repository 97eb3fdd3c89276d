// The card files that a list names, by their CardNameKey, from which its unlisted files are
// told. Held as one block of text with a sorted index into it: as a set of strings, a long
// list's keys cost a node and an allocation each.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace rq7 {

class ListedKeys {
public:
    // A key as listed; Contains sees it only after the next Seal.
    void Add(std::string_view key);
    // Sorts the keys added so far. Returns, rising, the places (0 for the first key added
    // since the last Seal) of those that repeat a key added before them: each key is kept
    // once, as it was first added.
    std::vector<std::size_t> Seal();
    bool Contains(std::string_view key) const;
    std::size_t Size() const { return sorted_; }

private:
    struct Key {
        std::size_t offset;
        std::size_t size;
    };
    std::string_view View(Key key) const {
        return std::string_view(text_).substr(key.offset, key.size);
    }

    std::string text_;      // every key, one after the other
    std::vector<Key> keys_; // the first sorted_ in order and each once, then those added since
    std::size_t sorted_ = 0;
};

} // namespace rq7
