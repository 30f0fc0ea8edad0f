// A probe of the index of a block's states by rung and balance
// (exact/rung_index.hpp), for tests/test_rung_index.py.
//
// Reads the first state's balance, then states as "balance lost type" lines
// on stdin; prints for each the index it has (a state not there yet is added
// and gets the next). At the end prints "order", then each state's rung and
// index as the index gives them in order.
#include "exact/rung_index.hpp"

#include <cstdio>
#include <vector>

using zorvik::exact::Local;
using zorvik::exact::RungIndex;

int main() {
    long long origin = 0;
    if (std::scanf("%lld", &origin) != 1) return 1;
    std::vector<Local> states;
    RungIndex index(states);
    index.start(origin);
    Local s{};
    while (std::scanf("%lld %lld %d", &s.balance, &s.lost, &s.type) == 3) {
        const RungIndex::Probe probe = index.find(s);
        int at = probe.index;
        if (at < 0) {
            at = static_cast<int>(states.size());
            states.push_back(s);
            index.put(probe, at);
        }
        std::printf("%d\n", at);
    }
    std::printf("order\n");
    index.each_in_order([](std::size_t rung, int i) { std::printf("%zu %d\n", rung, i); });
}
