// User loader files: Python files run in an embedded CPython (pybind11).
#include <pybind11/embed.h>
#include <pybind11/numpy.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/core/VrnCodec.h"
#include "host/utils/FileIO.h"
#include "host/utils/FileIOInternal.h"

namespace py = pybind11;

namespace varnel {

namespace {

// Starts the interpreter on the first call, then releases the GIL so that any
// thread may take it for a call. It is never finalised: NumPy does not survive
// a restart, and loader functions handed out may be called until exit.
void ensureInterpreter() {
  static std::once_flag started;
  std::call_once(started, [] {
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    // Debian's interpreter and its packages, whatever the environment names:
    // PYTHONHOME or PYTHONPATH of another python would break NumPy's import.
    PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, VARNEL_PYTHON_EXECUTABLE);
    if (PyStatus_Exception(status)) {
      PyConfig_Clear(&config);
      throw LoaderError("Cannot configure the Python interpreter");
    }
    config.use_environment = 0;
    config.install_signal_handlers = 0;  // Ctrl+C and friends stay the application's
    config.parse_argv = 0;
    config.write_bytecode = 0;  // no __pycache__ beside the user's files
    try {
      py::initialize_interpreter(&config, 0, nullptr, false);
    } catch (const std::exception& e) {
      throw LoaderError(std::string("Cannot start the Python interpreter: ") + e.what());
    }
    PyEval_SaveThread();
  });
}

std::string pythonTypeName(const py::handle& object) {
  return py::str(py::type::handle_of(object).attr("__name__")).cast<std::string>();
}

NdArray arrayFromNumpy(const py::handle& object, const std::string& where) {
  const py::module_ numpy = py::module_::import("numpy");
  const py::dtype given = py::reinterpret_borrow<py::object>(object).attr("dtype");
  const char kind = given.kind();
  const auto itemsize = given.itemsize();
  std::optional<DType> type;
  if (kind == 'b' && itemsize == 1)
    type = DType::Bool;
  else if (kind == 'i' || kind == 'u' || kind == 'f')
    type = dtypeFromName((kind == 'i' ? "int" : kind == 'u' ? "uint" : "float") + std::to_string(itemsize * 8));
  if (!type)
    throw LoaderError(where + "holds NumPy elements of type " + py::str(given.attr("name")).cast<std::string>() +
                      ", which are not supported");
  // Row-major, native byte order: then the buffer is copied as it is.
  const py::array array = numpy.attr("ascontiguousarray")(object, given.attr("newbyteorder")("="));
  Shape shape;
  for (py::ssize_t axis = 0; axis < array.ndim(); ++axis) shape.push_back(static_cast<std::int64_t>(array.shape(axis)));
  NdArray out = NdArray::uninitialized(*type, shape);
  if (out.byteSize() != static_cast<std::size_t>(array.nbytes())) throw LoaderError(where + "has an unexpected memory layout");
  if (out.byteSize() > 0) std::memcpy(out.bytes(), array.data(), out.byteSize());
  return out;
}

// A Python value as a Value. where names the place in the result for errors
// ("" for the result itself, "[\"curves\"]" ...).
Value toValue(const py::handle& object, const std::string& where, int depth) {
  const std::string place = where.empty() ? "the result " : "the result's entry " + where + " ";
  if (depth > vrn::kMaxDepth)
    throw LoaderError("the result nests containers deeper than " + std::to_string(vrn::kMaxDepth) + " levels");
  if (object.is_none()) return Value();
  if (py::isinstance<py::bool_>(object)) return Value(object.cast<bool>());
  if (py::isinstance<py::int_>(object)) {
    try {
      return Value(object.cast<std::int64_t>());
    } catch (const py::cast_error&) {
      throw LoaderError(place + "is an integer beyond 64 bits");
    }
  }
  if (py::isinstance<py::float_>(object)) return Value(object.cast<double>());
  if (py::isinstance<py::str>(object)) return Value(object.cast<std::string>());
  if (py::isinstance<py::array>(object)) return Value(arrayFromNumpy(object, place));
  const py::module_ numpy = py::module_::import("numpy");
  if (py::isinstance(object, numpy.attr("generic"))) return toValue(object.attr("item")(), where, depth);
  if (py::isinstance<py::dict>(object)) {
    Dict dict;
    for (const auto& [key, value] : py::reinterpret_borrow<py::dict>(object)) {
      if (!py::isinstance<py::str>(key))
        throw LoaderError(place + "has the key " + py::repr(key).cast<std::string>() + ", which is no text");
      std::string name = key.cast<std::string>();
      Value converted = toValue(value, where + "[\"" + name + "\"]", depth + 1);
      dict.appendNew(std::move(name), std::move(converted));
    }
    return Value(std::move(dict));
  }
  if (py::isinstance<py::list>(object) || py::isinstance<py::tuple>(object)) {
    List list;
    std::size_t index = 0;
    for (const auto& item : object) list.push_back(toValue(item, where + "[" + std::to_string(index++) + "]", depth + 1));
    return Value(std::move(list));
  }
  throw LoaderError(place + "is a Python " + pythonTypeName(object) + ", which has no equivalent here");
}

// Work that needs the GIL but is asked where nothing may wait for it (the
// GUI thread, while a loader call keeps the GIL inside one long C call):
// a thread of its own takes the GIL for each chore, in the order given.
// Never destroyed, like the interpreter: a chore may wait for a call the
// user left running until the program exits.
class GilChores {
 public:
  static void post(std::function<void()> chore) {
    static GilChores* const chores = new GilChores;
    {
      const std::lock_guard lock(chores->mutex_);
      chores->queue_.push_back(std::move(chore));
    }
    chores->posted_.notify_one();
  }

