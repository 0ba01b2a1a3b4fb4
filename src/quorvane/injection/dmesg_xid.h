// dmesg_xid: kernel-log XID lines, one per code, as the NVIDIA driver logs them. The line's
// layout and its timestamp, the sizing of the text before and while the codes are converted, and
// the loop over the caller's codes.
#pragma once

#include "binding.h"
#include "signal_check.h"
#include "text.h"

#include <algorithm>
#include <utility>

namespace synthetic {
namespace {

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

// ---- Kernel-log XID lines

// The decimal text of an exact int: digits written here when it fits a long long, otherwise the
// interpreter's own str() (which also enforces its digit limit). An exact int converts without
// an error: one out of range sets `overflow` instead.
bool format_code(PyObject* code, NumberText& out, Ref& big_text) {
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(code, &overflow);
    if (overflow == 0) {
        char* buf = out.inline_buffer();
        out.set_inline(IntegerText::of(value).write(buf) - buf);
        return true;
    }
    big_text = Ref::steal(PyObject_Str(code));
    return static_cast<bool>(big_text);
}

constexpr const char kXidOpen[] = "[";
constexpr const char kXidMiddle[] = "] NVRM: Xid (PCI:0000:1b:00): ";
constexpr const char kXidTail[] = ", pid=0, Channel 00000010";
constexpr const char kLineSeparator[] = "\n";

// An XID line: "[" timestamp "] NVRM: Xid (PCI:0000:1b:00): " code ", pid=0, Channel 00000010";
// lines are joined by kLineSeparator.
template <typename Sink>
constexpr void xid_line(Sink& s, const char* stamp, Py_ssize_t stamp_length, const char* code,
                        Py_ssize_t code_length) {
    s.literal(kXidOpen);
    s.ascii(stamp, stamp_length);
    s.literal(kXidMiddle);
    s.ascii(code, code_length);
    s.literal(kXidTail);
}

constexpr Py_ssize_t xid_line_length(Py_ssize_t stamp_length, Py_ssize_t code_length) {
    Measure m;
    xid_line(m, nullptr, stamp_length, nullptr, code_length);
    return m.length;
}

// Room for this many lines of two-digit codes before the text first grows.
constexpr Py_ssize_t kFirstLines =
    16 * (length_of(kLineSeparator) + xid_line_length(Timestamp::kWidth, 2));

// What a list or tuple of codes tells before any item is converted, read without running Python
// code. `ready`: the length of the lines of its leading exact ints that fit a long long, whose
// lines follow from the list alone (an exact int is its own int(), and nothing that can run
// Python code but a signal handler happens while their lines are written; a handler that
// shortens the list leaves that room unused until the final resize). `bound`: the length
// of the whole text, other items counting as two digits; only a cap for the text's growth
// (AsciiText), since the lines are measured again as they are written, so a collection that
// changes meanwhile still comes out right. Both 0 for other collections. No sum overflows: a
// list in memory holds far fewer than PY_SSIZE_T_MAX / 128 items, and a line is shorter than 128
// characters.
struct XidSizes {
    Py_ssize_t ready = 0;
    Py_ssize_t bound = 0;
};

// True, with its decimal length, for an exact int that fits a long long; runs no Python code.
[[gnu::always_inline]] inline bool small_int_digits(PyObject* item, Py_ssize_t* digits) {
    if (!PyLong_CheckExact(item)) return false;
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(item, &overflow);
    if (overflow != 0) return false;
    *digits = IntegerText::of(value).length();
    return true;
}

// The items read between two signal checks: a run of kSignalInterval, or of one in the hooked
// test build, whose sweep then meets the check between any two items.
#ifdef SYNTHETIC_REENTRY_HOOK
constexpr Py_ssize_t kSizesRun = 1;
#else
constexpr Py_ssize_t kSizesRun = kSignalInterval;
#endif

// False when a signal handler raised. Reentry point: the signal check between runs of items;
// the length and the items are read again after it, since a handler may change the list.
bool xid_sizes(PyObject* codes, XidSizes* sizes) {
    const bool list = PyList_CheckExact(codes);
    if (!list && !PyTuple_CheckExact(codes)) return true;
    bool leading = true;
    for (Py_ssize_t k = 0;;) {
        const Py_ssize_t size = list ? PyList_GET_SIZE(codes) : PyTuple_GET_SIZE(codes);
        if (k >= size) break;
        const Py_ssize_t stop = size - k > kSizesRun ? k + kSizesRun : size;
        for (; k < stop; ++k) {
            PyObject* item = list ? PyList_GET_ITEM(codes, k) : PyTuple_GET_ITEM(codes, k);
            Py_ssize_t digits = 2;
            const bool exact = small_int_digits(item, &digits);
            sizes->bound += (k == 0 ? 0 : length_of(kLineSeparator)) +
                            xid_line_length(Timestamp::length_at(k), digits);
            leading = leading && exact;
            if (leading) sizes->ready = sizes->bound;
        }
        if (k < size && signal_pending_at(static_cast<unsigned long long>(k - 1))) return false;
    }
    return true;
}

// Appends line `offset` for one item of the caller's codes, which it takes over, after a line
// separator unless it is the first line. Part of dmesg_xid's loop, inlined there.
[[gnu::always_inline]] inline bool append_xid_line(AsciiText& text, long long offset, Ref code) {
    NumberText timestamp;
    if (!format_timestamp(offset, timestamp)) return false;
    if (!PyLong_CheckExact(code.get())) {
        SYNTHETIC_REENTRY("conversion");
        code = Ref::steal(PyNumber_Long(code.get()));
        if (!code) return false;
    }
    // No reentry point from here on: the code is an exact int, whose str() runs no Python code,
    // so the digits' data pointer stays good until the line is written.
    NumberText digits;
    Ref big_digits;
    if (!format_code(code.get(), digits, big_digits)) return false;
    const char* code_data =
        big_digits ? reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(big_digits.get()))
                   : digits.data();
    Py_ssize_t code_length = big_digits ? PyUnicode_GET_LENGTH(big_digits.get()) : digits.length();

