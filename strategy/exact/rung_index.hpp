// The index of the states of the block being built (state_graph.hpp), by
// rung (loss count and bet type) and balance.
//
// Every move adds to the balance a difference of whole stakes and pays, so
// that the balances of a block lie on a grid: its first state's balance plus
// multiples of a step (the greatest common divisor of the differences met so
// far). Within a rung the states fill a stretch of that grid, so that each
// rung keeps a window of cells over it, each the index of its state (or
// nought): finding a state is a subtraction and a division, reading four
// bytes next to those of its neighbours by balance, and the rungs read in
// order give the states in the order of the block's rows.
#pragma once

#include "exact/chain_moves.hpp"
#include "exact/memory.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <numeric>
#include <vector>

namespace zorvik::exact {

class RungIndex {
public:
    explicit RungIndex(const std::vector<Local>& states) : states_(states) {}

    struct Probe {
        std::size_t rung;
        long long cell;  // on the grid, from the first state's balance
        int index;       // -1 when the state is not there yet
    };

    static std::size_t rung_of(const Local& s) { return static_cast<std::size_t>(s.lost * kBetTypes + s.type); }
    static long long lost_of(std::size_t rung) { return static_cast<long long>(rung / kBetTypes); }
    static int type_of(std::size_t rung) { return static_cast<int>(rung % kBetTypes); }

    // Starts the index of a block whose first state has balance `origin`.
    void start(long long origin) {
        clear();
        origin_ = origin;
        step_ = 0;
    }

    // Where `s` is, or would go. A balance off the grid so far makes the step
    // finer, every state moving to its place on the new grid.
    Probe find(const Local& s) {
        const long long offset = s.balance - origin_;
        if (offset != 0 && (step_ == 0 || offset % step_ != 0)) regrid(std::gcd(step_, std::llabs(offset)));
        const std::size_t rung = rung_of(s);
        const long long cell = step_ == 0 ? 0 : offset / step_;
        int index = -1;
        if (rung < windows_.size()) {
            const Window& w = windows_[rung];
            const long long at = cell - w.low;
            if (at >= 0 && at < static_cast<long long>(w.cells.size())) index = w.cells[static_cast<std::size_t>(at)] - 1;
        }
        return {rung, cell, index};
    }

    void put(const Probe& at, int index) {
        if (at.rung >= windows_.size()) windows_.resize(at.rung + 1);
        Window& w = windows_[at.rung];
        w.reach(at.cell);
        w.cells[static_cast<std::size_t>(at.cell - w.low)] = index + 1;
        ++w.states;
    }

    // The states of rung `rung`.
    std::size_t states_in(std::size_t rung) const { return rung < windows_.size() ? windows_[rung].states : 0; }

    // Calls `f` with each state's rung and index, rung by rung, by balance
    // within each.
    template <class F>
    void each_in_order(F f) const {
        for (std::size_t rung = 0; rung < windows_.size(); ++rung)
            for (int cell : windows_[rung].cells)
                if (cell != 0) f(rung, cell - 1);
    }

    // Empties the index, keeping what its windows grew to.
    void clear() {
        for (Window& w : windows_) {
            w.cells.clear();
            w.states = 0;
        }
    }
    // Empties it and gives back what it grew to.
    void shrink() { std::vector<Window>().swap(windows_); }

    std::size_t bytes() const {
        std::size_t total = bytes_of(windows_);
        for (const Window& w : windows_) total += bytes_of(w.cells);
        return total;
    }

private:
    struct Window {
        long long low = 0;       // the grid cell of cells[0]
        std::vector<int> cells;  // a state's index + 1, or 0
        std::size_t states = 0;

        // Grows the window to hold `cell`, by at least as much as it holds.
        void reach(long long cell) {
            constexpr long long kFirstCells = 64;
            const auto size = static_cast<long long>(cells.size());
            if (size == 0) {
                low = cell - kFirstCells / 2;
                cells.assign(static_cast<std::size_t>(kFirstCells), 0);
            } else if (cell < low) {
                const long long more = std::max(low - cell, size);
                cells.insert(cells.begin(), static_cast<std::size_t>(more), 0);
                low -= more;
            } else if (cell >= low + size) {
                cells.resize(static_cast<std::size_t>(size + std::max(cell - (low + size) + 1, size)), 0);
            }
        }
    };

    void regrid(long long step) {
        std::vector<int> indices;
        each_in_order([&](std::size_t, int i) { indices.push_back(i); });
        clear();
        step_ = step;
        for (int i : indices) put(find(states_[static_cast<std::size_t>(i)]), i);
    }

    const std::vector<Local>& states_;
    std::vector<Window> windows_;
    long long origin_ = 0;
    long long step_ = 0;  // 0 while every balance is the first's
};

}  // namespace zorvik::exact
