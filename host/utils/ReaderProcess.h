#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "host/core/Value.h"

namespace varnel {

// A reader that may run in a process of its own: the value of a file, given
// a free argument (a variable name, say).
using IsolatedReader = std::function<Value(const std::filesystem::path& file, const std::string& argument)>;

struct ReaderProcessOptions {
  // Who decodes, as messages name it: "the HDF5 reader".
  std::string decoder = "the reader";
  // Time the process is given before it is stopped; by default one minute
  // and 2 s more for every 10 MB of the file.
  std::optional<std::chrono::milliseconds> timeLimit;
  // The helper program; by default varnel-reader beside the host library.
  std::filesystem::path helper;
};

// Runs a file reader in a helper process started for the one read, so that
// a library that crashes or hangs on a damaged file (one we do not control)
// cannot take the host down with it, and ends with the host should the host
// be killed mid-read. The helper writes the value into a memory file the
// host maps: arrays are not copied on the host's side.
class ReaderProcess {
 public:
  // The value the helper's reader `reader` gives for file and argument.
  // Errors of the reader come back as they were thrown (FileNotFound,
  // FileReadError, else std::runtime_error); a helper that crashes, exits
  // without a value or outlives the time limit is a FileReadError naming the
  // file ("damaged: the HDF5 reader stopped (signal 11)"; "too slow to
  // read: ..." for the time limit, never called damage). A missing helper
  // is a std::runtime_error. A stop requested of the calling thread's
  // ReadStop kills the helper and ends the read with ReadCancelled.
  static Value read(const std::string& reader, const std::filesystem::path& file, const std::string& argument,
                    const ReaderProcessOptions& options = {});

  // The helper's side, for its main: argv holds the reader's name, the file
  // and the argument; the value or the error goes to file descriptor 3.
  // Gives the process's exit code.
  static int serve(int argc, char** argv, const std::map<std::string, IsolatedReader>& readers);

  // An array with its elements unset for a reader to fill: in the helper,
  // placed in the answer itself, so that handing it back copies nothing;
  // elsewhere an ordinary array.
  static NdArray allocate(DType type, Shape shape);

  // In the helper, while the token lives: a read that outlives limit ends
  // the helper at once with a FileReadError of that message, for library
  // calls that a damaged file can make loop for ever. Elsewhere nothing.
  static std::shared_ptr<void> deadline(std::chrono::milliseconds limit, std::string message);

  // varnel-reader beside the library holding this code (or in the bin
  // folder next to it).
  static std::filesystem::path defaultHelper();
};

}  // namespace varnel
