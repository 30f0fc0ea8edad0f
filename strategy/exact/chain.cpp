// The exact chain's solve: the blocks in the order of their last balance,
// each built (state_graph.hpp), solved (solver.hpp) and, with the
// distribution of the bets, pushed spin by spin (bets_distribution.hpp).
#include "exact/chain.hpp"

#include "exact/chain_moves.hpp"
#include "exact/pipeline.hpp"
#include "exact/solver.hpp"
#include "exact/bets_distribution.hpp"
#include "exact/state_graph.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>

namespace zorvik {

using namespace exact;

namespace {

// Counts a block's states, and its ending states not reached before (giving
// them their ids), against the budgets: what a block holds at once is its
// own states and all the ending states so far.
void count(const Block& block, Endings& endings, std::vector<int>& ids, long long& states,
           const ChainSettings& settings) {
    using Found = StateBudgetExceeded::Found;
    const int before = endings.size();
    ids.clear();
    for (const auto& [balance, how] : block.endings) ids.push_back(endings.id(balance, how));
    if (endings.size() >= Move::kEndingsMax) throw std::length_error("too many ending states");
    states += static_cast<long long>(block.reached) + (endings.size() - before);
    if (states > settings.max_states) throw StateBudgetExceeded{settings.max_states + 1, settings.max_states, Found::counting};
    const double held = static_cast<double>(block.reached) * kBytesPerBlockState +
                        static_cast<double>(endings.size()) * kBytesPerEnding;
    if (block.unfinished || held > settings.memory_budget)
        throw StateBudgetExceeded{states, settings.max_states, Found::memory};
}

}  // namespace

ChainOutcome solve_chain(const ChainSettings& settings, const Poll& report) {
    if (const char* why = unfollowable(settings.moves)) throw std::invalid_argument(why);
    ChainOutcome out;
    const bool with_bets = settings.bets_tolerance > 0;
    const std::size_t workers = BlockPipeline::workers_for(settings.threads);
    MemoryLedger ledger(settings.memory_budget);
    BetsDistribution bets(settings.bets_tolerance, settings.bets_work_limit,
                          with_bets ? BetsDistribution::workers_for(settings.threads) : 0, ledger);
    long long states = 0;  // of the blocks taken so far, their endings among them
    const BlockPipeline* pipeline = nullptr;  // while the blocks are worked on
    // With the bets, a block is done once its push has ended (on a worker, maybe well after its solve);
    // without, once it is built, and a large block counts its states as the caller builds it.
    const Work poll = [&](long units) {
        report(units, with_bets ? bets.states_done() : states + (pipeline ? pipeline->building() : 0));
    };
    Levels levels(settings);
    Endings endings;
    BlockBuilder builder(settings, levels);
    std::vector<double> ended;
    auto book = [&](int id, double p) {
        if (static_cast<std::size_t>(id) >= ended.size()) ended.resize(id + 1, 0.0);
        ended[id] += p;
    };

    const long long start = levels.cents().initial_cents();
    if (const long long least = chain_states_at_least(settings, settings.max_states); least > settings.max_states)
        throw StateBudgetExceeded{least, settings.max_states, StateBudgetExceeded::Found::before_building};
    if (const auto how = builder.ending_of(start, 0, static_cast<int>(BetType::even_bet))) {
        states = 1;
        book(endings.id(start, *how), 1.0);
        bets.ended_at_once();
    } else {
        BlockPipeline blocks(settings, workers, ledger);
        pipeline = &blocks;
        Holding ending_states(&ledger);
        std::vector<int> ending_ids;  // of the block's endings
        // Blocks in the order of their last balance, each with the mass that
        // has reached its first state.
        std::map<long long, double> arriving{{start, 1.0}};
        while (!arriving.empty()) {
            const auto [last_balance, inflow] = *arriving.begin();
            arriving.erase(arriving.begin());
            std::unique_ptr<ReadyBlock> ready = blocks.take(last_balance, poll);
            const Block& block = ready->block;
            count(block, endings, ending_ids, states, settings);
            ending_states.set(static_cast<std::size_t>(endings.size() * kBytesPerEnding), true);
            out.largest_block = std::max(out.largest_block, static_cast<long long>(block.rows.size()));
            BlockSolver::Outcome o = ready->solver->solve(inflow, poll);
            for (std::size_t e = 0; e < block.exits.size(); ++e) arriving[block.exits[e]] += o.exits[e];
            for (const auto& [id, p] : o.ended) book(ending_ids[id], p);
            out.expected_bets += o.bets;
            out.wagered_cents += o.wagered_cents;
            out.unsettled += o.unsettled;
            out.rows_passed += static_cast<double>(o.passes) * static_cast<double>(block.rows.size());
            if (with_bets) bets.play(block, states, poll);
            blocks.give_back(std::move(ready));
            poll(1);
        }
        if (with_bets) bets.finish(poll);
        pipeline = nullptr;
    }
    if (with_bets) {
        out.bets = bets.take();
        out.still_playing = bets.dropped();
    }
    out.states = states;
    out.held_peak = ledger.peak();
    // What the solve settled is the whole mass but for rounding and the
    // unsettled share (bounded above): each probability is its share of the
    // settled mass, so that none exceeds 1 and the endings add up to 1.
    double settled = 0.0;
    for (double p : ended) settled += p;
    for (std::size_t id = 0; id < ended.size(); ++id) {
        if (ended[id] == 0.0) continue;
        const double p = std::min(ended[id] / settled, 1.0);
        out.endings[static_cast<std::size_t>(endings.how(static_cast<int>(id)))] += p;
        out.finals.emplace_back(endings.balance(static_cast<int>(id)), p);
    }
    for (double& p : out.endings) p = std::min(p, 1.0);
    for (double& p : out.bets) p = std::min(p, 1.0);
    std::sort(out.finals.begin(), out.finals.end());
    std::size_t kept_finals = 0;
    for (const auto& final : out.finals) {
        if (kept_finals > 0 && out.finals[kept_finals - 1].first == final.first)
            out.finals[kept_finals - 1].second += final.second;
        else
            out.finals[kept_finals++] = final;
    }
    out.finals.resize(kept_finals);
    for (auto& final : out.finals) final.second = std::min(final.second, 1.0);
    return out;
}

long long chain_states_at_least(const ChainSettings& settings, long long enough) {
    if (const char* why = unfollowable(settings.moves)) throw std::invalid_argument(why);
    Levels levels(settings);
    BlockBuilder builder(settings, levels);
    return states_at_least(builder, levels, levels.cents().initial_cents(), enough);
}

}  // namespace zorvik
