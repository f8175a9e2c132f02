// What the fuzz targets share: the input taken apart from the front, and
// the check that ends a run with a report, so that libFuzzer keeps the input
// that broke a property.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace fuzz {

// The fuzz input, read from the front. Past its end every number is 0 and
// every string is empty, so that any input, even an empty one, is a whole
// case. fuzz/seeds.py writes inputs in each target's layout, and the inputs in
// fuzz/regressions/TARGET are in it: a change to a layout rewrites them.
class input {
public:
    input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }

    // Little-endian, as the seeds write them.
    std::uint16_t u16() { return std::uint16_t(byte() | byte() << 8); }
    std::uint32_t u32() { return std::uint32_t(u16()) | std::uint32_t(u16()) << 16; }
    std::uint64_t u64() { return std::uint64_t(u32()) | std::uint64_t(u32()) << 32; }

    // The next `count` bytes, or all that are left when fewer are.
    std::string bytes(std::size_t count) {
        std::size_t n = count < size_ - at_ ? count : size_ - at_;
        std::string taken(reinterpret_cast<const char*>(data_ + at_), n);
        at_ += n;
        return taken;
    }

    // A string given as its 16-bit length, then its bytes.
    std::string text() { return bytes(u16()); }

    // Everything not read yet.
    std::string rest() { return bytes(size_ - at_); }

    bool empty() const { return at_ == size_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// Reports a broken property on stderr, with what `context` tells of the
// run when a target set it, and aborts the run.
[[noreturn]] void broken(const char* file, int line, const std::string& what);
extern std::string (*context)();

// The in-memory platform's record of the run, for a report: the calls in
// order, the faults that fired, the misuse it caught.
std::string platform_calls();

// Printable text for bytes in a report: C-style escapes for the others.
std::string show(const std::string& bytes);

// Runs one step of the code under test: returns its result, or nothing when
// it refused with a `Refusal`, its way of saying no. Any other exception is
// a broken property.
template <typename Refusal, typename Step>
auto attempt(const char* what, Step step) -> std::optional<decltype(step())> {
    try {
        return step();
    } catch (const Refusal&) {
        return std::nullopt;
    } catch (const std::exception& e) {
        broken(__FILE__, __LINE__, std::string(what) + " threw something other than its refusal: " + e.what());
    }
}

}  // namespace fuzz

// Checks a property of the code under test; `what` says which, for the report.
#define FUZZ_CHECK(condition, what)                                   \
    do {                                                              \
        if (!(condition)) ::fuzz::broken(__FILE__, __LINE__, (what)); \
    } while (false)
