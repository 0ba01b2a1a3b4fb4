// Text writing for the payload builders: integer and fixed-point digits written in place, the
// layouts' measure and writer, exact str copies, an ASCII str grown in place, the sums of
// decimal lengths that size an inventory, and the XID line's timestamp. Everything here writes
// or sizes characters; what goes where is the builders' own (synthetic.cpp).
#pragma once

#include "handles.h"
#include "process_state.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <type_traits>

namespace synthetic {
// Included by synthetic.cpp alone, and of internal linkage as this code was inside that file,
// so that the compiler's inlining choices (a function called once, such as format_fixed0) stay
// those it made before the code moved here; no benchmark here has told the two apart.
namespace {

// The empty str (the interpreter's shared one).
PyObject* empty_text() {
    return Py_NewRef(process.interned.empty);
}

PyObject* too_long() {
    PyErr_SetString(PyExc_OverflowError, "join() result is too long for a Python string");
    return nullptr;
}

// What debug and sanitizer builds check and the release build takes on trust: chiefly that a
// writer ends exactly where the sizing of its text said (a mismatch is a write past the text's
// end, or characters left unwritten). A failed check stops the process and names the check.
// test_inventory.py::test_writer_checks_are_built_into_sanitized_builds_only_there holds that
// the sanitized build has them and the release build does not.
#if !defined(NDEBUG) || defined(SYNTHETIC_SANITIZE)
#define SYNTHETIC_CHECK(condition)                                                     \
    do {                                                                               \
        if (!(condition)) Py_FatalError("synthetic writer check failed: " #condition); \
    } while (0)
#else
#define SYNTHETIC_CHECK(condition) static_cast<void>(sizeof(condition))
#endif

// An integer's decimal text: a minus sign when `negative`, then the digits of `magnitude`.
struct IntegerText {
    bool negative;
    unsigned long long magnitude;

    static IntegerText of(long long value) {
        return {value < 0, value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                     : static_cast<unsigned long long>(value)};
    }
    Py_ssize_t length() const {
        Py_ssize_t digits = 1;
        for (unsigned long long m = magnitude; m >= 10; m /= 10) ++digits;
        return digits + (negative ? 1 : 0);
    }
    // Writes the text (at most 21 characters) at `out`; returns its end.
    char* write(char* out) const {
        char* end = out + length();
        char* p = end;
        unsigned long long m = magnitude;
        do {
            *--p = static_cast<char>('0' + m % 10);
            m /= 10;
        } while (m != 0);
        if (negative) *--p = '-';
        return end;
    }
};

// A double under ".0f", as the interpreter formats it: round half to even on the exact value,
// fixed point, a minus sign for every negative value (negative zero included), nan and inf.
bool format_fixed0(double value, NumberText& out) {
    if (std::fabs(value) < 1e15) {
        // The exact value splits into an integer part and a fraction without rounding.
        double whole = std::trunc(value);
        double fraction = std::fabs(value - whole);
        long long n = static_cast<long long>(whole);
        if (fraction > 0.5 || (fraction == 0.5 && n % 2 != 0)) n += value < 0 ? -1 : 1;
        const IntegerText text = {std::signbit(value),
                                  static_cast<unsigned long long>(n < 0 ? -n : n)};
        char* buf = out.inline_buffer();
        out.set_inline(text.write(buf) - buf);
        return true;
    }
    char* text = PyOS_double_to_string(value, 'f', 0, 0, nullptr);
    if (text == nullptr) return false;
    out.adopt(text);
    return true;
}

// Sum of the decimal lengths of 0 .. n-1, or false when it does not fit in 64 bits.
bool decimal_length_total(unsigned long long n, unsigned long long* total) {
    unsigned long long sum = 0;
    unsigned long long low = 0;  // first number with `width` digits (0 counts as one digit)
    unsigned long long high = 10;
    for (unsigned long long width = 1; low < n; ++width) {
        unsigned long long count = (n < high ? n : high) - low;
        unsigned long long part;
        if (__builtin_mul_overflow(count, width, &part) ||
            __builtin_add_overflow(sum, part, &sum)) {
            return false;
        }
        low = high;
        if (__builtin_mul_overflow(high, 10ULL, &high)) high = ~0ULL;
    }
    *total = sum;
    return true;
}

template <size_t N>
constexpr Py_ssize_t length_of(const char (& /*literal*/)[N]) {
    return static_cast<Py_ssize_t>(N - 1);
}

// A loop: the inventory's pieces are a few characters each, shorter than a call of memcpy.
template <typename Char>
[[gnu::always_inline]] inline Char* put_ascii(Char* out, const char* text, Py_ssize_t length) {
    for (Py_ssize_t i = 0; i < length; ++i) {
        out[i] = static_cast<Char>(static_cast<unsigned char>(text[i]));
    }
    return out + length;
}

// Copies an exact str whose kind is no wider than Char.
template <typename Char>
Char* put_text(Char* out, PyObject* text) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const void* data = PyUnicode_DATA(text);
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND: {
            const auto* src = static_cast<const Py_UCS1*>(data);
            if constexpr (sizeof(Char) == 1) {
                std::memcpy(out, src, static_cast<size_t>(length));
            } else {
                for (Py_ssize_t i = 0; i < length; ++i) out[i] = src[i];
            }
            break;
        }
        case PyUnicode_2BYTE_KIND: {
            const auto* src = static_cast<const Py_UCS2*>(data);
            if constexpr (sizeof(Char) == 2) {
                std::memcpy(out, src, static_cast<size_t>(length) * 2);
            } else {
                for (Py_ssize_t i = 0; i < length; ++i) out[i] = static_cast<Char>(src[i]);
            }
            break;
        }
        default:
            std::memcpy(out, data, static_cast<size_t>(length) * 4);
            break;
    }
    return out + length;
}

constexpr unsigned char kHexDigits[] = "0123456789ABCDEF";

// Where the pieces of an inventory row or an XID line go. Each layout of the builders
// (InventoryRow, xid_line) names its pieces once and is run through `Measure`, which adds up their
// lengths for the allocation, and through `Writer`, which writes them into it; SYNTHETIC_CHECK then
// holds the writer to the measured end. No sum in Measure can overflow: its terms are the lengths
// of live strings and a few literals, and no two live objects come near PY_SSIZE_T_MAX.
struct Measure {
    Py_ssize_t length = 0;

