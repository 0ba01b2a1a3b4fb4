// How deep the module's own calls may nest: each call counts itself in the interpreter's C call
// depth and, once the thread is deep in C calls, checks that its stack has room left.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#ifdef __linux__
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <bit>
#include <cstring>
// The wheels run on glibc 2.17 and newer (manylinux_2_17): the stack queries are bound to the
// versions every glibc since has, not to the ones glibc 2.32 and 2.34 added when libpthread
// moved into libc: SYNTHETIC_GLIBC_FIRST is the architecture's first glibc version
// (tests/test_stack.py reads the versions the built extension asks for; tests/test_wheel.py
// checks the tag that auditwheel gives the wheel).
#if defined(__GLIBC__) && defined(__x86_64__)
#define SYNTHETIC_GLIBC_FIRST "GLIBC_2.2.5"
#elif defined(__GLIBC__) && defined(__aarch64__)
#define SYNTHETIC_GLIBC_FIRST "GLIBC_2.17"
#endif
#ifdef SYNTHETIC_GLIBC_FIRST
__asm__(".symver pthread_getattr_np, pthread_getattr_np@" SYNTHETIC_GLIBC_FIRST);
__asm__(".symver pthread_attr_getstack, pthread_attr_getstack@" SYNTHETIC_GLIBC_FIRST);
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
// check the stack; one read too low would let deep calls skip the check. So the larger, 10,000,
// is taken.
#if PY_VERSION_HEX < 0x030C0000 || PY_VERSION_HEX >= 0x030E0000
#error "CallDepth updates c_recursion_remaining as CPython 3.12 and 3.13 do: check this version"
#elif PY_VERSION_HEX >= 0x030D0000 && defined(_Py_ADDRESS_SANITIZER) && !defined(Py_DEBUG)
inline constexpr int kCallDepthAtStart = 10000;
static_assert(Py_C_RECURSION_LIMIT <= kCallDepthAtStart);
#elif PY_VERSION_HEX >= 0x030D0000
inline constexpr int kCallDepthAtStart = Py_C_RECURSION_LIMIT;
#else
inline constexpr int kCallDepthAtStart = C_RECURSION_LIMIT;
#endif

// Calls nested fewer than this many levels deep in C on their thread skip the stack check:
// every call from ordinary Python code, so the cheapest call pays one comparison for it. No
// cycle gets far past the skip: every round of a cycle through the module passes at least one
// entry that counts (record_vectorcall, and record_inner_entry of a body that dispatches), so at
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

constexpr uintptr_t margin_for(uintptr_t size) {
    return size < 4 * kStackMargin ? size / 4 : kStackMargin;
}

// Where a stack ends: a frame at or above `low` and below `stop` is refused. Frames below `low`
// are on a stack other than this one (a host that runs Python on a stack of its own making).
struct StackEnd {
    uintptr_t low = 0;
    uintptr_t stop = 0;
};

#ifdef __linux__
// When the stack's range cannot be read (below), the main thread's stack is taken to reach no
// further down than this below its top. With no map of the address space at hand nothing tells
// where the next mapping below the stack begins; the kernel leaves at least 128 MiB free below
// the stack's top for the stack to grow into (the least gap it puts between the stack and the
// first mapping it places), so a stack limit larger than this counts as this.
constexpr uintptr_t kMainStackWithoutMap = uintptr_t{64} * 1024 * 1024;

// On a stack whose range is not known at all (that of a thread other than the main one whose
// attributes glibc fails to read, or one of the host's own making while the main thread's cannot
// be read), calls are refused once they are this far below the frame of the first deep call
// seen on it. Nothing else is known of such a stack. That first frame lies
// kLevelsWithoutStackCheck levels into it (a few KiB to some tens of KiB), so a stack of
// 256 KiB still keeps more than its margin below the point of refusal; a smaller one is not
// covered (tests/test_stack.py, the makecontext stack of 256 KiB without a free descriptor).
constexpr uintptr_t kRoomBelowFirstFrame = uintptr_t{64} * 1024;

