#include "analysis/shared_generator.hpp"

#include "runs/wheel_sift.hpp"
#include "frame/error_scope.hpp"
#include "frame/objects.hpp"
#include "runs/twister_block.hpp"

namespace zorvik {
namespace {

// `state` as getstate() gives it, into `mt`; false when it has another shape.
bool read_state(PyObject* state, Mt19937& mt) {
    if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != Mt19937::kWords + 1) return false;
    for (int i = 0; i < Mt19937::kWords; ++i) {
        const unsigned long word = PyLong_AsUnsignedLong(PyTuple_GET_ITEM(state, i));
        if (word == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw PyError{};
        mt.words[i] = static_cast<std::uint32_t>(word);
    }
    const long index = PyLong_AsLong(PyTuple_GET_ITEM(state, Mt19937::kWords));
    if (index == -1 && PyErr_Occurred()) throw PyError{};
    if (index < 0 || index > Mt19937::kWords) return false;
    mt.index = static_cast<int>(index);
    return true;
}

// getrandbits(k) on the live generator, through the C function itself when
// it takes its one argument directly.
Ref live_bits(PyObject* generator, const GeneratorMethods& m, PyObject* k) {
    return m.getrandbits_direct != nullptr ? check(m.getrandbits_direct(generator, k))
                                           : call(m.getrandbits, generator, k);
}

long six_live_bits(PyObject* generator, const GeneratorMethods& m) {
    Ref bits = live_bits(generator, m, m.six);
    PyObject* answer = bits.get();
    if (PyLong_CheckExact(answer) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(answer)))
        return static_cast<long>(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(answer)));
    const long value = PyLong_AsLong(answer);
    if (value == -1 && PyErr_Occurred()) throw PyError{};
    return value;
}

int live_wheel_number(PyObject* generator, const GeneratorMethods& methods) {
    return first_wheel_number([&] { return six_live_bits(generator, methods); });
}

}  // namespace

void HeldTwister::start(int blocks) noexcept {
    start_index_ = mt_.index;
    blocks_ = 0;
    window_blocks_ = blocks;
    fill(mt_.index);
    // A block used up to its end is regenerated here rather than at the first
    // draw; the state reported once that draw is made is the same.
    if (count_ == 0) refill();
}

void HeldTwister::fill(int from) noexcept {
    first_block_ = mt_;
    first_blocks_ = blocks_;
    first_ = from;
    count_ = 0;
    for (int block = 0; block < window_blocks_; ++block) {
        if (block > 0) {
            regenerate_block(mt_);
            ++blocks_;
        }
        const int first = block == 0 ? from : 0;
        count_ += sift_wheel_numbers(mt_.words + first, Mt19937::kWords - first, draws_, numbers_ + count_);
        block_end_[block] = count_;
    }
}

const Mt19937& HeldTwister::state(const unsigned char* reached) noexcept {
    // The block of the last number drawn (the first when none was), made
    // again from the window's first; then just past that number's word,
    // found again by counting.
    const int taken = static_cast<int>(reached - numbers_);
    int block = 0;
    while (block_end_[block] < taken) ++block;
    handed_ = first_block_;
    for (int b = 0; b < block; ++b) regenerate_block(handed_);
    handed_blocks_ = first_blocks_ + block;
    int left = block == 0 ? taken : taken - block_end_[block - 1];
    int index = block == 0 ? first_ : 0;
    while (left > 0) left -= on_the_wheel(six_top_bits(handed_.words[index++]));
    handed_.index = index;
    return handed_;
}

long long HeldTwister::outputs_since_start() const noexcept {
    if (handed_blocks_ > 0 && handed_.index == 0) return -1;
    return handed_blocks_ * Mt19937::kWords + handed_.index - start_index_;
}

void HeldTwister::refill() noexcept {
    do {
        regenerate_block(mt_);
        ++blocks_;
        fill(0);
    } while (count_ == 0);
}

