#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "host/core/CurveRecord.h"
#include "host/core/Errors.h"
#include "host/core/NdArray.h"
#include "host/core/ReadStop.h"
#include "host/core/Value.h"

namespace varnel {

// A file that exists but cannot be read as what was asked for (damaged,
// truncated, of another kind). The message names the file and the reason.
class FileReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DicomReadOptions {
  // Scale wider pixel data linearly from its own range to 0..255 as uint8;
  // 8-bit data is kept as it is.
  bool as_uint8 = true;
};

// A user loader function failed: running its file, the call itself, or
// turning its result into a value. The message carries Python's own.
class LoaderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Loader code the user stopped (interrupt_loaders), or left running.
class LoaderStopped : public LoaderError {
 public:
  using LoaderError::LoaderError;
};

// A user loader function: reads the file at a path (which need not exist) and
// gives a volume (a 3-D numeric array), a curve record (a dictionary) or none.
using LoaderFunction = std::function<Value(const std::string& path)>;
// Function name -> loader function, in the order the loader file defines them.
using LoaderFunctions = std::vector<std::pair<std::string, LoaderFunction>>;
// Module name -> its functions, in the order the modules were loaded.
using LoadedFunctions = std::vector<std::pair<std::string, LoaderFunctions>>;

// The entry of that name in a LoaderFunctions or LoadedFunctions list, or null.
template <class Named>
auto findNamed(Named& list, const std::string& name) -> decltype(&list.begin()->second) {
  for (auto& entry : list)
    if (entry.first == name) return &entry.second;
  return nullptr;
}

// The variable a .mat volume reader took, and how many of the file's
// variables were images or volumes to choose from.
struct MatVolumeChoice {
  std::string variable;
  std::int64_t candidates = 0;
};

// A variable of a .mat file as its header describes it.
struct MatVariableInfo {
  std::string name;
  bool isStruct = false;
  bool isImageOrVolume = false;  // what the volume readers may take (see read_mat_oct_file)
};

struct CurveWriteOptions {
  std::string compression = "gzip";  // the only one offered
};

// The host's file readers and writers. Every reader takes one path and gives
// a volume indexed (frame, row, column) or a curve record; it throws
// FileNotFound for a missing file and FileReadError for anything it cannot
// read (an allocation that fails included), never a partial result. A stop
// requested of the calling thread's ReadStop (host/core/ReadStop.h) ends a
// read with ReadCancelled.
//
// Formats:
//  - volume container (".foct", ".oct", ".ioct", ".ssada", ".octa"): a .vrn
//    file whose value is the 3-D numeric array itself (2-D = one frame);
//  - ".mat" through libmatio (v4, v5, v7.3): column-major data becomes a
//    row-major array of the same shape, so A(i,j,k) in the file is
//    element (i, j, k) here; structs become dictionaries, cells lists, 1x1
//    arrays numbers, character rows texts. Declared sizes are checked
//    against the file before matio allocates; compressed data is inflated
//    to its end and refused when its checksum fails. v7.3 files (HDF5) are
//    read in the reader process (see ReaderProcess.h), their numeric arrays
//    (of the volume and of the whole tree alike) straight through HDF5,
//    checked against their class (null-terminated or null-padded) and
//    extent, chunk by chunk: every chunk of the shape found, none sharing
//    bytes with another or with the index, none holding less than it
//    declares;
//  - ".dcm" through GDCM: monochrome images of 8 to 64 bits, compressed
//    transfer syntaxes and multi-frame images included (deflated files and
//    colour images are refused); a boundary DICOM is an encapsulated
//    document (0042,0011) holding the JSON record, MIME type
//    "application/json". The element structure, the image description and
//    RLE frame headers are checked before GDCM sees a file, since GDCM
//    asserts (ending the process) or misreads on some damaged input;
//  - ".json" boundaries: the record as a JSON object, curves as nested
//    frames x columns lists with null for a gap;
//  - ".vrn" boundaries and group files: see host/core/VrnCodec.h; a curve
//    file holds the record at its root or under "curve".
class FileIO {
 public:
  using Path = std::filesystem::path;