// The thread's stack as glibc reads it: false when it cannot. For the main thread glibc reads
// /proc/self/maps, which fails while every file descriptor is taken or where /proc is not
// mounted, and works the stack's lowest address out from the stack limit at the time of the
// read; for any thread it also fails when memory runs out.
inline bool read_stack_end(StackEnd& end) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
    void* low = nullptr;
    size_t size = 0;
    bool read = pthread_attr_getstack(&attr, &low, &size) == 0 && low != nullptr && size > 0;
    pthread_attr_destroy(&attr);
    if (!read) return false;
    end.low = reinterpret_cast<uintptr_t>(low);
    end.stop = end.low + margin_for(size);
    return true;
}

// The main thread's stack limit now (RLIM_INFINITY when there is none or it cannot be read).
inline rlim_t stack_limit() {
    rlimit limit{};
    return getrlimit(RLIMIT_STACK, &limit) == 0 ? limit.rlim_cur : RLIM_INFINITY;
}

inline bool is_main_thread() {
    return syscall(SYS_gettid) == getpid();
}

// The top of the main thread's stack mapping, read without /proc: the kernel copies the file
// name of the program it started to the very top of the new stack, followed by one null
// pointer, so that the two end exactly at the mapping's top, a page boundary, and hands the
// name's address on in the auxiliary vector (AT_EXECFN). 0 (not known) when it is not given or
// does not end on a page boundary, a layout this code does not know.
inline uintptr_t main_stack_top() {
    uintptr_t name = getauxval(AT_EXECFN);
    if (name == 0) return 0;
    uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    uintptr_t end = name + std::strlen(std::bit_cast<const char*>(name)) + 1 + sizeof(void*);
    return end % page == 0 ? end : 0;
}

// The thread's stack as far as it is known: read by glibc once, and again whenever the main
// thread's stack limit has changed since (the kernel grows the main stack up to the limit of the
// moment; a thread's stack is fixed when it starts). Until a read succeeds, each deep call tries
// again, and the bound meanwhile is worked out from what needs no file: on the main stack, its
// top (main_stack_top) and the stack limit; elsewhere, the frame of the first deep call.
class ThreadStack {
  public:
    const StackEnd& at(uintptr_t here) {
        if (state_ == State::kRead && !main_) return end_;
        if (state_ == State::kUnread) main_ = is_main_thread();
        rlim_t limit = main_ ? stack_limit() : RLIM_INFINITY;
        if (state_ == State::kRead && limit == limit_) return end_;
        if (read_stack_end(end_)) {
            state_ = State::kRead;
            limit_ = limit;
        } else {
            state_ = State::kEstimated;
            estimate(here, limit);
        }
        return end_;
    }

  private:
    void estimate(uintptr_t here, rlim_t limit) {
        static const uintptr_t top = main_stack_top();
        uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
        uintptr_t span = limit < kMainStackWithoutMap ? limit & ~(page - 1) : kMainStackWithoutMap;
        if (main_ && top > span && here < top && here >= top - span) {
            end_.low = top - span;
            end_.stop = end_.low + margin_for(span);
            return;
        }
        if (first_frame_ == 0) first_frame_ = here;
        end_.low = 0;
        end_.stop = first_frame_ > kRoomBelowFirstFrame ? first_frame_ - kRoomBelowFirstFrame : 0;
    }

    enum class State : unsigned char { kUnread, kRead, kEstimated };
    State state_ = State::kUnread;
    bool main_ = false;
    rlim_t limit_ = 0;           // the main thread's stack limit at the read
    uintptr_t first_frame_ = 0;  // the first deep frame seen while no read succeeded
    StackEnd end_;
};

// Whether the calling thread's stack has room for one more call. The stack grows down (every
// platform the module builds for). The frame's address, not a local's: with
// detect_stack_use_after_return AddressSanitizer moves a local whose address is taken to a fake
// stack in the heap (tools/test-sanitized runs so).
[[gnu::noinline]] inline bool stack_has_room() {
    static thread_local ThreadStack stack;
    auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    const StackEnd& end = stack.at(here);
    return here < end.low || here >= end.stop;
}
#else
// Elsewhere the count alone bounds a cycle.
inline bool stack_has_room() {
    return true;
}
#endif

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
// test_a_cycle_ends_in_recursion_error_whatever_the_stack_size), whatever the reading of the
// thread's stack found and whatever its limit did since (tests/test_stack.py).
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