int live_wheel_number(PyObject* generator) { return live_wheel_number(generator, generator_methods()); }

WheelDraws::WheelDraws(Ref generator, long long hold_after, const NativeGround& ground, int window_blocks)
    : generator_(std::move(generator)),
      ground_(ground),
      methods_(generator_methods()),
      live_draws_left_(hold_after),
      window_blocks_(window_blocks),
      next_window_blocks_(window_blocks) {}

void WheelDraws::expect(long long numbers) noexcept {
    // A block holds 624 * 37 / 64 (some 360) wheel numbers on average; one
    // block more covers the spread and the rest of the block under way.
    const long long blocks = numbers / 360 + 2;
    next_window_blocks_ = blocks < window_blocks_ ? static_cast<int>(blocks) : window_blocks_;
    if (twister_) twister_->set_window_blocks(next_window_blocks_);
}

WheelDraws::~WheelDraws() {
    if (!held_) return;
    // Leaving by an exception: still hand the generator its state.
    const ErrorSetAside pending;
    try {
        release();
    } catch (const PyError&) {
    }
}

NumberSpan WheelDraws::more(const unsigned char* reached) {
    reached_ = reached;
    if (held_) {
        if (CheckPoints::due(twister_->end() - twister_->begin())) {
            check_point();  // holds afresh, numbers ready
        } else {
            twister_->refill();
        }
        return {twister_->begin(), twister_->end()};
    }
    if (CheckPoints::due(kLiveDrawUnits)) check_point();
    if (--live_draws_left_ < 0) {
        hold();
        return {twister_->begin(), twister_->end()};
    }
    live_number_ = static_cast<unsigned char>(live_wheel_number(generator_.get(), methods_));
    return {&live_number_, &live_number_ + 1};
}

void WheelDraws::hold() {
    Ref state = call(methods_.getstate, generator_);
    if (!twister_) twister_ = std::make_unique<HeldTwister>();
    if (!read_state(state.get(), twister_->state_to_start())) {
        PyErr_SetString(PyExc_SystemError, "unexpected state of the random generator");
        throw PyError{};
    }
    twister_->start(next_window_blocks_);
    reached_ = twister_->begin();
    held_ = true;
}

void WheelDraws::release() {
    if (!held_) return;
    held_ = false;
    const Mt19937& mt = twister_->state(reached_);
    // Nothing has touched the generator since it was read at hold(): outputs
    // drawn there bring it to the held state.
    const long long outputs = twister_->outputs_since_start();
    if (outputs >= 0 && outputs <= kMostOutputsToAdvance) {
        if (outputs > 0) advance(outputs);
        return;
    }
    Ref state = check(PyTuple_New(Mt19937::kWords + 1));
    for (int i = 0; i < Mt19937::kWords; ++i)
        PyTuple_SET_ITEM(state.get(), i, check(PyLong_FromUnsignedLong(mt.words[i])).release());
    PyTuple_SET_ITEM(state.get(), Mt19937::kWords, py_int(mt.index).release());
    call(methods_.setstate, generator_, state);
}

void WheelDraws::advance(long long outputs) {
    const Ref k = py_int(32 * outputs);
    live_bits(generator_.get(), methods_, k.get());
}

void WheelDraws::check_point() {
    const bool was_held = held_;
    release();
    CheckPoints::pass();
    // Anything may have changed: the namespace, the classes, the generator's
    // state. Go on natively only with the very generator held so far.
    Ref now = ground_.generator(ground_.module);
    if (ground_.more_runs != nullptr && more_runs_) more_runs_ = ground_.more_runs(ground_.module);
    if (now.get() != generator_.get()) {
        more_runs_ = false;
        generator_ = Ref();  // may run finalizers; the run trusts nothing from here on
        throw DrawsHandedOver{};
    }
    if (was_held) hold();
}

}  // namespace zorvik