    const bool first = text.length() == 0;
    // A live str's length and a few fixed characters: no overflow.
    const Py_ssize_t line =
        (first ? 0 : length_of(kLineSeparator)) + xid_line_length(timestamp.length(), code_length);
    char* start = text.reserve(line);
    if (start == nullptr) return false;
    Writer<char> w{start};
    if (!first) w.literal(kLineSeparator);
    xid_line(w, timestamp.data(), timestamp.length(), code_data, code_length);
    SYNTHETIC_CHECK(w.at == start + line);
    text.advance(line);
    return true;
}

// Reentry points: the truth test, iter(), then each step's signal check, the iterator's next
// step, the code's int() and its release. The iterator holds the collection; nothing of it is
// read outside xid_sizes, whose sizes only bound the text's growth.
PyObject* dmesg_xid_impl(SyntheticFunction* /*self*/, PyObject* codes) {
    SYNTHETIC_REENTRY("truth test");
    int truth = PyObject_IsTrue(codes);
    if (truth < 0) return nullptr;
    if (!truth) return empty_text();
    SYNTHETIC_REENTRY("iteration");
    Ref iterator = Ref::steal(PyObject_GetIter(codes));
    if (!iterator) return nullptr;

    XidSizes sizes;
    if (!xid_sizes(codes, &sizes)) return nullptr;
    AsciiText text;
    // Room for the lines that need no conversion, or else for a first few; more only as items
    // are converted.
    Py_ssize_t first = sizes.ready;
    if (first == 0) first = sizes.bound > 0 ? std::min(sizes.bound, kFirstLines) : kFirstLines;
    if (!text.start(first, sizes.bound)) return nullptr;
    for (long long offset = 0;; ++offset) {
        if (signal_pending_at(static_cast<unsigned long long>(offset))) return nullptr;
        SYNTHETIC_REENTRY("iteration");
        Ref code = Ref::steal(PyIter_Next(iterator.get()));
        if (!code) {
            if (PyErr_Occurred()) return nullptr;
            break;
        }
        if (!append_xid_line(text, offset, std::move(code))) return nullptr;
    }
    return text.finish();
}

}  // namespace
}  // namespace synthetic
