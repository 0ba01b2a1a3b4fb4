// Text writing for the payload builders: a number's text buffer, integer and fixed-point digits
// written in place, the layouts' measure and writer, exact str copies, an ASCII str grown in
// place. Everything here writes or sizes characters; what goes where is each payload's own
// (inventory.h, dmesg_xid.h).
#pragma once

#include "handles.h"
#include "process_state.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <type_traits>

namespace synthetic {

// A number's text: ASCII characters, kept inline when short and in PyMem memory otherwise
// (the interpreter's float formatter hands back PyMem memory).
class NumberText {
  public:
    NumberText() noexcept = default;
    NumberText(const NumberText&) = delete;
    NumberText& operator=(const NumberText&) = delete;
    ~NumberText() { PyMem_Free(heap_); }

    // The inline buffer: callers write at most kInline characters into it.
    char* inline_buffer() noexcept { return small_; }
    void set_inline(Py_ssize_t length) noexcept {
        data_ = small_;
        length_ = length;
    }
    // Takes over a PyMem buffer holding a NUL-terminated text.
    void adopt(char* heap) noexcept {
        PyMem_Free(heap_);
        heap_ = heap;
        data_ = heap;
        length_ = static_cast<Py_ssize_t>(std::strlen(heap));
    }
    const char* data() const noexcept { return data_; }
    Py_ssize_t length() const noexcept { return length_; }

    static constexpr int kInline = 48;

  private:
    char small_[kInline];  // written before it is read
    char* heap_ = nullptr;
    const char* data_ = small_;
    Py_ssize_t length_ = 0;
};

// Of internal linkage, as every header of the one translation unit (synthetic.cpp): the
// compiler sees every caller of a function and may inline it there, a function called once
// (format_fixed0) included (bench/README.md, "One translation unit", has the figures).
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

}  // namespace
}  // namespace synthetic
