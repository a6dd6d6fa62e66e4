// Releasing the GIL around native work so that interpreter exit cannot
// abort the process. A daemon thread that takes the GIL back once the
// interpreter is finalizing is ended by CPython with pthread_exit, whose
// forced unwind through a noexcept destructor (pybind11's
// gil_scoped_release is one) calls std::terminate, and through any other
// frame releases Python objects without the GIL: exiting while a daemon
// thread read a tensor ended in "terminate called without an active
// exception" or a segfault. Such a thread waits here instead until the
// process is gone, as CPython itself has daemon threads do from 3.14.
#pragma once

#include <pybind11/pybind11.h>

// Called once, at import: registers the atexit hook that records which
// thread finalizes the interpreter (the one thread that may take the GIL
// back while it does).
void py_register_gil();

// Whether the interpreter is finalizing and this is not the finalizing
// thread: taking the GIL now would end the thread in pthread_exit.
bool py_must_wait();

// What such a thread does instead: waits until the process is gone.
[[noreturn]] void py_wait_forever();

// For a callback into Python from inside native work (a load's progress):
// when the GIL must not be taken, a failure that unwinds the work, whose
// threads are joined on the way, up to the py_nogil scope, which then waits.
void py_stop_if_exiting();

// The GIL released for the scope. Its destructor takes it back, or, in a
// thread that must not (py_must_wait), waits forever: a thread that only
// found out while it queued for the GIL is ended by CPython from inside
// PyEval_RestoreThread, and the unwind that ends it would release the
// Python objects of the frames above without the GIL, so it waits there.
// A load whose progress callback is ended so unwinds to here through the
// loader, which joins its threads on the way.
class py_nogil {
  public:
    py_nogil() : state_(PyEval_SaveThread()) {}
    py_nogil(const py_nogil &) = delete;
    py_nogil &operator=(const py_nogil &) = delete;
    ~py_nogil();

  private:
    PyThreadState *state_;
};