  // The volume container.
  static NdArray read_foct_file(const Path& path);   // ".foct", ".oct"
  static NdArray read_ioct_file(const Path& path);   // ".ioct"
  static NdArray read_ssada_file(const Path& path);  // ".ssada"
  static NdArray read_octa_file(const Path& path);   // ".octa"
  static NdArray read_volume_file(const Path& path);
  // Writes a 2-D or 3-D numeric array as a volume container (temporary file
  // and rename). Throws std::invalid_argument for another array and
  // vrn::VrnError when the file cannot be written.
  static void write_volume_file(const Path& path, const NdArray& volume);

  // ".mat": the named variable, or else the first 3-D numeric variable (the
  // OCTA reader prefers one whose name holds "octa", the OCT reader one whose
  // name does not), or else the first 2-D numeric one, which is given as one
  // frame (1, rows, columns). A variable with fewer than two dimensions
  // longer than 1 is neither an image nor a volume. The log names the
  // variable picked.
  static NdArray read_mat_oct_file(const Path& path, const std::string& variable = {});
  static NdArray read_mat_octa_file(const Path& path, const std::string& variable = {});
  // The same, choosing the variable, and telling which it took.
  static NdArray read_mat_oct_file(const Path& path, MatVolumeChoice& choice);
  static NdArray read_mat_octa_file(const Path& path, MatVolumeChoice& choice);
  // Every variable of a .mat file by name, in file order. Values of classes
  // without an equivalent here (complex, sparse, objects) become none. A cell
  // vector is a list; a cell of more dimensions longer than 1 nested lists
  // in row-major order (c{i,j} is item [i][j]).
  static Value read_mat_file(const Path& path);
  // The variables of a .mat file, in file order, from their headers alone:
  // quick whatever the size of their data.
  static std::vector<MatVariableInfo> read_mat_variable_info(const Path& path);

  // ".dcm" pixel data as (frames, rows, columns); one frame for a 2-D image.
  static NdArray read_dicom_file(const Path& path, const DicomReadOptions& options = {});

  // Curve records.
  static CurveRecordPtr read_curve_json_file(const Path& path);
  static CurveRecordPtr read_curve_dicom_file(const Path& path);
  static CurveRecordPtr read_curve_mat_file(const Path& path);
  static CurveRecordPtr read_curve_vrn_file(const Path& path);

  // A whole .vrn value tree (group files).
  static Value read_vrn_file(const Path& path);

  // User loader files: runs a Python file (*.py) afresh in the embedded
  // interpreter, which starts on the first call, and gives one module, named
  // after the file's stem, with the public top-level functions the file
  // defines (not those it imports), in definition order. Calling a function
  // passes the path text and converts its result: a NumPy array becomes an
  // array, a dict a dictionary (nested dicts, lists, numbers, texts and arrays
  // inside), None none; any other result, or a Python exception, throws
  // LoaderError. Throws FileNotFound for a missing file, std::invalid_argument
  // for a path that is no *.py file and LoaderError when running it fails.
  static LoadedFunctions load_functions(const Path& path);
  // Stops the loader code running now on any thread, a loader file being
  // run by load_functions or a loader function being called: Python raises
  // KeyboardInterrupt in it at its next instruction, and the call throws a
  // LoaderStopped saying it was stopped. Code waiting in a C call (sleep, a
  // blocking read) stops once that returns. Returns at once: the stop is
  // sent from a thread of its own once Python's lock is free, so the caller
  // never waits for code that keeps the lock; calls that start after it are
  // not stopped. Does nothing when none runs.
  static void interrupt_loaders();

  // Writes the record at the root of a .vrn file through a temporary file and
  // a rename: an existing file is replaced whole or left as it was. Throws
  // std::invalid_argument for another compression and vrn::VrnError (a
  // std::runtime_error) when the file cannot be written.
  static void write_curve_vrn_file(const Path& path, const CurveRecord& record, const CurveWriteOptions& options = {});

  // The extension of a path as the loaders compare it: from the last dot of
  // the final component, lower-cased ("scan.left.FOCT" -> ".foct"); empty
  // when the only dot opens the name (".foct") or there is none.
  static std::string extension(const Path& path);
};

}  // namespace varnel
