// Wheel numbers drawn from the interpreter's shared generator, exactly as
// `random.randint(0, 36)` draws them.
//
// On the standard generator randint(0, 36) is `_randbelow(37)`: getrandbits(6)
// until the value is below 37, and getrandbits(6) is the top six bits of the
// next 32-bit Mersenne Twister output. So native code may take those draws
// itself, either one `getrandbits` call at a time (nothing to set up, a call
// into the interpreter a draw) or by holding the generator's whole state for a
// while (one getstate/setstate round trip, the price of hundreds of calls, then
// native draws). Either way the generator ends where Python would have left it.
#pragma once

#include "analysis/draw_path.hpp"
#include "frame/checkpoint.hpp"
#include "frame/ref.hpp"
#include "rules/twister.hpp"
#include "runs/native_croupier.hpp"

#include <memory>

namespace zorvik {

// randint(0, 36) draws from a held Twister state, a window of up to
// kMostBlocks blocks at a time. The accepted numbers of a window are worked
// out at once, without a branch per rejection; the state still advances draw
// by draw, since the state handed back is the one just past the word of the
// last number drawn.
//
// Some 20 KB: kept on the heap, so that a call re-entered at a check point
// costs its native stack little.
class HeldTwister {
public:
    static constexpr int kMostBlocks = 24;

    // The state to start from, to be filled in exactly as getstate() gives it.
    Mt19937& state_to_start() noexcept { return mt_; }
    // Starts from that state with windows of `blocks` blocks; at least one
    // number is then ready.
    void start(int blocks) noexcept;
    // The next window's numbers.
    void refill() noexcept;
    // Windows from the next one on hold `blocks` blocks.
    void set_window_blocks(int blocks) noexcept { window_blocks_ = blocks; }

    const unsigned char* begin() const noexcept { return numbers_; }
    const unsigned char* end() const noexcept { return numbers_ + count_; }

    // The state Python would hold once the numbers before `reached` (within
    // [begin(), end()]) have been drawn.
    const Mt19937& state(const unsigned char* reached) noexcept;
    // How many 32-bit outputs the generator gives from the state started from
    // to the one `state()` returned last, when giving them leaves it with
    // exactly that state; -1 when it does not (the outputs end a block, which
    // Python regenerates only at the next output, but `state()` already holds
    // the next block).
    long long outputs_since_start() const noexcept;

private:
    // The window from the block `mt_` holds, its words from `from` on.
    void fill(int from) noexcept;

    Mt19937 mt_;                            // the last block of the window
    Mt19937 first_block_;                   // the first block of the window
    Mt19937 handed_;                        // what state() returned last
    int start_index_ = 0;                   // `index` of the state started from
    long long blocks_ = 0;                  // blocks regenerated since, to mt_
    long long first_blocks_ = 0;            // ... to first_block_
    long long handed_blocks_ = 0;           // ... to handed_
    int window_blocks_ = 1;
    int first_ = 0;                         // the word of the first block sifting began at
    int count_ = 0;                         // accepted numbers in the window
    int block_end_[kMostBlocks] = {};       // accepted numbers up to the end of each block
    unsigned char numbers_[kMostBlocks * Mt19937::kWords];
    unsigned char draws_[Mt19937::kWords];  // the six-bit draws being sifted
};

// Wheel numbers ready to be drawn, [next, end).
struct NumberSpan {
    const unsigned char* next;
    const unsigned char* end;
};

// What native draws rely on, looked at again after every check point.
struct NativeGround {
    PyObject* module;
    // The generator runs may draw from natively now, or none.
    Ref (*generator)(PyObject* module);
    // Whether a batch may start another run natively; null for a single run.
    bool (*more_runs)(PyObject* module);
};

// Wheel numbers for native runs. Draws start as single `getrandbits(6)` calls
// on the live generator; once `hold_after` of them have been made (0: from the
// first draw) the state is held natively until `release()`. At check points
// (see frame/checkpoint.hpp) the state is written back first and read again
// after, and what the draws rely on is looked at again.
class WheelDraws {
public:
    // Held numbers come `window_blocks` Twister blocks at a time (at most
    // HeldTwister::kMostBlocks).
    WheelDraws(Ref generator, long long hold_after, const NativeGround& ground, int window_blocks = 1);
    ~WheelDraws();
    WheelDraws(const WheelDraws&) = delete;
    WheelDraws& operator=(const WheelDraws&) = delete;

    // More numbers, never none, once the last span was used up to `reached`.
    // Throws DrawsHandedOver (runs/native_croupier.hpp) when a check point
    // found that the run must go on through Python.
    NumberSpan more(const unsigned char* reached);
    // How far the last span has been used.
    void note_reached(const unsigned char* reached) noexcept { reached_ = reached; }
    // Writes a held state back to the generator: the numbers up to the last
    // noted position drawn, no more.
    void release();
    // About how many more numbers the draws will take: the windows held
    // from the next one on hold no more blocks than that needs.
    void expect(long long numbers) noexcept;
    // False once a batch must stop after the run under way.
    bool more_runs() const noexcept { return more_runs_; }
    PyObject* module() const noexcept { return ground_.module; }

private:
    // Draws counted as work units: a held draw is one, a live one costs about
    // eight times as much.
    static constexpr long kLiveDrawUnits = 8;
    // Up to this many outputs, about where the two cost the same, the generator
    // is moved on to a held state by one getrandbits(32 * n) call (one int
    // object, its cost growing with n) rather than set from a tuple of 625 new
    // ints (a cost of its own, whatever the distance).
    static constexpr long long kMostOutputsToAdvance = 3072;

    void hold();
    void advance(long long outputs);
    void check_point();

    Ref generator_;
    const NativeGround& ground_;
    const GeneratorMethods methods_;
    long long live_draws_left_;          // before the state is held
    int window_blocks_;  // the most
    int next_window_blocks_;
    bool held_ = false;
    bool more_runs_ = true;
    const unsigned char* reached_ = nullptr;
    unsigned char live_number_ = 0;
    std::unique_ptr<HeldTwister> twister_;  // made at the first hold
};

// The draw cursor of a batch of runs. Kept by value in the function that plays
// them, so that once everything is inlined it lives in registers.
class NumberStream {
public:
    explicit NumberStream(WheelDraws& source) noexcept : source_(&source) {}
    PyObject* module() const noexcept { return source_->module(); }
    ~NumberStream() { source_->note_reached(next_); }
    NumberStream(const NumberStream&) = delete;
    NumberStream& operator=(const NumberStream&) = delete;

    int next() {
        if (next_ == end_) {
            const NumberSpan span = source_->more(next_);
            next_ = span.next;
            end_ = span.end;
            fetched_ += end_ - next_;
        }
        return *next_++;
    }
    // The numbers at hand, without drawing more; `take_to` notes how many
    // of them were drawn.
    NumberSpan ready() const noexcept { return {next_, end_}; }
    void take_to(const unsigned char* next) noexcept { next_ = next; }
    // Numbers drawn so far.
    long long drawn() const noexcept { return fetched_ - (end_ - next_); }

private:
    WheelDraws* source_;
    const unsigned char* next_ = nullptr;
    const unsigned char* end_ = nullptr;
    long long fetched_ = 0;
};

// getrandbits(6) on the live generator, then the rejection: one wheel number.
// For runs where Python code may touch the generator between draws.
int live_wheel_number(PyObject* generator);

}  // namespace zorvik
