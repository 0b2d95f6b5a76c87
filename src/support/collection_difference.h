#pragma once
// The ordered difference between two lists: the removals (offsets in the old
// list) and insertions (offsets in the new list) that turn the old list into
// the new one, keeping the longest common subsequence in place.
#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace pm {

template <class T>
struct CollectionDifference_v13 {
    struct Change {
        enum class Kind { insert, remove };
        Kind kind;
        std::size_t offset;
        T element;
        // The offset of the opposite change of a moved element; moves are not
        // inferred, so always none.
        std::optional<std::size_t> associatedWith;
    };

    std::vector<Change> insertions;  // lowest offset first
    std::vector<Change> removals;    // lowest offset first

    bool isEmpty() const { return insertions.empty() && removals.empty(); }
    // Removals from the highest offset down, then insertions from the lowest up.
    std::vector<Change> changes() const {
        std::vector<Change> out(removals.rbegin(), removals.rend());
        out.insert(out.end(), insertions.begin(), insertions.end());
        return out;
    }
    // The old list with the changes applied.
    std::vector<T> applied(std::vector<T> old) const {
        for (const auto& c : changes()) {
            if (c.kind == Change::Kind::remove) {
                old.erase(old.begin() + static_cast<std::ptrdiff_t>(c.offset));
            } else {
                old.insert(old.begin() + static_cast<std::ptrdiff_t>(c.offset), c.element);
            }
        }
        return old;
    }
};

// Called on the new list with the old one: the difference that turns `oldList`
// into `newList`, comparing elements with `equal`. Never fails.
template <class T, class Equal = std::equal_to<>>
CollectionDifference_v13<T> difference_v13(const std::vector<T>& newList, const std::vector<T>& oldList,
                                           Equal equal = {}) {
    using Change = typename CollectionDifference_v13<T>::Change;
    const std::size_t n = oldList.size(), m = newList.size();
    // lcs[i][j]: the longest common subsequence of oldList[i..] and newList[j..].
    std::vector<std::vector<std::size_t>> lcs(n + 1, std::vector<std::size_t>(m + 1, 0));
    for (std::size_t i = n; i-- > 0;) {
        for (std::size_t j = m; j-- > 0;) {
            lcs[i][j] = equal(oldList[i], newList[j]) ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
        }
    }
    CollectionDifference_v13<T> diff;
    std::size_t i = 0, j = 0;
    while (i < n || j < m) {
        if (i < n && j < m && equal(oldList[i], newList[j])) {
            ++i;
            ++j;
        } else if (j < m && (i == n || lcs[i][j + 1] >= lcs[i + 1][j])) {
            diff.insertions.push_back(Change{Change::Kind::insert, j, newList[j], std::nullopt});
            ++j;
        } else {
            diff.removals.push_back(Change{Change::Kind::remove, i, oldList[i], std::nullopt});
            ++i;
        }
    }
    return diff;
}

}  // namespace pm
