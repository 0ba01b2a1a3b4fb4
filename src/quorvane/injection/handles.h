// Small owning handles for the synthetic module: a strong reference and a vector of strong
// references (in memory from the interpreter's allocator). Nothing here throws; the module is
// built without C++ exceptions.
#pragma once

#include "reentry.h"

#include <utility>

namespace synthetic {

// Owns one strong reference (or nothing). Moves, never copies.
class Ref {
  public:
    Ref() noexcept = default;
    static Ref steal(PyObject* p) noexcept {
        Ref r;
        r.p_ = p;
        return r;
    }
    // A new reference to `p`, or nothing for null, as Py_XNewRef takes one.
    static Ref xnew_ref(PyObject* p) noexcept {
        Ref r;
        r.p_ = Py_XNewRef(p);
        return r;
    }
    // A new reference to `p`, which is not null (an argument, a tuple item), as Py_NewRef.
    static Ref new_ref(PyObject* p) noexcept {
        Ref r;
        r.p_ = Py_NewRef(p);
        return r;
    }
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    // Releasing the old object is a reentry point: its last release runs its finaliser.
    Ref& operator=(Ref&& other) noexcept {
        PyObject* old = std::exchange(p_, std::exchange(other.p_, nullptr));
        if (old != nullptr) SYNTHETIC_REENTRY("release");
        Py_XDECREF(old);
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    // A reentry point, as the assignment's release is.
    ~Ref() {
        if (p_ != nullptr) SYNTHETIC_REENTRY("release");
        Py_XDECREF(p_);
    }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

  private:
    PyObject* p_ = nullptr;
};

// A growable array of strong references, stored in memory from PyMem_Realloc. The owned
// references are released on destruction unless they were handed on with `move_into_list`.
class RefVector {
  public:
    RefVector() noexcept = default;
    RefVector(const RefVector&) = delete;
    RefVector& operator=(const RefVector&) = delete;
    // A reentry point: the last release of an item runs its finaliser.
    ~RefVector() {
        if (size_ > 0) SYNTHETIC_REENTRY("release");
        for (Py_ssize_t i = 0; i < size_; ++i) Py_DECREF(items_[i]);
        PyMem_Free(static_cast<void*>(items_));
    }

    bool reserve(Py_ssize_t capacity) noexcept {
        if (capacity <= capacity_) return true;
        if (static_cast<size_t>(capacity) > PY_SSIZE_T_MAX / sizeof(PyObject*)) {
            PyErr_NoMemory();
            return false;
        }
        void* grown = PyMem_Realloc(static_cast<void*>(items_),
                                    static_cast<size_t>(capacity) * sizeof(PyObject*));
        if (grown == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        items_ = static_cast<PyObject**>(grown);
        capacity_ = capacity;
        return true;
    }

    // Takes over `item`.
    bool push(Ref item) noexcept {
        if (size_ == capacity_ && !reserve(capacity_ < 8 ? 8 : capacity_ + capacity_ / 2)) {
            return false;
        }
        items_[size_++] = item.release();
        return true;
    }

    // A new list holding the references, which pass to it; the vector is empty afterwards.
    // Nothing that can run Python code happens between the list's creation and its filling.
    PyObject* move_into_list() noexcept {
        PyObject* list = PyList_New(size_);
        if (list == nullptr) return nullptr;
        for (Py_ssize_t i = 0; i < size_; ++i) PyList_SET_ITEM(list, i, items_[i]);
        size_ = 0;
        return list;
    }

  private:
    PyObject** items_ = nullptr;
    Py_ssize_t size_ = 0;
    Py_ssize_t capacity_ = 0;
};

}  // namespace synthetic
