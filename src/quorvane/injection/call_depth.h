// How deep the module's own calls may nest: each call counts itself in the interpreter's C call
// depth and, once the thread is deep in C calls, checks that its stack has room left.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#ifdef __linux__
#include <pthread.h>
// The wheels run on glibc 2.17 and newer (manylinux_2_17): the stack queries are bound to the
// versions every glibc since has, not to the ones glibc 2.32 and 2.34 added when libpthread
// moved into libc (tests/test_wheel.py checks the tag that auditwheel gives the wheel).
#if defined(__GLIBC__) && defined(__x86_64__)
__asm__(".symver pthread_getattr_np, pthread_getattr_np@GLIBC_2.2.5");
__asm__(".symver pthread_attr_getstack, pthread_attr_getstack@GLIBC_2.2.5");
#elif defined(__GLIBC__) && defined(__aarch64__)
__asm__(".symver pthread_getattr_np, pthread_getattr_np@GLIBC_2.17");
__asm__(".symver pthread_attr_getstack, pthread_attr_getstack@GLIBC_2.17");
#endif
#endif

#if PY_VERSION_HEX < 0x030D0000
#define PyThreadState_GetUnchecked _PyThreadState_UncheckedGet
#endif

namespace synthetic {

// The interpreter's C call depth, as Py_EnterRecursiveCall and Py_LeaveRecursiveCall count it,
// and every thread's count when it starts. The counter and its meaning are the interpreter's
// own, checked against 3.12 and 3.13 only: any other version must be checked again before it
// builds.
//
// 3.13's headers pick the start by whether the compiler that includes them runs AddressSanitizer
// (4,000, else 10,000), so a sanitized build of this module loaded into an ordinary interpreter
// would read a start below the interpreter's own. A start read too high only makes more calls
// check the stack; one read too low would let deep calls skip the check. So the larger is taken.
#if PY_VERSION_HEX < 0x030C0000 || PY_VERSION_HEX >= 0x030E0000
#error "CallDepth updates c_recursion_remaining as CPython 3.12 and 3.13 do: check this version"
#elif PY_VERSION_HEX >= 0x030D0000 && defined(_Py_ADDRESS_SANITIZER) && !defined(Py_DEBUG)
inline constexpr int kCallDepthAtStart =
    Py_C_RECURSION_LIMIT > 10000 ? Py_C_RECURSION_LIMIT : 10000;
#elif PY_VERSION_HEX >= 0x030D0000
inline constexpr int kCallDepthAtStart = Py_C_RECURSION_LIMIT;
#else
inline constexpr int kCallDepthAtStart = C_RECURSION_LIMIT;
#endif

// Calls nested fewer than this many levels deep in C on their thread skip the stack check:
// every call from ordinary Python code, so the cheapest call pays one comparison for it. No
// cycle gets far past the skip: every round of a cycle through the module passes at least one
// entry that counts (record_vectorcall, and record_inner_call of a body that dispatches), so at
// most its first 16 rounds go unchecked, and the margin below holds their frames (on a 256 KiB
// thread stack too, sanitized build included:
// test_a_cycle_ends_in_recursion_error_whatever_the_stack_size).
inline constexpr int kLevelsWithoutStackCheck = 16;

namespace call_depth_detail {

// The room a call keeps free at the end of its thread's stack: enough for the C frames between
// two of the module's entries in a cycle (a few KiB, more in a sanitized build), the
// RecursionError and what the caller does once it has it. A quarter of a stack smaller than
// 1 MiB.
constexpr uintptr_t kStackMargin = uintptr_t{256} * 1024;

struct StackEnd {
    uintptr_t low = 0;   // the stack's lowest address, 0 when it could not be read
    uintptr_t stop = 0;  // low + the margin: a call below this address is refused
};

#ifdef __linux__
inline StackEnd read_stack_end() {
    StackEnd end;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return end;
    void* low = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0 && low != nullptr && size > 0) {
        end.low = reinterpret_cast<uintptr_t>(low);
        uintptr_t margin = size < 4 * kStackMargin ? size / 4 : kStackMargin;
        end.stop = end.low + margin;
    }
    pthread_attr_destroy(&attr);
    return end;
}
#else
// Elsewhere the count alone bounds a cycle.
inline StackEnd read_stack_end() {
    return {};
}
#endif

// Whether the calling thread's stack has room for one more call. The stack grows down (every
// platform the module builds for). A frame outside the thread's own stack (a host that runs
// Python on a stack of its own making) is not refused.
[[gnu::noinline]] inline bool stack_has_room() {
    static thread_local bool known = false;
    static thread_local StackEnd end;
    if (!known) {
        end = read_stack_end();
        known = true;
    }
    auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    return here < end.low || here >= end.stop;
}

}  // namespace call_depth_detail

// Counts the module's own calls in the interpreter's C call depth, so that a call cycle that
// never passes a Python frame (a snapshot whose keys() calls back into the module, a builder
// rebound to respond or to a partial of it, an __index__ that is a partial of a builder) ends in
// RecursionError instead of a C stack overflow (tests/test_hostile.py,
// test_every_rebinding_ends_in_an_exception_and_the_module_still_works).
//
// The count alone does not bound the stack: 3.13 lets C calls nest 10,000 deep (3.12: 1,500),
// which leaves 840 bytes a level on an 8 MiB stack, and a thread may have far less stack than
// that. So a call nested deeper than kLevelsWithoutStackCheck also checks the stack itself and
// raises the same RecursionError when too little is left (tests/test_hostile.py,
// test_a_cycle_ends_in_recursion_error_whatever_the_stack_size).
//
// With depth left the thread's counter is changed in place, the thread state read once: what
// the two calls do inline inside the interpreter, without a call into it at entry and at exit
// (bench/README.md, "The depth count", has the figures). At the limit Py_EnterRecursiveCall
// itself raises or lets the call through.
class CallDepth {
  public:
    bool enter() {
        thread_ = PyThreadState_GetUnchecked();
        if (thread_->c_recursion_remaining > kCallDepthAtStart - kLevelsWithoutStackCheck) {
            --thread_->c_recursion_remaining;
            return true;
        }
        return enter_deep();
    }
    void leave() {
        ++thread_->c_recursion_remaining;  // what Py_LeaveRecursiveCall does
    }

  private:
    [[gnu::noinline]] bool enter_deep() {
        if (!call_depth_detail::stack_has_room()) {
            PyErr_SetString(PyExc_RecursionError,
                            "maximum recursion depth exceeded while calling a Python object");
            return false;
        }
        if (thread_->c_recursion_remaining > 0) {
            --thread_->c_recursion_remaining;
            return true;
        }
        return Py_EnterRecursiveCall(" while calling a Python object") == 0;
    }

    PyThreadState* thread_ = nullptr;
};

}  // namespace synthetic