    constexpr void ascii(const char* /*text*/, Py_ssize_t n) { length += n; }
    template <size_t N>
    constexpr void literal(const char (&text)[N]) {
        length += length_of(text);
    }
    void text(PyObject* s) { length += PyUnicode_GET_LENGTH(s); }
    constexpr void hex_byte(unsigned /*byte*/) { length += 2; }
};

template <typename Char>
struct Writer {
    Char* at;

    // The XID line's timestamp and code (Char is char there) are copied with memcpy.
    [[gnu::always_inline]] void ascii(const char* text, Py_ssize_t n) {
        if constexpr (std::is_same_v<Char, char>) {
            std::memcpy(at, text, static_cast<size_t>(n));
            at += n;
        } else {
            at = put_ascii(at, text, n);
        }
    }
    template <size_t N>
    [[gnu::always_inline]] void literal(const char (&text)[N]) {
        if constexpr (std::is_same_v<Char, char>) {
            std::memcpy(at, text, N - 1);
            at += N - 1;
        } else {
            at = put_ascii(at, text, length_of(text));
        }
    }
    void text(PyObject* s) { at = put_text(at, s); }
    // Two upper-case hexadecimal digits.
    [[gnu::always_inline]] void hex_byte(unsigned byte) {
        *at++ = static_cast<Char>(kHexDigits[(byte >> 4U) & 0xFU]);
        *at++ = static_cast<Char>(kHexDigits[byte & 0xFU]);
    }
};

// An ASCII str built in place: the result object grows as lines are appended and is trimmed to
// its length at the end, so the text is never copied into a result of its own (a growth may
// move it). Past the room it starts with it grows only with what has been written, doubling
// each time; `limit` (a bound on the whole text taken before any item was converted, 0 for
// none) caps a growth while the text still fits it, so a right bound ends the growth at the
// exact length and a wrong or stale one costs no more than doubling does. Held by
// test_hostile.py::test_a_late_items_error_comes_before_sizing_the_whole and test_dmesg.py's
// peak-memory tests (a list shortened mid-call, lists, tuples, a plain iterator).
class AsciiText {
  public:
    bool start(Py_ssize_t capacity, Py_ssize_t limit) {
        text_ = Ref::steal(PyUnicode_New(capacity, 127));
        capacity_ = capacity;
        limit_ = limit;
        return static_cast<bool>(text_);
    }
    // Room for `extra` more characters; returns where they go. No sum or doubling here
    // overflows: `extra` is a line (a live str's length and a few fixed characters), `length_`
    // and `capacity_` the lengths of a live str, all far below PY_SSIZE_T_MAX / 4.
    char* reserve(Py_ssize_t extra) {
        const Py_ssize_t needed = length_ + extra;
        if (needed > capacity_) {
            Py_ssize_t grown = capacity_ * 2;
            if (limit_ >= needed) grown = std::min(grown, limit_);
            grown = std::max(grown, needed);
            // On failure the resize leaves the old text in place, still ours.
            PyObject* object = text_.release();
            int rc = PyUnicode_Resize(&object, grown);
            text_ = Ref::steal(object);
            if (rc < 0) return nullptr;
            capacity_ = grown;
        }
        return reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(text_.get())) + length_;
    }
    void advance(Py_ssize_t n) { length_ += n; }
    Py_ssize_t length() const { return length_; }
    PyObject* finish() {
        if (length_ == 0) return empty_text();
        if (length_ != capacity_) {
            PyObject* object = text_.release();
            int rc = PyUnicode_Resize(&object, length_);
            text_ = Ref::steal(object);
            if (rc < 0) return nullptr;
        }
        return text_.release();
    }

