#include "py_gil.h"

#include "st_reader/st.h"

#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace py = pybind11;

namespace {

// The thread that ran the interpreter's atexit hooks, which is the one
// that finalizes it; none until then.
std::atomic<std::thread::id> py_exit_thread{};

bool py_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

} // namespace

void py_register_gil() {
    py::module_::import("atexit").attr("register")(
        py::cpp_function([] { py_exit_thread.store(std::this_thread::get_id()); }));
}

bool py_must_wait() {
    if (!py_finalizing()) return false;
    const std::thread::id finalizer = py_exit_thread.load();
    // Without a recorded finalizer (atexit hooks not run) no thread is known
    // to be safe to hold back: the GIL is taken as before.
    return finalizer != std::thread::id{} && finalizer != std::this_thread::get_id();
}

void py_wait_forever() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void py_stop_if_exiting() {
    if (py_must_wait()) throw st_error("st_reader: the interpreter is exiting");
}

py_nogil::~py_nogil() {
    if (py_must_wait()) py_wait_forever();
    try {
        PyEval_RestoreThread(state_);
    } catch (abi::__forced_unwind &) {
        // Finalization began while this thread queued for the GIL. The
        // unwind may not be left unfinished other than by never leaving.
        py_wait_forever();
    }
}
