// Interruption check for long computations: runs pending Python signal
// handlers (the interpreter lock is held throughout a call) and unwinds with
// their exception, KeyboardInterrupt on Ctrl-C.
#pragma once

#include <pybind11/pybind11.h>

namespace quillon::bind {

struct python_poll {
    unsigned ticks = 0;
    void operator()()
    {
        // Signal checks are cheap, but not free next to a small reduction.
        if ((++ticks & 15u) == 0 && PyErr_CheckSignals() != 0)
            throw pybind11::error_already_set();
    }
};

} // namespace quillon::bind
