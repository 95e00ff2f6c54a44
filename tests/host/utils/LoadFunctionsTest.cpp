/*
 * Tests FileIO::load_functions, which runs a Python loader file in an embedded interpreter and
 * returns, for each module, its functions as callable LoaderFunction objects whose results become
 * Value trees. The helpers in the anonymous namespace find a function by module and name, list
 * names in order, and turn a thrown LoaderError into its message. The tests check function order,
 * how values are converted, error messages, stopping running Python code from another thread with
 * FileIO::interrupt_loaders, files that cannot be loaded, and calling or destroying functions on
 * other threads. All tests share one interpreter for the process, so its start is checked in a
 * child process.
 */
#include <gtest/gtest.h>

#include <Python.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/utils/FileIO.h"

using varnel::FileIO;
using varnel::LoadedFunctions;
using varnel::LoaderError;
using varnel::Value;

namespace {

// LOADER_FILES_DIR is a macro set at build time; it names the folder of Python fixture files that
// every test here loads.
const std::filesystem::path kLoaders = LOADER_FILES_DIR;

// Looks up the module first, then the function in it. It throws std::runtime_error rather than
// LoaderError, so a missing fixture name fails the test instead of passing for a loader's error.
// The returned reference points into loaded and is only valid while loaded lives.
const varnel::LoaderFunction& function(const LoadedFunctions& loaded, const std::string& module, const std::string& name) {
  const auto* functions = varnel::findNamed(loaded, module);
  if (!functions) throw std::runtime_error("no module " + module);
  const auto* found = varnel::findNamed(*functions, name);
  if (!found) throw std::runtime_error("no function " + name);
  return *found;
}

// Keeps the functions' order, so tests can compare it with the order of definition.
std::vector<std::string> names(const varnel::LoaderFunctions& functions) {
  std::vector<std::string> out;
  for (const auto& [name, f] : functions) out.push_back(name);
  return out;
}

// Returns "no error" when the call succeeds, so a failure that was expected but did not happen
// shows up as a failed substring match. Exceptions other than LoaderError propagate.
std::string errorOf(const varnel::LoaderFunction& f, const std::string& path = "scan.bin") {
  try {
    f(path);
  } catch (const LoaderError& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace

TEST(LoadFunctions, InterpreterStartsOnFirstUseAndModulesListDefinedFunctionsInOrder) {
  // In a process of its own, whatever ran before in this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits 0 only if the interpreter was off before the load and on after it, proving
  // that loading starts it.
  EXPECT_EXIT(
      {
        const bool before = Py_IsInitialized();
        FileIO::load_functions(kLoaders / "no_functions.py");
        std::exit(!before && Py_IsInitialized() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");

  const LoadedFunctions loaded = FileIO::load_functions(kLoaders / "lab_loaders.py");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded.front().first, "lab_loaders") << "the module is the file's stem";
  EXPECT_EQ(names(loaded.front().second),
            (std::vector<std::string>{"zeta_volume", "alpha_record", "nothing", "swapped_bytes", "column_major", "raising",
                                      "wrong_kind", "complex_elements", "foreign_value", "text_keys_only", "echo_path"}))
      << "definition order; imported, private and class names left out";

  // A file with no functions still yields exactly one module entry, whose function list is empty.
  const LoadedFunctions none = FileIO::load_functions(kLoaders / "no_functions.py");
  ASSERT_EQ(none.size(), 1u);
  EXPECT_TRUE(none.front().second.empty());
}

TEST(LoadFunctions, ResultsBecomeValues) {
  const LoadedFunctions loaded = FileIO::load_functions(kLoaders / "lab_loaders.py");

  // Element (1,2,3) of a 2x3x4 array equals 23, which pins the index order the conversion keeps.
  const Value volume = function(loaded, "lab_loaders", "zeta_volume")("scan.bin");
  ASSERT_TRUE(volume.isArray());
  EXPECT_EQ(volume.asArray().dtype(), varnel::DType::UInt16);
  EXPECT_EQ(volume.asArray().shape(), (varnel::Shape{2, 3, 4}));
  EXPECT_EQ(volume.asArray().at(1, 2, 3), 23);

  // Byte order and memory layout are the array's business, not the caller's.
  for (const char* name : {"swapped_bytes", "column_major"}) {
    SCOPED_TRACE(name);
    const Value v = function(loaded, "lab_loaders", name)("x");
    ASSERT_TRUE(v.isArray());
    EXPECT_EQ(v.asArray().shape(), (varnel::Shape{1, 2, 3}));
    EXPECT_EQ(v.asArray().toDoubles(), (std::vector<double>{0, 1, 2, 3, 4, 5}));
  }

  EXPECT_TRUE(function(loaded, "lab_loaders", "nothing")("x").isNone());
  // The path reaches Python unchanged, spaces included.
  EXPECT_EQ(function(loaded, "lab_loaders", "echo_path")("/data/eye 1.foct").asDict().at("path").asText(),
            "/data/eye 1.foct");

  // alpha_record returns nested dicts, a tuple, NaNs and NumPy scalars, which exercises each
  // conversion rule at once.
  const Value wrapped = function(loaded, "lab_loaders", "alpha_record")("/data/eye.foct");
  const varnel::Dict& record = wrapped.asDict().at("curve").asDict();
  EXPECT_EQ(record.at("permute").asText(), "0,1,2");
  EXPECT_EQ(record.at("source").asText(), "eye.foct");
  const varnel::Dict& curves = record.at("curves").asDict();
  EXPECT_EQ(curves.begin()->first, "ILM") << "dict order kept";
  EXPECT_TRUE(std::isnan(curves.at("RPEBM").asArray().at(0, 0)));
  EXPECT_EQ(record.at("volume_size").asList().size(), 3u) << "a tuple becomes a list";
  const varnel::List& flags = record.at("flags").asList();
  ASSERT_EQ(flags.size(), 4u);
  EXPECT_TRUE(flags[0].isBool());
  EXPECT_EQ(flags[1].asInt(), 7) << "NumPy scalars become numbers";
  EXPECT_EQ(flags[2].asDouble(), 0.5);
  EXPECT_TRUE(flags[3].isNone());
}

TEST(LoadFunctions, FailuresOfACallCarryPythonsMessage) {
  const LoadedFunctions loaded = FileIO::load_functions(kLoaders / "lab_loaders.py");
  struct Case {
    const char* function;
    std::vector<std::string> parts;
  };
  // Every listed part must occur in the message, so extra wording around them does not break the
  // test.
  const Case cases[] = {
      {"raising", {"lab_loaders.raising raised", "ValueError", "no scan in scan.bin"}},
      {"wrong_kind", {"lab_loaders.wrong_kind", "returned a str;"}},
      {"complex_elements", {"complex64", "not supported"}},
      {"foreign_value", {"[\"meta\"][\"when\"]", "Python object"}},
      {"text_keys_only", {"the key 1", "no text"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    const std::string message = errorOf(function(loaded, "lab_loaders", c.function));
    for (const auto& part : c.parts) EXPECT_NE(message.find(part), std::string::npos) << message;
  }
  // The interpreter is still usable after an error.
  EXPECT_TRUE(function(loaded, "lab_loaders", "zeta_volume")("x").isArray());
}

TEST(LoadFunctions, ResultsOfAnotherKindAreNamedWithTheirArticle) {
  const LoadedFunctions loaded = FileIO::load_functions(kLoaders / "stoppable_loaders.py");
  // The kind is named with its article ("an int"), not "a int".
  const std::string message = errorOf(function(loaded, "stoppable_loaders", "number"));
  EXPECT_NE(message.find("it returned an int;"), std::string::npos) << message;
}

namespace {

// Runs code on a thread of its own and interrupts the loader code until that
// thread ends; gives what the code threw.
std::string stoppedBy(const std::function<void()>& code) {
  std::string error = "no error";
  std::atomic<bool> done = false;
  std::thread runner([&] {
    try {
      code();
    } catch (const LoaderError& e) {
      error = e.what();
    }
    done = true;
  });
  // Gives the code 20 seconds to be stopped before the test aborts.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done && std::chrono::steady_clock::now() < give_up) {
    // The interrupt is repeated every 20 ms because a stop sent while no loader code runs is
    // dropped, so a single early one could miss the call.
    FileIO::interrupt_loaders();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!done) std::abort();  // the code cannot be stopped: nothing else would end this test
  runner.join();
  return error;
}

}  // namespace

TEST(LoadFunctions, LoaderCodeThatNeverReturnsCanBeStopped) {
  const LoadedFunctions loaded = FileIO::load_functions(kLoaders / "stoppable_loaders.py");
  const varnel::LoaderFunction& spin = function(loaded, "stoppable_loaders", "spin");
  const std::string call = stoppedBy([&] { spin("scan.bin"); });
  // A stopped call yields a fixed message naming the module and function.
  EXPECT_EQ(call, "The loader function stoppable_loaders.spin was stopped");

  // Python code that never returns while a file is being imported is stopped the same way, and the
  // message names the file.
  const std::string file = stoppedBy([] { FileIO::load_functions(kLoaders / "endless_at_import.py"); });
  EXPECT_NE(file.find("endless_at_import.py: running the loader file was stopped"), std::string::npos) << file;

  // Nothing of a stop is left over for the next call, nor sent when nothing runs.
  FileIO::interrupt_loaders();
  // number returns an int, so getting that error proves the call ran instead of meeting a leftover
  // stop.
  const varnel::LoaderFunction& number = function(loaded, "stoppable_loaders", "number");
  EXPECT_NE(errorOf(number).find("returned an int"), std::string::npos);
  const LoadedFunctions lab = FileIO::load_functions(kLoaders / "lab_loaders.py");
  EXPECT_TRUE(function(lab, "lab_loaders", "zeta_volume")("x").isArray());
}

// A stop asked while a loader call keeps Python's lock inside one C call
// returns at once, without waiting for the lock. The call writes
// more than a pipe holds in one call that keeps the lock
// (lock_keeping_loader.hold); its first bytes say it is under way.
TEST(LoadFunctions, AStopReturnsAtOnceWhileACallKeepsPythonsLock) {
  const LoadedFunctions loaded = FileIO::load_functions(kLoaders / "lock_keeping_loader.py");
  const varnel::LoaderFunction& hold = function(loaded, "lock_keeping_loader", "hold");
  // hold receives the path of a file holding the write end's descriptor number. The pid in the
  // file name keeps concurrent test runs apart.
  int pipe[2];
  ASSERT_EQ(pipe2(pipe, O_CLOEXEC), 0);
  const std::filesystem::path named = std::filesystem::temp_directory_path() / ("lock_keeping_" + std::to_string(getpid()));
  std::ofstream(named) << pipe[1];

  std::string error = "no error";
  std::thread caller([&] {
    try {
      hold(named.string());
    } catch (const LoaderError& e) {
      error = e.what();
    }
  });
  pollfd entered{.fd = pipe[0], .events = POLLIN, .revents = 0};
  // Waiting for the first bytes ensures hold is inside its lock-keeping write before the stop is
  // sent.
  ASSERT_EQ(poll(&entered, 1, -1), 1);
  // Takes what the call writes once the stop was asked, or 20 s on when it never returns.
  std::atomic<bool> asked = false, gaveUp = false;
  // Drains the pipe only after the stop was asked, so hold stays blocked holding the lock while
  // interrupt_loaders runs. If asked is not set within 20 seconds, gaveUp records that the
  // interrupt had to wait.
  std::thread reader([&] {
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20); !asked;)
      if (std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      else
        gaveUp = asked = true;
    char buffer[65536];
    // Reads at most 1 MiB, or until end of file or an error, which is enough to let hold's write
    // finish.
    for (std::size_t taken = 0; taken < (std::size_t{1} << 20);) {
      const ssize_t n = read(pipe[0], buffer, sizeof buffer);
      if (n <= 0) break;
      taken += static_cast<std::size_t>(n);
    }
  });
  // If this call waited for Python's lock, it could only return after the reader's 20-second
  // timeout, which sets gaveUp.
  FileIO::interrupt_loaders();
  // gaveUp is read before asked is set, so only a timeout can have made it true.
  const bool returnedWhileKept = !gaveUp;
  asked = true;
  reader.join();
  caller.join();
  close(pipe[0]);
  close(pipe[1]);
  std::filesystem::remove(named);
  EXPECT_TRUE(returnedWhileKept);
  // The stop reaches the call at its next instruction when it came in time; later it is dropped.
  EXPECT_TRUE(error == "no error" || error == "The loader function lock_keeping_loader.hold was stopped") << error;
  // A stop sent after the call ended does not hit the next one.
  const LoadedFunctions lab = FileIO::load_functions(kLoaders / "lab_loaders.py");
  EXPECT_TRUE(function(lab, "lab_loaders", "zeta_volume")("x").isArray());
}

TEST(LoadFunctions, FilesThatCannotBeLoaded) {
  // A missing file, a folder and a file that is not .py are each refused with a different
  // exception type.
  EXPECT_THROW(FileIO::load_functions(kLoaders / "missing.py"), varnel::FileNotFound);
  EXPECT_THROW(FileIO::load_functions(kLoaders), varnel::FileReadError) << "a folder";
  EXPECT_THROW(FileIO::load_functions(std::filesystem::path(LOADER_FILES_DIR) / ".." / "LoadFunctionsTest.cpp"),
               std::invalid_argument)
      << "only *.py files are run";
  struct Case {
    const char* file;
    const char* part;
  };
  // Errors raised while importing carry both Python's message and the file name.
  for (const Case& c : {Case{"raising_at_import.py", "this loader refuses to load"}, Case{"syntax_error.py", "SyntaxError"}}) {
    SCOPED_TRACE(c.file);
    try {
      FileIO::load_functions(kLoaders / c.file);
      ADD_FAILURE() << "no error";
    } catch (const LoaderError& e) {
      EXPECT_NE(std::string(e.what()).find(c.part), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.file), std::string::npos) << e.what();
    }
  }
}

TEST(LoadFunctions, FunctionsMayBeCalledAndDroppedOnAnyThread) {
  // volume outlives loaded, which shows a function stays usable after its LoadedFunctions is
  // destroyed.
  varnel::LoaderFunction volume;
  {
    const LoadedFunctions loaded = FileIO::load_functions(kLoaders / "lab_loaders.py");
    volume = function(loaded, "lab_loaders", "zeta_volume");
  }
  std::vector<Value> results(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i, copy = volume] { results[i] = copy("x"); });
  for (auto& t : threads) t.join();
  for (const Value& v : results) EXPECT_EQ(v.asArray().shape(), (varnel::Shape{2, 3, 4}));
  // The last handle is moved into another thread and reset there, so the Python function is
  // released off the thread that loaded it.
  std::thread([moved = std::move(volume)]() mutable { moved = nullptr; }).join();
}