  private:
    Ref text_;
    Py_ssize_t length_ = 0;
    Py_ssize_t capacity_ = 0;
    Py_ssize_t limit_ = 0;
};

// Line `offset`'s timestamp: kStart + offset under "14.6f".
struct Timestamp {
    static constexpr double kStart = 12345.678;
    static constexpr long long kWhole = 12345;      // kStart's integer part
    static constexpr char kFraction[] = ".678000";  // kStart's fraction under ".6f"
    static constexpr Py_ssize_t kWidth = 14;
    // Up to this offset kStart + offset has at most six integer digits and, formatted with six
    // decimals, always ends in kFraction: the double's error is far below half a millionth there.
    static constexpr long long kFastLimit = 999999 - kWhole;

    // The text's length when its integer part has `digits` digits.
    static constexpr Py_ssize_t length(Py_ssize_t digits) {
        return std::max(kWidth, digits + length_of(kFraction));
    }
    // Line `offset`'s text length: exact up to kFastLimit; past it, off by one at most where
    // rounding carries into a new digit.
    static Py_ssize_t length_at(long long offset) {
        if (offset <= kFastLimit) return kWidth;
        return length(
            IntegerText{false, static_cast<unsigned long long>(kWhole + offset)}.length());
    }
};
static_assert(static_cast<long long>(Timestamp::kStart) == Timestamp::kWhole);
static_assert(Timestamp::length(6) == Timestamp::kWidth);  // length_at up to kFastLimit

bool format_timestamp(long long offset, NumberText& out) {
    if (offset <= Timestamp::kFastLimit) {
        const IntegerText whole = {false,
                                   static_cast<unsigned long long>(Timestamp::kWhole + offset)};
        const Py_ssize_t digits = whole.length();
        const Py_ssize_t length = Timestamp::length(digits);
        const Py_ssize_t pad = length - digits - length_of(Timestamp::kFraction);
        char* buf = out.inline_buffer();
        // The padding is two spaces at most (the integer part has five digits at least): both
        // are written, and the digits overwrite what is not padding. No call of memset or of
        // the fortified memcpy for a few characters.
        static_assert(Timestamp::kWidth - length_of(Timestamp::kFraction) - 5 == 2);
        buf[0] = ' ';
        buf[1] = ' ';
        Writer<char> w{whole.write(buf + pad)};
        w.at = put_ascii(w.at, Timestamp::kFraction, length_of(Timestamp::kFraction));
        SYNTHETIC_CHECK(w.at == buf + length);
        out.set_inline(length);
        return true;
    }
    // Past the fast limit kStart + offset >= 12345.678 + (999999 - 12345 + 1) = 1000000.678,
    // whose text has at least seven integer digits, a point and six decimals: at least kWidth
    // characters, so the field adds no padding and the text is used as it comes.
    char* text =
        PyOS_double_to_string(Timestamp::kStart + static_cast<double>(offset), 'f', 6, 0, nullptr);
    if (text == nullptr) return false;
    out.adopt(text);
    SYNTHETIC_CHECK(out.length() >= Timestamp::kWidth);
    return true;
}

}  // namespace
}  // namespace synthetic
