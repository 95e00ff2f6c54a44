#pragma once

// The variables of a v7.3 file and their classes, as HDF5 stores them
// (hdf5Variables in FileIOInternal.h): what MATLAB_class says, read in any
// form tools write it, checked against the type stored.
#include <hdf5.h>

#include <optional>
#include <string>
#include <vector>

#include "host/utils/FileIOInternal.h"

namespace varnel::fileio {

// The element type of a numeric or logical class name ("double", "logical").
std::optional<DType> classType(const std::string& name);

// A MATLAB_class attribute's text, however it is stored: fixed-length with
// any padding (MATLAB writes it null-terminated, h5py null-padded) or
// variable-length. Nothing when there is none; "" when it cannot be read.
std::optional<std::string> matlabClassOf(hid_t object);

// A class text as a message shows it: quoted when it is a plain word,
// else said to be unreadable, so that no damaged bytes reach a message.
std::string classText(const std::string& text);

// What a link that is no hard link names, in a message: MATLAB writes none,
// and HDF5 would follow it into another file (or another object of this
// one) that no check of this file covers.
std::string linkKind(H5L_type_t type);

// What a refusal says of a variable's name that is not UTF-8, as the v5
// road says it: matio and h5py would read it under another name, or none.
constexpr const char* kNameNotUtf8 = "a variable's name is not UTF-8 text";

// The variables at a file's root, in name order as matio lists them;
// "#refs#" and "#subsystem#" hold what variables refer to. A link among
// them, or a name that is not UTF-8, is refused.
std::vector<std::string> variableNames(const Path& path, hid_t root);

// What a dataset holds, as its class and its stored type say; a class that
// cannot be read, is unknown or does not fit the type stored, or data
// stored beside an extent of no element, is a FileReadError naming path and
// the variable.
Hdf5Dataset describeHdf5Dataset(const Path& path, const std::string& name, hid_t data);

}  // namespace varnel::fileio
