/*
 * Keys are appended unsorted, then Seal sorts their index and drops repeats, so that Contains can
 * search the sealed front by halves. A dropped repeat's text stays in the block.
 */
#include "listed_keys.h"

#include <algorithm>
#include <numeric>

namespace rq7 {

void ListedKeys::Add(std::string_view key) {
    // The offset is taken before the append, while the text's end is still where this key begins.
    keys_.push_back({text_.size(), key.size()});
    text_ += key;
}

std::vector<std::size_t> ListedKeys::Seal() {
    // The keys sealed before come first in the order, so a new key that repeats one of them
    // is the one found repeating.
    std::vector<std::size_t> order(keys_.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
        return View(keys_[a]) < View(keys_[b]);
    });
    std::vector<std::size_t> repeats;
    std::vector<Key> kept;
    kept.reserve(keys_.size());
    for (const std::size_t at : order) {
        if (!kept.empty() && View(kept.back()) == View(keys_[at])) {
            // With a and c sealed, adding b and a gives the second a index 3, reported as place 3
            // - 2 = 1.
            if (at >= sorted_) {
                repeats.push_back(at - sorted_);
            }
            continue;
        }
        kept.push_back(keys_[at]);
    }
    keys_ = std::move(kept);
    sorted_ = keys_.size();
    std::sort(repeats.begin(), repeats.end());
    return repeats;
}

bool ListedKeys::Contains(std::string_view key) const {
    const auto end = keys_.begin() + static_cast<std::ptrdiff_t>(sorted_);
    const auto found = std::lower_bound(keys_.begin(), end, key,
                                        [this](Key k, std::string_view v) { return View(k) < v; });
    return found != end && View(*found) == key;
}

} // namespace rq7
