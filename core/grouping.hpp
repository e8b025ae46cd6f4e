// Grouping of a System into Blocks keyed by the smallest id of each Equation.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "core/equation.hpp"

namespace quillon {

// ibps_to_blocks: reads S (consumed: its Equations are moved out); returns the
// Blocks, keys strictly descending, Equations of one key in the order of S,
// empty Equations left out.
template <class C> std::vector<Block<C>> ibps_to_blocks(System<C> S)
{
    // Step 1: (key, position) of each non-empty Equation.
    std::vector<std::pair<Id, std::size_t>> order;
    order.reserve(S.size());
    for (std::size_t i = 0; i < S.size(); ++i)
        if (!S[i].empty())
            order.emplace_back(S[i].front().first, i);

    // Step 2: descending key; stable, so input order holds inside a key.
    std::stable_sort(order.begin(), order.end(),
                     [](const auto &x, const auto &y) { return x.first > y.first; });

    // Step 3: one Block per run of equal keys.
    std::vector<Block<C>> blocks;
    for (std::size_t i = 0; i < order.size();) {
        std::size_t j = i;
        while (j < order.size() && order[j].first == order[i].first)
            ++j;
        System<C> members;
        members.reserve(j - i);
        for (std::size_t m = i; m < j; ++m)
            members.push_back(std::move(S[order[m].second]));
        blocks.emplace_back(order[i].first, std::move(members));
        i = j;
    }
    return blocks;
}

} // namespace quillon
