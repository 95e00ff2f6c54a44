#pragma once

// HDF5 as the v7.3 readers use it: handles, the types MATLAB stores its
// classes as, one-line errors, names as messages show them.
#include <hdf5.h>

#include <memory>
#include <string>

#include "host/utils/FileIOInternal.h"

namespace varnel::fileio {

// An HDF5 identifier closed with its own function.
class H5Handle {
 public:
  H5Handle(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
  ~H5Handle() {
    if (id_ >= 0) close_(id_);
  }
  H5Handle(const H5Handle&) = delete;
  H5Handle& operator=(const H5Handle&) = delete;
  hid_t get() const { return id_; }
  explicit operator bool() const { return id_ >= 0; }

 private:
  hid_t id_;
  herr_t (*close_)(hid_t);
};

// The little-endian type MATLAB stores each class as; HDF5 would convert
// any other quietly, so a damaged type message must not pass.
hid_t storedType(DType type);

// Whether a stored type is exactly that class, in either byte order; of a
// dataset packed by HDF5's n-bit filter (packed), also an integer of the
// class's size and sign keeping fewer bits (a uint16 of 12 bits), which
// HDF5 converts as it reads.
bool storedAs(hid_t stored, DType type, bool packed = false);

// Whether a dataset's creation properties pack its values with the n-bit filter.
bool packsBits(hid_t create);

// The type HDF5 reads a class into in memory.
hid_t nativeType(DType type);

// The innermost message of HDF5's error stack, for a one-line error, without
// the memory addresses some messages carry.
std::string hdf5Message();

// A name from the file as a message gives it: quoted when it is printable
// text, else said to be unreadable, so that no damaged bytes reach a message.
std::string named(const std::string& what, const std::string& name);

// Refuses a variable of which a part (part of its shape, its value …) has
// no data stored, which HDF5 would read as the fill value. A chunk never
// written and one whose index entry was lost look alike in the file: the
// message says both, and calls no valid file damaged.
[[noreturn]] void failUnstored(const Path& path, const std::string& name, const std::string& part = "part of its shape");

// Whether object has the attribute name; a FileReadError naming the file
// when its attributes are damaged.
bool hasAttribute(hid_t object, const char* name);

// HDF5 reads variable-length data from the file's global heap, whose
// loader loops for ever on some damaged heaps (an object of size 0): such
// a read is given a few seconds, which no real file comes near.
std::shared_ptr<void> heapReadDeadline(hid_t object);

}  // namespace varnel::fileio
