// apply_snapshot_overlay: each telemetry snapshot copied and updated with a fault's overlay,
// walked as a `for` over the caller's list walks it.
#pragma once

#include "binding.h"
#include "signal_check.h"

namespace synthetic {
namespace {

// A walk over an exact list by position, as the interpreter's list iterator makes it (a `for`
// over the list): each step first releases the previous item and makes the signal check (both
// reentry points), and only then reads the list's length and the item. Nothing read by one step
// is used by the next, so that a signal handler, the code of an item, or another thread that
// either lets run, may shorten, clear or extend the list, or replace its items, at any point:
// the walk ends where a `for` over the same list would.
class ListWalk {
  public:
    // `list` is held by the caller for the walk's life.
    explicit ListWalk(PyObject* list) noexcept : list_(list) {}

    // 1 with the next item in `item` (a new reference), 0 at the end, -1 with an exception set
    // when a signal handler raised.
    int next(Ref& item) {
        item = Ref();
        if (signal_pending_at(static_cast<unsigned long long>(index_))) return -1;
        if (index_ >= PyList_GET_SIZE(list_)) return 0;
        item = Ref::new_ref(PyList_GET_ITEM(list_, index_));
        ++index_;
        return 1;
    }

  private:
    PyObject* list_;
    Py_ssize_t index_ = 0;
};

PyObject* apply_snapshot_overlay_impl(SyntheticFunction* /*self*/, PyObject* snapshots,
                                      PyObject* overlay) {
    if (PyDict_GET_SIZE(overlay) == 0) return Py_NewRef(snapshots);
    RefVector merged;
    // The list grows as snapshots are merged: room for a first few only, since any snapshot
    // may fail.
    constexpr Py_ssize_t kFirstSnapshots = 64;
    Py_ssize_t first = PyList_GET_SIZE(snapshots);
    if (!merged.reserve(first < kFirstSnapshots ? first : kFirstSnapshots)) return nullptr;
    // Reentry points: the walk's own (ListWalk), dict(snapshot) (a merge that compares keys
    // whose hashes collide, or the constructor), the update with the overlay. A snapshot's own
    // code (keys(), __iter__, __eq__) may change the list while the walk runs.
    ListWalk walk(snapshots);
    Ref snapshot;
    for (int step; (step = walk.next(snapshot)) != 0;) {
        if (step < 0) return nullptr;
        // dict(snapshot): for an exact dict the constructor's own steps (a new dict, then a
        // merge); otherwise the constructor itself.
        Ref clone;
        if (PyDict_CheckExact(snapshot.get())) {
            clone = Ref::steal(PyDict_New());
            SYNTHETIC_REENTRY("dict merge");
            if (clone && PyDict_Merge(clone.get(), snapshot.get(), 1) < 0) return nullptr;
        } else {
            SYNTHETIC_REENTRY("call");
            clone = Ref::steal(
                PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), snapshot.get()));
        }
        // clone.update(overlay): an exact dict, merged as dict.update merges one.
        if (!clone) return nullptr;
        SYNTHETIC_REENTRY("dict merge");
        if (PyDict_Update(clone.get(), overlay) < 0) return nullptr;
        if (!merged.push(std::move(clone))) return nullptr;
    }
    return merged.move_into_list();
}

}  // namespace
}  // namespace synthetic