 private:
  GilChores() {
    std::thread([this] {
      for (;;) {
        std::deque<std::function<void()>> batch;
        {
          std::unique_lock lock(mutex_);
          posted_.wait(lock, [this] { return !queue_.empty(); });
          batch.swap(queue_);
        }
        const py::gil_scoped_acquire gil;
        for (auto& chore : batch) chore();
      }
    }).detach();
  }

  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> queue_;
};

// A loader call running now (file runs included): its Python thread and
// its number in the order the calls started.
struct Call {
  unsigned long thread;
  std::uint64_t number;
};

// How many loader calls have started; a stop asked now reaches those only.
std::atomic<std::uint64_t> callsStarted{0};

// The loader calls running now. Read and written under the GIL only, so a
// call is on the list exactly while it may still run Python code. Never
// destroyed: a call the user left running may end while the program exits.
std::vector<Call>& runningCalls() {
  static auto* calls = new std::vector<Call>;
  return *calls;
}

// Marks the calling thread as running loader code for its lifetime; taken
// and dropped with the GIL held. An interruption that came too late to be
// raised is dropped with it, so it cannot hit the thread's next call.
class RunningCall {
 public:
  RunningCall() : id_(PyThread_get_thread_ident()) { runningCalls().push_back({id_, ++callsStarted}); }
  ~RunningCall() {
    auto& calls = runningCalls();
    calls.erase(std::find_if(calls.begin(), calls.end(), [this](const Call& call) { return call.thread == id_; }));
    PyThreadState_SetAsyncExc(id_, nullptr);
  }
  RunningCall(const RunningCall&) = delete;
  RunningCall& operator=(const RunningCall&) = delete;

 private:
  unsigned long id_;
};

// The error for a Python error: LoaderStopped when the user stopped the code.
[[noreturn]] void throwPythonFailure(const py::error_already_set& e, const std::string& what) {
  if (e.matches(PyExc_KeyboardInterrupt)) throw LoaderStopped(what + " was stopped");
  throw LoaderError(what + " raised " + e.what());
}

// What a loader function gave, checked at the boundary: an array, a dict or None.
Value resultValue(const py::object& result) {
  if (result.is_none() || py::isinstance<py::dict>(result) || py::isinstance<py::array>(result))
    return toValue(result, "", 0);
  throw LoaderError("it returned " + withArticle(pythonTypeName(result)) + "; a loader function returns a NumPy array, a dict or None");
}

// A Python object held by a loader function: its reference is dropped under
// the GIL, whichever thread lets the last copy go; a thread without the GIL
// hands it to GilChores rather than wait for a loader call that keeps it.
std::shared_ptr<py::object> holdUnderGil(py::object object) {
  return std::shared_ptr<py::object>(new py::object(std::move(object)), [](py::object* held) {
    if (PyGILState_Check())
      delete held;
    else
      GilChores::post([held] { delete held; });
  });
}

LoaderFunction wrap(py::object function, const std::string& label) {
  return [held = holdUnderGil(std::move(function)), label](const std::string& path) -> Value {
    py::gil_scoped_acquire gil;
    try {
      const RunningCall running;
      return resultValue((*held)(path));
    } catch (const py::error_already_set& e) {
      throwPythonFailure(e, label);
    } catch (const LoaderError& e) {
      throw LoaderError(label + " gave no usable result: " + e.what());
    } catch (const std::exception& e) {
      throw LoaderError(label + " failed: " + e.what());
    }
  };
}

}  // namespace

LoadedFunctions FileIO::load_functions(const Path& path) {
  fileio::requireFile(path);
  if (fileio::asciiLower(path.extension().string()) != ".py")
    throw std::invalid_argument(path.string() + ": a loader file is a Python file (*.py)");
  ensureInterpreter();
  const std::string moduleName = path.stem().string();

  py::gil_scoped_acquire gil;
  try {
    const py::module_ util = py::module_::import("importlib.util");
    const py::object spec = util.attr("spec_from_file_location")(moduleName, path.string());
    if (spec.is_none()) throw LoaderError(path.string() + ": Python cannot load this file");
    const py::object module = util.attr("module_from_spec")(spec);
    {
      const RunningCall running;
      spec.attr("loader").attr("exec_module")(module);
    }

    const py::module_ inspect = py::module_::import("inspect");
    LoaderFunctions functions;
    // A module's namespace keeps definition order.
    for (const auto& [key, value] : py::reinterpret_borrow<py::dict>(module.attr("__dict__"))) {
      const std::string name = key.cast<std::string>();
      if (name.empty() || name.front() == '_' || !inspect.attr("isfunction")(value).cast<bool>()) continue;
      const py::object owner = py::getattr(value, "__module__", py::none());
      if (owner.is_none() || py::str(owner).cast<std::string>() != moduleName) continue;  // imported, not defined here
      functions.emplace_back(name, wrap(py::reinterpret_borrow<py::object>(value), "The loader function " + moduleName + "." + name));
    }
    LoadedFunctions loaded;
    loaded.emplace_back(moduleName, std::move(functions));
    return loaded;
  } catch (const py::error_already_set& e) {
    throwPythonFailure(e, path.string() + ": running the loader file");
  }
}

void FileIO::interrupt_loaders() {
  if (!Py_IsInitialized()) return;
  // Asked now, sent once the GIL is free: a call that starts meanwhile is not stopped.
  const std::uint64_t upTo = callsStarted.load();
  GilChores::post([upTo] {
    for (const Call& call : runningCalls())
      if (call.number <= upTo) PyThreadState_SetAsyncExc(call.thread, PyExc_KeyboardInterrupt);
  });
}

}  // namespace varnel
