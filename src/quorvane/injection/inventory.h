// inventory_csv: the GPU inventory CSV, one row per GPU (index, name, temperature.gpu,
// driver_version, pci.bus_id; csv, noheader, nounits). The row's layout, the sizing of the whole
// text and its writer.
#pragma once

#include "binding.h"
#include "signal_check.h"
#include "text.h"

#include <algorithm>
#include <cstring>

namespace synthetic {
namespace {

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

// ---- GPU inventory CSV

constexpr const char kColumnSeparator[] = ", ";
constexpr const char kBusPrefix[] = "00000000:";
constexpr const char kBusSuffix[] = ":00.0";
constexpr const char kRowSeparator[] = "\n";

// An inventory row: the index in decimal, then `shared` (the same on every row), then `bus`;
// rows are joined by kRowSeparator.
struct InventoryRow {
    PyObject* name;
    const NumberText& temperature;
    PyObject* driver;

    // ", " name ", " temperature ", " driver ", " "00000000:"
    template <typename Sink>
    void shared(Sink& s) const {
        s.literal(kColumnSeparator);
        s.text(name);
        s.literal(kColumnSeparator);
        s.ascii(temperature.data(), temperature.length());
        s.literal(kColumnSeparator);
        s.text(driver);
        s.literal(kColumnSeparator);
        s.literal(kBusPrefix);
    }
    // Row `i`'s bus byte (0x1B + i, low eight bits) in hexadecimal, then ":00.0".
    template <typename Sink>
    [[gnu::always_inline]] static void bus(Sink& s, unsigned long long i) {
        s.hex_byte(static_cast<unsigned>((0x1BU + i) & 0xFFU));
        s.literal(kBusSuffix);
    }
};

// The length of an inventory of `rows` rows (at least one), or false when it exceeds the
// longest str.
bool inventory_length(unsigned long long rows, const InventoryRow& row, Py_ssize_t* length) {
    Measure rest;
    row.shared(rest);
    InventoryRow::bus(rest, 0);
    unsigned long long total;
    unsigned long long rest_total;
    unsigned long long separators;
    if (!decimal_length_total(rows, &total) ||
        __builtin_mul_overflow(rows, static_cast<unsigned long long>(rest.length), &rest_total) ||
        __builtin_add_overflow(total, rest_total, &total) ||
        __builtin_mul_overflow(rows - 1, length_of(kRowSeparator), &separators) ||
        __builtin_add_overflow(total, separators, &total) ||
        total > static_cast<unsigned long long>(PY_SSIZE_T_MAX)) {
        return false;
    }
    *length = static_cast<Py_ssize_t>(total);
    return true;
}

// Writes the inventory of `rows` rows (at least one) into `out`, which holds `length`
// characters: row 0 in full, then each further row from its index, the shared run copied from
// row 0 and its bus byte. Between runs of rows it looks for pending signals; false when a
// handler raised, with the text part-written.
template <typename Char>
bool fill_inventory(Char* out, Py_ssize_t length, unsigned long long rows,
                    const InventoryRow& row) {
    char counter[24] = {'0'};  // the index in decimal, most significant digit first
    int width = 1;
    Writer<Char> w{out};
    w.ascii(counter, width);
    Char* const shared = w.at;
    row.shared(w);
    const ptrdiff_t shared_length = w.at - shared;
    const size_t shared_bytes = static_cast<size_t>(shared_length) * sizeof(Char);
    InventoryRow::bus(w, 0);
    // A writer of the loop's own, which no call outside the loop sees: its position stays in a
    // register.
    Writer<Char> r{w.at};
    // Reentry point: the signal check every kSignalInterval rows. Nothing read before it is used
    // after it but the text's own characters (row 0's shared run), which only this call holds;
    // the caller's strs were read into row 0 before the loop.
    unsigned until_check = kSignalInterval;
    for (unsigned long long i = 1; i < rows; ++i) {
        if (--until_check == 0) {
            until_check = kSignalInterval;
            SYNTHETIC_CHECK(r.at <= out + length);
            SYNTHETIC_REENTRY("signal check");
            if (PyErr_CheckSignals() < 0) return false;
        }
        int d = width - 1;
        while (d >= 0 && counter[d] == '9') counter[d--] = '0';
        if (d >= 0) {
            ++counter[d];
        } else {
            std::memmove(counter + 1, counter, static_cast<size_t>(width));
            counter[0] = '1';
            ++width;
        }
        r.literal(kRowSeparator);
        r.ascii(counter, width);
        std::memcpy(r.at, shared, shared_bytes);
        r.at += shared_length;
        InventoryRow::bus(r, i);
    }
    SYNTHETIC_CHECK(r.at == out + length);
    return true;
}

PyObject* inventory_csv_impl(SyntheticFunction* /*self*/, PyObject* gpu_count, PyObject* gpu_name,
                             double temperature_c, PyObject* driver) {
    // gpu_count is an exact int (the binding's int()), which this conversion cannot fail on.
    int overflow = 0;
    long long count = PyLong_AsLongLongAndOverflow(gpu_count, &overflow);
    if (overflow < 0 || (overflow == 0 && count <= 0)) return empty_text();
    if (overflow > 0) return too_long();
    const auto rows = static_cast<unsigned long long>(count);

    NumberText temperature;
    if (!format_fixed0(temperature_c, temperature)) return nullptr;
    const InventoryRow row = {gpu_name, temperature, driver};
    Py_ssize_t length;
    if (!inventory_length(rows, row, &length)) return too_long();

    // The rest of the text is ASCII, which every str's bound (127 at least) covers.
    const Py_UCS4 maxchar =
        std::max<Py_UCS4>(PyUnicode_MAX_CHAR_VALUE(gpu_name), PyUnicode_MAX_CHAR_VALUE(driver));
    // The whole text at once: its length follows from the arguments alone, nothing is converted.
    // When a signal handler raises part-way, the part-written text is released here unseen: no
    // one else holds it, and a str is not tracked by the collector.
    Ref text = Ref::steal(PyUnicode_New(length, maxchar));
    if (!text) return nullptr;
    PyObject* t = text.get();
    bool filled;
    switch (PyUnicode_KIND(t)) {
        case PyUnicode_1BYTE_KIND:
            filled = fill_inventory(PyUnicode_1BYTE_DATA(t), length, rows, row);
            break;
        case PyUnicode_2BYTE_KIND:
            filled = fill_inventory(PyUnicode_2BYTE_DATA(t), length, rows, row);
            break;
        default:
            filled = fill_inventory(PyUnicode_4BYTE_DATA(t), length, rows, row);
            break;
    }
    if (!filled) return nullptr;
    return text.release();
}

}  // namespace
}  // namespace synthetic
