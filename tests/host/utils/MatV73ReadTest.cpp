// v7.3 .mat files as other tools write them, and damage their indexes and
// names may carry: read as the format allows, or refused naming the file.
#include <QTemporaryDir>

#include <hdf5.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "host/utils/FileIO.h"
#include "tests/host/utils/FileFixtures.h"
#include "tests/host/utils/ReadingPaths.h"

namespace varnel {
namespace {

using fixtures::MatVar;
using Path = std::filesystem::path;

class MatV73Read : public ::testing::Test {
 protected:
  Path path(const std::string& name) const { return Path(dir.path().toStdString()) / name; }
  QTemporaryDir dir;
};

// The roads a v7.3 file is read on.
using Road = std::pair<std::string, std::function<Value(const Path&)>>;
const std::vector<Road> kRoads = {
    {"volume", [](const Path& p) { return Value(FileIO::read_mat_oct_file(p)); }},
    {"tree", [](const Path& p) { return FileIO::read_mat_file(p); }},
    {"record", [](const Path& p) { return FileIO::read_curve_mat_file(p)->toValue(); }},
};

std::string errorOf(const std::function<void()>& read) {
  try {
    read();
  } catch (const FileReadError& e) {
    return e.what();
  }
  return "no error";
}

// Expects every road to refuse the file at p with exactly "<p>: <message>".
void expectEveryRoadRefuses(const Path& p, const std::string& message) {
  for (const auto& [road, read] : kRoads) {
    SCOPED_TRACE(road);
    EXPECT_EQ(errorOf([&] { read(p); }), p.string() + ": " + message);
  }
}

Dict dictOf(const std::vector<std::pair<std::string, Value>>& items) {
  Dict d;
  for (const auto& [key, value] : items) d.set(key, value);
  return d;
}

NdArray ramp(Shape shape) {
  NdArray a(DType::UInt16, std::move(shape));
  for (std::int64_t i = 0; i < a.size(); ++i) a.set(i, static_cast<double>(1 + i * 37 % 1000));
  return a;
}

// A dataset of HDF5's own (row-major) shape written from data already laid
// out so, with a MATLAB_class when className is not empty.
hid_t dataset(hid_t file, const std::string& name, hid_t fileType, hid_t memoryType, const std::vector<hsize_t>& dims,
              const void* data, const std::string& className, hid_t layout = H5P_DEFAULT) {
  const hid_t space = dims.empty() ? H5Screate(H5S_SCALAR) : H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
  const hid_t d = H5Dcreate2(file, name.c_str(), fileType, space, H5P_DEFAULT, layout, H5P_DEFAULT);
  H5Dwrite(d, memoryType, H5S_ALL, H5S_ALL, H5P_DEFAULT, data);
  if (!className.empty()) fixtures::setMatlabClass(d, className, true);
  H5Sclose(space);
  return d;
}

// A file holding volume as "vol" (uint16) in chunks of (2, 3, 5), through
// the filters that filter sets.
void chunkedVolume(const Path& p, const NdArray& volume, const std::function<void(hid_t layout)>& filter) {
  // HDF5's axes are MATLAB's reversed: the column-major copy.
  const NdArray stored = volume.permuted({2, 1, 0}).copy();
  const std::vector<hsize_t> dims(volume.shape().rbegin(), volume.shape().rend());
  fixtures::writeMat73File(p, [&](hid_t f) {
    const hid_t layout = H5Pcreate(H5P_DATASET_CREATE);
    const hsize_t chunk[3] = {5, 3, 2};
    H5Pset_chunk(layout, 3, chunk);
    filter(layout);
    H5Dclose(dataset(f, "vol", H5T_STD_U16LE, H5T_NATIVE_UINT16, dims, stored.bytes(), "uint16", layout));
    H5Pclose(layout);
  });
}

// A text as h5py stores a Python str: one variable-length string.
void vlenText(hid_t file, const std::string& name, const std::string& text, const std::string& className) {
  const hid_t type = H5Tcopy(H5T_C_S1);
  H5Tset_size(type, H5T_VARIABLE);
  H5Tset_cset(type, H5T_CSET_UTF8);
  const char* value = text.c_str();
  H5Dclose(dataset(file, name, type, type, {}, &value, className));
  H5Tclose(type);
}

// The bytes of the first version-1 chunk index node ("TREE", type 1) of a
// rank-3 dataset, and where its key i (stored bytes first) lies.
std::size_t chunkKey(const std::string& bytes, int i) {
  for (auto at = bytes.find("TREE"); at != std::string::npos; at = bytes.find("TREE", at + 1))
    if (bytes[at + 4] == 1 && bytes[at + 5] == 0) return at + 24 + static_cast<std::size_t>(i) * (8 + 8 * 4 + 8);
  throw std::runtime_error("no chunk index in fixture");
}

// One chunk-index entry whose stored size says 0: a plain chunk read with
// it would be read past its buffer, a deflated one is empty. Both refused.
TEST_F(MatV73Read, ChunkStoredAsEmptyIsRefused) {
  for (const auto filters : {fixtures::ChunkFilters::None, fixtures::ChunkFilters::Deflate}) {
    fixtures::writeMat73Datasets(path("good.mat"), {{"vol", ramp({4, 6, 5}), {2, 3, 5}, filters},
                                                    {"zpad", NdArray::full(DType::UInt8, {64, 128}, 1), {}, fixtures::ChunkFilters::None}});
    std::string bytes = fixtures::readBytes(path("good.mat"));
    for (const int chunk : {0, 1, 3}) {
      std::memset(bytes.data() + chunkKey(bytes, chunk), 0, 4);
      fixtures::writeBytes(path("empty-chunk.mat"), bytes);
      for (const auto& [road, read] : kRoads) {
        SCOPED_TRACE(road + " road, chunk " + std::to_string(chunk) + (filters == fixtures::ChunkFilters::None ? ", plain" : ", deflated"));
        EXPECT_EQ(errorOf([&] { read(path("empty-chunk.mat")); }),
                  path("empty-chunk.mat").string() + ": damaged: variable \"vol\" has a chunk whose stored size its index misstates");
      }
    }
  }
}

// What HDF5 allows and other tools write: each read as h5py reads it, on
// the tree road, the volume road and in the variable list.
TEST_F(MatV73Read, FilesOtherToolsWriteAreRead) {
  const NdArray volume = ramp({4, 6, 5});
  // HDF5's axes are MATLAB's reversed: the column-major copy.
  const NdArray stored = volume.permuted({2, 1, 0}).copy();
  const std::vector<hsize_t> dims = {5, 6, 4};
  const double number = 2.5;
  const char fixed[8] = "Up-Down";
  const std::vector<double> steps = {0, 1, 2, 3, 4, 5};
  const std::vector<std::int32_t> counts = {-3, 0, 7, 1 << 20, 5, -1};
  const struct {
    std::string what;
    std::function<void(hid_t)> build;
    Dict expected;
  } cases[] = {
      {"a dataset under a second name (hard link)",
       [&](hid_t f) {
         H5Dclose(dataset(f, "vol", H5T_STD_U16LE, H5T_NATIVE_UINT16, dims, stored.bytes(), "uint16"));
         H5Lcreate_hard(f, "vol", f, "vol_b", H5P_DEFAULT, H5P_DEFAULT);
       },
       dictOf({{"vol", volume}, {"vol_b", volume}})},
      {"numbers of no dimensions",
       [&](hid_t f) {
         H5Dclose(dataset(f, "x", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {}, &number, "double"));
         H5Dclose(dataset(f, "y", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {}, &number, ""));
       },
       dictOf({{"x", 2.5}, {"y", 2.5}})},
      {"texts as HDF5 strings",
       [&](hid_t f) {
         vlenText(f, "permute", "0,1,2", "");
         vlenText(f, "permute_char", "1,0,2", "char");
         const hid_t type = H5Tcopy(H5T_C_S1);
         H5Tset_size(type, 7);
         H5Tset_strpad(type, H5T_STR_NULLPAD);
         H5Dclose(dataset(f, "flip", type, type, {}, fixed, ""));
         H5Tclose(type);
       },
       dictOf({{"flip", "Up-Down"}, {"permute", "0,1,2"}, {"permute_char", "1,0,2"}})},
      {"big-endian data, chunked and deflated or contiguous",
       [&](hid_t f) {
         const hid_t layout = H5Pcreate(H5P_DATASET_CREATE);
         const hsize_t chunk[3] = {5, 3, 2};
         H5Pset_chunk(layout, 3, chunk);
         H5Pset_deflate(layout, 3);
         H5Dclose(dataset(f, "vol", H5T_STD_U16BE, H5T_NATIVE_UINT16, dims, stored.bytes(), "uint16", layout));
         H5Dclose(dataset(f, "vol_plain", H5T_STD_U16BE, H5T_NATIVE_UINT16, dims, stored.bytes(), "uint16"));
         H5Pclose(layout);
       },
       dictOf({{"vol", volume}, {"vol_plain", volume}})},
      {"vectors of one dimension, chunked or contiguous, beside a volume",
       [&](hid_t f) {
         H5Dclose(dataset(f, "vol", H5T_STD_U16LE, H5T_NATIVE_UINT16, dims, stored.bytes(), "uint16"));
         // As h5py writes numpy's arange(6.) in chunks of 3, with no class;
         // and as a tool that names MATLAB's class writes a vector.
         const hid_t layout = H5Pcreate(H5P_DATASET_CREATE);
         const hsize_t chunk[1] = {3};
         H5Pset_chunk(layout, 1, chunk);
         H5Dclose(dataset(f, "v", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {6}, steps.data(), "", layout));
         H5Dclose(dataset(f, "v_plain", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {6}, steps.data(), ""));
         H5Dclose(dataset(f, "v_int32", H5T_STD_I32BE, H5T_NATIVE_INT32, {6}, counts.data(), "int32", layout));
         H5Pclose(layout);
       },
       dictOf({{"v", NdArray::fromVector<double>({6}, steps)},
               {"v_int32", NdArray::fromVector<std::int32_t>({6}, counts)},
               {"v_plain", NdArray::fromVector<double>({6}, steps)},
               {"vol", volume}})},
  };
  const Path p = path("other-tool.mat");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fixtures::writeMat73File(p, c.build);
    try {
      EXPECT_EQ(FileIO::read_mat_file(p), Value(c.expected));
      if (c.expected.contains("vol")) {
        EXPECT_EQ(FileIO::read_mat_oct_file(p), volume);
      }
      std::vector<std::string> listed, expected;
      for (const MatVariableInfo& v : FileIO::read_mat_variable_info(p)) listed.push_back(v.name);
      for (const auto& [name, value] : c.expected) expected.push_back(name);
      EXPECT_EQ(listed, expected);
    } catch (const FileReadError& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// A filter this HDF5 lacks is named, not called damage.
TEST_F(MatV73Read, MissingFilterIsNamed) {
  const Path p = path("lzf.mat");
  // Optional: written unfiltered here, as this HDF5 lacks lzf too.
  chunkedVolume(p, ramp({4, 6, 5}), [](hid_t layout) { H5Pset_filter(layout, 32000, H5Z_FLAG_OPTIONAL, 0, nullptr); });
  expectEveryRoadRefuses(p, "variable \"vol\" uses lzf compression, which this reader does not support");
}

// The variable list agrees with the readers: a record and a volume whose
// classes are variable-length strings (as h5py writes a str), or whose
// struct keeps its field names as numpy's bytes, are listed, as the tree and
// record roads read them; and whatever one byte of a record is changed to,
// when the tree reads the file the list names its variables.
TEST_F(MatV73Read, VariableListAgreesWithTheReaders) {
  const std::vector<MatVar> record = {
      MatVar::structOf("curves", {MatVar::of("ILM", NdArray::full(DType::Float64, {2, 3}, 7))}),
      MatVar::textOf("flip", "Up-Down"),
      MatVar::of("volume_size", NdArray::fromVector<double>({1, 3}, {2, 64, 3})),
      MatVar::of("vol", ramp({4, 6, 5})),
  };
  const Path p = path("h5py.mat");
  fixtures::writeMat(p, record, fixtures::MatFlavour::V73);
  const std::string good = fixtures::readBytes(p);
  const auto names = [](const std::vector<MatVariableInfo>& list) {
    std::vector<std::string> n;
    for (const MatVariableInfo& v : list) n.push_back(v.name + (v.isStruct ? "/struct" : "") + (v.isImageOrVolume ? "/image" : ""));
    return n;
  };
  const std::vector<std::pair<std::string, std::function<void()>>> styles = {
      {"variable-length classes", [&] { fixtures::restyleMat73(p, fixtures::ClassStrings::VariableLength); }},
      {"fixed-length field names", [&] { fixtures::storeFieldListsFixedLength(p); }},
  };
  for (const auto& [style, restyle] : styles) {
    SCOPED_TRACE(style);
    fixtures::writeBytes(p, good);
    restyle();
    try {
      EXPECT_EQ(names(FileIO::read_mat_variable_info(p)),
                (std::vector<std::string>{"curves/struct", "flip", "vol/image", "volume_size"}));
      EXPECT_EQ(*FileIO::read_curve_mat_file(p)->curve("ILM"), NdArray::full(DType::Float32, {2, 3}, 7));
    } catch (const FileReadError& e) {
      ADD_FAILURE() << e.what();
    }
  }

  int read = 0;
  for (std::size_t at = 512; at < good.size(); at += 41) {
    std::string damaged = good;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x40);
    fixtures::writeBytes(p, damaged);
    Value tree;
    try {
      tree = FileIO::read_mat_file(p);
    } catch (const FileReadError&) {
      continue;
    }
    ++read;
    std::vector<std::string> keys, listed;
    for (const auto& [name, value] : tree.asDict()) keys.push_back(name);
    try {
      for (const MatVariableInfo& v : FileIO::read_mat_variable_info(p)) listed.push_back(v.name);
    } catch (const FileReadError& e) {
      ADD_FAILURE() << "byte " << at << ": the tree reads, the list refuses: " << e.what();
    }
    EXPECT_EQ(listed, keys) << "byte " << at;
  }
  EXPECT_GT(read, 0);
}

// The variable list reads the variables alone, never the items of their
// structs and cells (a file may hold hundreds of thousands): an item of an
// unknown class is told by the roads that read it, while the list names
// the variables.
TEST_F(MatV73Read, VariableListReadsNoItemsOfStructsAndCells) {
  const NdArray image = NdArray::full(DType::UInt8, {6, 5}, 3);
  const auto withDamagedItem = [&](const Path& p, bool inCell) {
    fixtures::writeMat73File(p, [&](hid_t f) {
      H5Dclose(dataset(f, "vol", H5T_STD_U8LE, H5T_NATIVE_UINT8, {5, 6}, image.bytes(), "uint8"));
      const hid_t curve = H5Gcreate2(f, "curve", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
      fixtures::setMatlabClass(curve, "struct");
      H5Dclose(dataset(curve, "ILM", H5T_STD_U8LE, H5T_NATIVE_UINT8, {5, 6}, image.bytes(), inCell ? "uint8" : "uinu8"));
      H5Gclose(curve);
      const hid_t refs = H5Gcreate2(f, "#refs#", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
      H5Dclose(dataset(refs, "a", H5T_STD_U8LE, H5T_NATIVE_UINT8, {5, 6}, image.bytes(), inCell ? "uinu8" : "uint8"));
      H5Gclose(refs);
      hobj_ref_t item{};
      H5Rcreate(&item, f, "/#refs#/a", H5R_OBJECT, -1);
      H5Dclose(dataset(f, "notes", H5T_STD_REF_OBJ, H5T_STD_REF_OBJ, {1, 1}, &item, "cell"));
    });
  };
  const Path p = path("items.mat");
  for (const bool inCell : {false, true}) {
    SCOPED_TRACE(inCell ? "an item of a cell" : "a field of a struct");
    withDamagedItem(p, inCell);
    std::vector<std::string> listed;
    for (const MatVariableInfo& v : FileIO::read_mat_variable_info(p))
      listed.push_back(v.name + (v.isStruct ? "/struct" : "") + (v.isImageOrVolume ? "/image" : ""));
    EXPECT_EQ(listed, (std::vector<std::string>{"curve/struct", "notes", "vol/image"}));
    EXPECT_NE(errorOf([&] { FileIO::read_mat_file(p); }).find("has an unknown class \"uinu8\""), std::string::npos);
  }
}

// Cells and empty arrays read from the classes the file holds, however
// padded: matio cuts a null-padded class (as h5py writes numpy's bytes) by
// its last letter, and would read such a cell, or its items, as nothing.
TEST_F(MatV73Read, CellsAndEmptiesReadWhateverTheirClassPadding) {
  const NdArray row = NdArray::fromVector<double>({1, 3}, {1, 2, 3});
  const NdArray square = NdArray::fromVector<std::uint8_t>({2, 2}, {1, 2, 3, 4});
  const std::vector<MatVar> variables = {
      MatVar::cellOf("C", {2, 2},
                     {MatVar::of("", row), MatVar::textOf("", "hello"),
                      MatVar::of("", NdArray::full(DType::Int32, {1, 1}, 7)), MatVar::of("", square)}),
      MatVar::cellOf("V", {1, 2}, {MatVar::textOf("", "a"), MatVar::of("", row)}),
      MatVar::of("e", NdArray(DType::Float64, {0, 3})),
  };
  // c{i,j} is [i][j]; a cell vector is a flat list.
  const Dict expected = dictOf({{"C", List{List{row, "hello"}, List{std::int64_t{7}, square}}},
                                {"V", List{"a", row}},
                                {"e", NdArray(DType::Float64, {0, 3})}});
  const Path p = path("cells.mat");
  for (const auto classes : {fixtures::ClassStrings::AsWritten, fixtures::ClassStrings::NullPadded}) {
    SCOPED_TRACE(classes == fixtures::ClassStrings::AsWritten ? "as written" : "null-padded classes");
    fixtures::writeMat(p, variables, fixtures::MatFlavour::V73);
    fixtures::restyleMat73(p, classes);
    try {
      EXPECT_EQ(FileIO::read_mat_file(p), Value(expected));
    } catch (const FileReadError& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// MATLAB stores an empty text or cell as its shape, marked MATLAB_empty:
// read as the v5 road reads the same values, "" and an empty cell (a text
// of more than two dimensions as none), not left to matio, which reads
// them as nothing.
TEST_F(MatV73Read, EmptyTextsAndCellsReadAsOnTheV5Road) {
  const Path v5 = path("empty5.mat");
  fixtures::writeMat(v5, {MatVar::cellOf("c", {0, 0}, {}), MatVar::textOf("t", "")}, fixtures::MatFlavour::V5);
  const Value fromV5 = FileIO::read_mat_file(v5);
  ASSERT_EQ(fromV5, Value(dictOf({{"c", List{}}, {"t", std::string()}})));
  const Path v73 = path("empty73.mat");
  fixtures::writeMat73File(v73, [&](hid_t f) {
    const std::uint64_t shape[3] = {0, 0, 2};
    for (const auto& [name, className, rank] :
         {std::tuple{"c", "cell", 2}, std::tuple{"t", "char", 2}, std::tuple{"t3", "char", 3}}) {
      const hid_t d = dataset(f, name, H5T_STD_U64LE, H5T_NATIVE_UINT64, {static_cast<hsize_t>(rank)}, shape, className);
      const hid_t scalar = H5Screate(H5S_SCALAR);
      const hid_t a = H5Acreate2(d, "MATLAB_empty", H5T_STD_U8LE, scalar, H5P_DEFAULT, H5P_DEFAULT);
      const std::uint8_t one = 1;
      H5Awrite(a, H5T_NATIVE_UINT8, &one);
      H5Aclose(a), H5Sclose(scalar), H5Dclose(d);
    }
  });
  EXPECT_EQ(FileIO::read_mat_file(v73), Value(dictOf({{"c", List{}}, {"t", std::string()}, {"t3", Value()}})));
}

// HDF5 messages that carry addresses in memory (a filter message declaring
// more values than it holds: "… current p = 0x55b8…") are told without them,
// the same on every run.
TEST_F(MatV73Read, MessagesCarryNoMemoryAddresses) {
  const Path p = path("filter.mat");
  fixtures::writeMat73Chunked(p, "vol", ramp({4, 6, 5}), {2, 3, 5});
  std::string bytes = fixtures::readBytes(p);
  const auto name = bytes.find("deflate");
  ASSERT_NE(name, std::string::npos);
  bytes[name - 1] = 1;  // the high byte of the filter's count of values
  fixtures::writeBytes(p, bytes);
  for (const auto& [road, read] : kRoads) {
    SCOPED_TRACE(road);
    const std::string error = errorOf([&] { read(p); });
    EXPECT_TRUE(error.ends_with("\"vol\" cannot be opened (ran off the end of the buffer)")) << error;
  }
}

// HDF5's loader of the heap holding variable-length classes loops for ever
// on an object of size 0: refused within seconds, not at the reader's limit.
TEST_F(MatV73Read, LoopingHeapIsRefusedQuickly) {
  const Path p = path("heap.mat");
  fixtures::writeMat(p, {MatVar::of("vol", ramp({4, 6, 5}))}, fixtures::MatFlavour::V73);
  fixtures::restyleMat73(p, fixtures::ClassStrings::VariableLength);
  std::string bytes = fixtures::readBytes(p);
  const auto heap = bytes.find("GCOL");
  ASSERT_NE(heap, std::string::npos);
  std::memset(bytes.data() + heap + 24, 0, 8);  // the first object's size
  fixtures::writeBytes(p, bytes);
  expectEveryRoadRefuses(p, "damaged: its heap of texts cannot be read (HDF5 loops on it)");
}

// A class HDF5 cannot tell the presence of (its attribute message damaged)
// is a damaged class, not a missing one: text is not read as its code units.
TEST_F(MatV73Read, UnreadableClassIsDamage) {
  const Path p = path("class.mat");
  fixtures::writeMat(p, {MatVar::textOf("flip", "Up-Down")}, fixtures::MatFlavour::V73);
  std::string bytes = fixtures::readBytes(p);
  const auto name = bytes.find("MATLAB_class");
  ASSERT_NE(name, std::string::npos);
  ASSERT_EQ(bytes.find("MATLAB_class", name + 1), std::string::npos);
  bytes[name - 8] = 0;  // the attribute message's version
  fixtures::writeBytes(p, bytes);
  expectEveryRoadRefuses(p, "damaged: variable \"flip\" has a damaged class");
}

// Text whose integer type is damaged (here its bits moved off the stored
// ones) would convert to other characters: refused, not handed to matio.
TEST_F(MatV73Read, TextOfADamagedTypeIsRefused) {
  const Path p = path("text-type.mat");
  const std::u16string text = u"Up-Down";
  fixtures::writeMat73File(p, [&](hid_t f) {
    const hid_t type = H5Tcopy(H5T_STD_U16LE);
    H5Tset_precision(type, 8);
    H5Tset_offset(type, 8);
    H5Dclose(dataset(f, "flip", type, H5T_NATIVE_UINT16, {text.size(), 1}, text.data(), "char"));
    H5Tclose(type);
  });
  for (const auto& [road, read] : {kRoads[1], kRoads[2]}) {
    SCOPED_TRACE(road);
    EXPECT_EQ(errorOf([&] { read(p); }), p.string() + ": damaged: variable \"flip\" is not stored as its class char says");
  }
}

// Headers whose damage HDF5 would read past, each refused on every road and
// by the variable list: a number type off every standard layout (HDF5 would
// convert it to other values), an attribute message that cannot be decoded
// (it may be the one marking an array empty), a class text with bytes after
// its padding (its size damaged) or in a character set no HDF5 writes.
TEST_F(MatV73Read, DamagedHeadersAreRefused) {
  const double number = 2.5;
  const std::u16string text = u"Up-Down";
  const struct {
    std::string what;
    std::function<void(const Path&)> write;
    std::string message;
  } cases[] = {
      {"a number without its exponent bias",
       [&](const Path& p) {
         fixtures::writeMat73File(p, [&](hid_t f) {
           const hid_t type = H5Tcopy(H5T_IEEE_F64LE);
           H5Tset_ebias(type, 0);
           H5Dclose(dataset(f, "x", type, H5T_NATIVE_DOUBLE, {}, &number, ""));
           H5Tclose(type);
         });
       },
       "damaged: variable \"x\" is stored as a number of no standard layout"},
      {"an attribute message of no known version",
       [&](const Path& p) {
         fixtures::writeMat(p, {MatVar::textOf("flip", "Up-Down")}, fixtures::MatFlavour::V73);
         std::string bytes = fixtures::readBytes(p);
         const auto name = bytes.find("MATLAB_int_decode");
         ASSERT_NE(name, std::string::npos);
         bytes[name - 8] = 0;  // the attribute message's version
         fixtures::writeBytes(p, bytes);
       },
       "damaged: object \"flip\" has damaged attributes (bad version number for attribute message)"},
      {"a class with bytes after its padding",
       [&](const Path& p) {
         fixtures::writeMat73File(p, [&](hid_t f) {
           const hid_t d = dataset(f, "flip", H5T_STD_U16LE, H5T_NATIVE_UINT16, {text.size(), 1}, text.data(), "");
           const hid_t type = H5Tcopy(H5T_C_S1);
           H5Tset_size(type, 8);
           H5Tset_strpad(type, H5T_STR_NULLPAD);
           const hid_t scalar = H5Screate(H5S_SCALAR);
           const hid_t attribute = H5Acreate2(d, "MATLAB_class", type, scalar, H5P_DEFAULT, H5P_DEFAULT);
           H5Awrite(attribute, type, "char\0\x0c\0@");
           H5Aclose(attribute), H5Sclose(scalar), H5Tclose(type), H5Dclose(d);
         });
       },
       "damaged: variable \"flip\" has a damaged class"},
      {"a class in a character set HDF5 does not know",
       [&](const Path& p) {
         fixtures::writeMat(p, {MatVar::of("img", NdArray::full(DType::UInt8, {6, 5}, 3))}, fixtures::MatFlavour::V73);
         std::string bytes = fixtures::readBytes(p);
         const auto name = bytes.find("MATLAB_class");
         ASSERT_NE(name, std::string::npos);
         ASSERT_EQ(bytes[name + 16] & 0x0f, 3);  // the string type after the padded name
         bytes[name + 17] = static_cast<char>(bytes[name + 17] | 0x40);  // character set 4
         fixtures::writeBytes(p, bytes);
       },
       "damaged: variable \"img\" has a damaged class"},
  };
  const Path p = path("headers.mat");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.write(p);
    expectEveryRoadRefuses(p, c.message);
    EXPECT_EQ(errorOf([&] { FileIO::read_mat_variable_info(p); }), p.string() + ": " + c.message);
  }
}

// Text ends at its last character that is not NUL, as the v5 road (and
// scipy) give it, whichever reader of the tree reads it; NULs inside stay.
TEST_F(MatV73Read, TextEndsAtItsLastCharacterThatIsNotNul) {
  const Path p = path("nul.mat");
  for (const auto flavour : {fixtures::MatFlavour::V5, fixtures::MatFlavour::V73}) {
    SCOPED_TRACE(flavour == fixtures::MatFlavour::V5 ? "v5" : "v7.3");
    fixtures::writeMat(p, {MatVar::textOf("permute", std::string("0,1\0,2\0\0", 8))}, flavour);
    EXPECT_EQ(FileIO::read_mat_file(p), Value(dictOf({{"permute", std::string("0,1\0,2", 6)}})));
  }
}

// Names whose bytes are damaged never reach a message as they are: one
// that is UTF-8 but unprintable is told as unreadable; one that is not
// UTF-8 is refused as the v5 road refuses it, at the root or inside a
// struct (a record's "flip" would read as a field no record has) by the
// roads that read the struct; the variable list reads no struct's fields.
TEST_F(MatV73Read, UnprintableNamesAreNotShown) {
  const NdArray image = NdArray::full(DType::UInt8, {6, 5}, 3);
  const Path p = path("names.mat");
  fixtures::writeMat73File(p, [&](hid_t f) {
    H5Dclose(dataset(f, "\x01", H5T_STD_U8LE, H5T_NATIVE_UINT8, {5, 6}, image.bytes(), "uinu8"));
  });
  expectEveryRoadRefuses(p, "damaged: variable with an unreadable name has an unknown class \"uinu8\"");

  const std::vector<MatVar> record = {
      MatVar::structOf("curves", {MatVar::of("ILM", NdArray::full(DType::Float64, {2, 3}, 7))}),
      MatVar::textOf("flip", "Up-Down"), MatVar::textOf("permute", "0,1,2"),
      MatVar::of("vol", ramp({4, 6, 5}))};
  for (const bool nested : {false, true}) {
    SCOPED_TRACE(nested ? "a struct's field" : "a variable");
    fixtures::writeMat(p, nested ? std::vector<MatVar>{MatVar::structOf("curve", record)} : record, fixtures::MatFlavour::V73);
    std::string bytes = fixtures::readBytes(p);
    const auto at = bytes.find("flip");
    ASSERT_NE(at, std::string::npos);
    bytes[at + 2] = '\x97';
    fixtures::writeBytes(p, bytes);
    const std::string message = nested ? "damaged: a name inside variable \"curve\" is not UTF-8 text"
                                       : "damaged: a variable's name is not UTF-8 text";
    for (const auto& [road, read] : kRoads) {
      if (nested && road == "volume") continue;  // holds no volume
      SCOPED_TRACE(road);
      EXPECT_EQ(errorOf([&, read = read] { read(p); }), p.string() + ": " + message);
    }
    if (nested)
      EXPECT_EQ(FileIO::read_mat_variable_info(p).size(), 1u);
    else
      EXPECT_EQ(errorOf([&] { FileIO::read_mat_variable_info(p); }), p.string() + ": " + message);
  }
}

// HDF5's own messages quote names from the file: a damaged one is told as
// the readers tell unreadable names, its bytes never shown.
TEST_F(MatV73Read, Hdf5MessagesShowNoDamagedNames) {
  const Path p = path("lost.mat");
  fixtures::writeMat(p, {MatVar::of("vol", ramp({4, 6, 5})), MatVar::textOf("flip", "Up-Down"), MatVar::textOf("zz", "x")},
                     fixtures::MatFlavour::V73);
  std::string bytes = fixtures::readBytes(p);
  // "vol" made "\x7fol": after "zz" in byte order, so that HDF5's look-up
  // of the name in its index fails, and quotes it.
  const auto at = bytes.find("vol");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = '\x7f';
  fixtures::writeBytes(p, bytes);
  for (const auto& [road, read] : kRoads) {
    SCOPED_TRACE(road);
    const std::string error = errorOf([&, read = read] { read(p); });
    EXPECT_NE(error.find("(object with an unreadable name doesn't exist)"), std::string::npos) << error;
    EXPECT_EQ(error.find("\x7f"), std::string::npos) << error;
  }
}

// Integers of 64 bits read exactly on every road of both formats, never
// through a double: 2^62 + 1 as itself; a uint64 beyond int64's range as
// the 1x1 uint64 array that holds it, never wrapped to a negative number.
TEST_F(MatV73Read, SixtyFourBitIntegersReadExactly) {
  const std::int64_t big = (std::int64_t{1} << 62) + 1;
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  const NdArray mostArray = NdArray::fromVector<std::uint64_t>({1, 1}, {most});
  const Value expected = dictOf({{"big", big},
                                 {"huge", mostArray},
                                 {"least", std::numeric_limits<std::int64_t>::min()},
                                 {"within", static_cast<std::int64_t>(most >> 1)}});
  const Path p = path("int64.mat");
  for (const auto flavour : {fixtures::MatFlavour::V5, fixtures::MatFlavour::V5Compressed, fixtures::MatFlavour::V73}) {
    SCOPED_TRACE(static_cast<int>(flavour));
    fixtures::writeMat(p, {MatVar::of("big", NdArray::fromVector<std::int64_t>({1, 1}, {big})), MatVar::of("huge", mostArray),
                           MatVar::of("least", NdArray::fromVector<std::int64_t>({1, 1}, {std::numeric_limits<std::int64_t>::min()})),
                           MatVar::of("within", NdArray::fromVector<std::uint64_t>({1, 1}, {most >> 1}))},
                       flavour);
    EXPECT_EQ(FileIO::read_mat_file(p), expected);
  }
  // As h5py writes Python's numbers: of no dimensions.
  fixtures::writeMat73File(p, [&](hid_t f) {
    const std::int64_t least = std::numeric_limits<std::int64_t>::min(), within = static_cast<std::int64_t>(most >> 1);
    H5Dclose(dataset(f, "big", H5T_STD_I64LE, H5T_NATIVE_INT64, {}, &big, "int64"));
    H5Dclose(dataset(f, "huge", H5T_STD_U64LE, H5T_NATIVE_UINT64, {}, &most, ""));
    H5Dclose(dataset(f, "least", H5T_STD_I64LE, H5T_NATIVE_INT64, {}, &least, ""));
    H5Dclose(dataset(f, "within", H5T_STD_U64LE, H5T_NATIVE_UINT64, {}, &within, "uint64"));
  });
  EXPECT_EQ(FileIO::read_mat_file(p), expected);
}

// A char array of one-byte codes holds MATLAB's characters of those codes:
// "caf\xe9" is "café", as its uint16 twin; codes below 0 are no characters.
// UTF-16 units decode as the v5 road decodes them: a surrogate pair is one
// character, a surrogate without its partner U+FFFD, never "?".
// An HDF5 string that is not UTF-8 is refused naming its encoding: no text
// that is not UTF-8 is ever returned.
TEST_F(MatV73Read, TextIsReadAsUtf8OrRefused) {
  const std::string cafe = "caf\xc3\xa9";
  const std::vector<std::uint8_t> bytes = {'c', 'a', 'f', 0xe9};
  const std::u16string units = u"caf\u00e9";
  const std::u16string lone = {u'a', 0xd800, u'b', 0xdc00}, pair = u"x\U0001F600";
  const Path p = path("cafe.mat");
  fixtures::writeMat73File(p, [&](hid_t f) {
    H5Dclose(dataset(f, "bytes", H5T_STD_U8LE, H5T_NATIVE_UINT8, {4, 1}, bytes.data(), "char"));
    H5Dclose(dataset(f, "units", H5T_STD_U16LE, H5T_NATIVE_UINT16, {4, 1}, units.data(), "char"));
    H5Dclose(dataset(f, "lone", H5T_STD_U16LE, H5T_NATIVE_UINT16, {4, 1}, lone.data(), "char"));
    H5Dclose(dataset(f, "pair", H5T_STD_U16LE, H5T_NATIVE_UINT16, {3, 1}, pair.data(), "char"));
  });
  EXPECT_EQ(FileIO::read_mat_file(p), Value(dictOf({{"bytes", cafe},
                                                    {"lone", "a\uFFFDb\uFFFD"},
                                                    {"pair", "x\U0001F600"},
                                                    {"units", cafe}})));

  const std::string message = ": variable \"s\" holds text in an encoding other than UTF-8, which this reader does not support";
  const struct {
    std::string what;
    std::function<void(hid_t)> build;
    std::string error;
  } refused[] = {
      {"int8 codes below 0",
       [&](hid_t f) { H5Dclose(dataset(f, "s", H5T_STD_I8LE, H5T_NATIVE_INT8, {4, 1}, bytes.data(), "char")); },
       ": damaged: variable \"s\" holds character codes below 0"},
      {"a fixed-length string of Latin-1",
       [&](hid_t f) {
         const hid_t type = H5Tcopy(H5T_C_S1);
         H5Tset_size(type, 4);
         H5Tset_strpad(type, H5T_STR_NULLPAD);
         H5Dclose(dataset(f, "s", type, type, {}, bytes.data(), ""));
         H5Tclose(type);
       },
       message},
      {"a variable-length string of Latin-1", [&](hid_t f) { vlenText(f, "s", "caf\xe9", ""); }, message},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    fixtures::writeMat73File(p, c.build);
    for (const auto& [road, read] : {kRoads[1], kRoads[2]}) {
      SCOPED_TRACE(road);
      EXPECT_EQ(errorOf([&, read = read] { read(p); }), p.string() + c.error);
    }
  }
}

// A chunk's stored size is checked against the filters its mask leaves
// applied, and no more strictly: shuffled chunks with a Fletcher-32
// checksum, uncompressed, take 4 bytes more than their data.
TEST_F(MatV73Read, ChunksWithAChecksumRead) {
  const NdArray volume = ramp({4, 6, 5});
  const Path p = path("fletcher.mat");
  chunkedVolume(p, volume, [](hid_t layout) {
    H5Pset_shuffle(layout);
    H5Pset_fletcher32(layout);
  });
  for (const auto& [road, read] : kRoads) {
    if (road == "record") continue;
    SCOPED_TRACE(road);
    try {
      EXPECT_EQ(read(p), road == "volume" ? Value(volume) : Value(dictOf({{"vol", volume}})));
    } catch (const FileReadError& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// The record every file below holds beside what it shows, written by
// matio: curves ILM, RPE, BM in that order.
std::vector<MatVar> recordVariables() {
  return {MatVar::structOf("curves", {MatVar::of("ILM", NdArray::full(DType::Float64, {2, 3}, 7)),
                                      MatVar::of("RPE", NdArray::full(DType::Float64, {2, 3}, 8)),
                                      MatVar::of("BM", NdArray::full(DType::Float64, {2, 3}, 9))})};
}

// Adds datasets to a v7.3 file with the HDF5 C API.
void addTo(const Path& p, const std::function<void(hid_t file)>& build) {
  const hid_t file = H5Fopen(p.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
  ASSERT_GE(file, 0);
  build(file);
  H5Fclose(file);
}

// An array in MATLAB's shape written as MATLAB lays it out (HDF5's axes
// reversed), of that class, NUL-terminated as MATLAB writes it (without the
// MATLAB_int_decode that matio needs of a logical array) or NUL-padded.
void matlabArray(hid_t file, const std::string& name, const NdArray& a, hid_t fileType, hid_t memoryType,
                 const std::string& className, bool nullPadded) {
  const NdArray stored = a.permuted([&] {
    std::vector<int> axes;
    for (int i = static_cast<int>(a.ndim()) - 1; i >= 0; --i) axes.push_back(i);
    return axes;
  }()).copy();
  const std::vector<hsize_t> dims(a.shape().rbegin(), a.shape().rend());
  const hid_t space = H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
  const hid_t d = H5Dcreate2(file, name.c_str(), fileType, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  H5Dwrite(d, memoryType, H5S_ALL, H5S_ALL, H5P_DEFAULT, stored.bytes());
  fixtures::setMatlabClass(d, className, nullPadded);
  H5Sclose(space);
  H5Dclose(d);
}

NdArray ramp4d(DType type) {
  NdArray a(type, {2, 1, 3, 2});
  for (std::int64_t i = 0; i < a.size(); ++i) a.set(i, static_cast<double>(i % 5 == 0 ? 0 : 1 + i));
  return a;
}

// Valid files that matio alone misreads, read on every road as h5py reads
// them: a logical array without MATLAB_int_decode (matio reads it as
// nothing) beside an array of four dimensions or a complex one, which matio
// reads; a logical array of four dimensions alone; an array of four
// dimensions whose class is NUL-padded (matio reads no class); a chunked
// vector of one dimension without a class (matio reads no class).
TEST_F(MatV73Read, ArraysMatioMisreadsAreReadBesideAnything) {
  const NdArray mask = NdArray::fromVector<bool>({1, 3}, {true, false, true});
  const NdArray doubles = ramp4d(DType::Float64);
  NdArray logical4d(DType::Bool, {2, 1, 3, 2});
  for (std::int64_t i = 0; i < logical4d.size(); ++i) logical4d.set(i, i % 3 == 0);
  const NdArray mask8 = NdArray::fromVector<std::uint8_t>({1, 3}, {1, 0, 1});
  const std::vector<double> steps = {0, 1, 2, 3, 4, 5};
  struct Case {
    std::string name;
    std::function<void(hid_t)> add;
    std::vector<std::pair<std::string, Value>> expected;
  };
  const std::vector<Case> cases = {
      {"a logical beside a 4-D array",
       [&](hid_t f) {
         matlabArray(f, "mask", mask8, H5T_STD_U8LE, H5T_NATIVE_UINT8, "logical", false);
         matlabArray(f, "z", doubles, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, "double", false);
       },
       {{"mask", mask}, {"z", doubles}}},
      {"a logical beside a complex array",
       [&](hid_t f) {
         matlabArray(f, "mask", mask8, H5T_STD_U8LE, H5T_NATIVE_UINT8, "logical", false);
         const hid_t complex = H5Tcreate(H5T_COMPOUND, 16);
         H5Tinsert(complex, "real", 0, H5T_IEEE_F64LE);
         H5Tinsert(complex, "imag", 8, H5T_IEEE_F64LE);
         const double parts[4] = {1, 2, 3, 4};
         const hsize_t dims[2] = {2, 1};
         const hid_t space = H5Screate_simple(2, dims, nullptr);
         const hid_t d = H5Dcreate2(f, "zc", complex, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
         H5Dwrite(d, complex, H5S_ALL, H5S_ALL, H5P_DEFAULT, parts);
         fixtures::setMatlabClass(d, "double");
         H5Dclose(d), H5Sclose(space), H5Tclose(complex);
       },
       {{"mask", mask}}},
      {"a 4-D logical alone",
       [&](hid_t f) { matlabArray(f, "m4", ramp4d(DType::UInt8), H5T_STD_U8LE, H5T_NATIVE_UINT8, "logical", false); },
       {{"m4", [] {
          const NdArray bytes = ramp4d(DType::UInt8);
          NdArray bits(DType::Bool, bytes.shape());
          for (std::int64_t i = 0; i < bytes.size(); ++i) bits.set(i, bytes.get(i) != 0);
          return Value(bits);
        }()}}},
      {"a 4-D array of a NUL-padded class",
       [&](hid_t f) { matlabArray(f, "z", doubles, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, "double", true); },
       {{"z", doubles}}},
      {"a vector of one dimension in chunks, as h5py writes one",
       [&](hid_t f) {
         const hid_t layout = H5Pcreate(H5P_DATASET_CREATE);
         const hsize_t chunk[1] = {3};
         H5Pset_chunk(layout, 1, chunk);
         H5Dclose(dataset(f, "v", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {6}, steps.data(), "", layout));
         H5Pclose(layout);
       },
       {{"v", NdArray::fromVector<double>({6}, steps)}}},
  };
  const Path p = path("mixed.mat");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::writeMat(p, recordVariables(), fixtures::MatFlavour::V73);
    addTo(p, c.add);
    try {
      const Dict tree = FileIO::read_mat_file(p).asDict();
      for (const auto& [name, value] : c.expected) {
        ASSERT_TRUE(tree.contains(name)) << name;
        EXPECT_EQ(tree.at(name), value) << name;
      }
      EXPECT_EQ(tree.at("curves").asDict().size(), 3u);
      EXPECT_EQ(*FileIO::read_curve_mat_file(p)->curve("BM"), NdArray::full(DType::Float32, {2, 3}, 9));
      EXPECT_EQ(FileIO::read_mat_variable_info(p).size(), tree.size());
    } catch (const FileReadError& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// Every place text occurs in bytes.
std::vector<std::size_t> occurrences(const std::string& bytes, const std::string& text) {
  std::vector<std::size_t> at;
  for (auto n = bytes.find(text); n != std::string::npos; n = bytes.find(text, n + 1)) at.push_back(n);
  return at;
}

std::string le64(std::uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
std::string le32(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// Where an object lies (its header's address, as the file's own addresses
// count it, from the end of the user block).
haddr_t addressOf(const Path& p, const std::string& name) {
  const hid_t file = H5Fopen(p.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  H5O_info_t info{};
  H5Oget_info_by_name2(file, name.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT);
  H5Fclose(file);
  return info.addr;
}

// The name of the one object in a v7.3 file's "#refs#" group that is a cell's item.
std::string refsItem(const Path& p) {
  const hid_t file = H5Fopen(p.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  std::vector<std::string> names;
  H5Literate_by_name(
      file, "#refs#", H5_INDEX_NAME, H5_ITER_INC, nullptr,
      [](hid_t, const char* name, const H5L_info_t*, void* out) -> herr_t {
        static_cast<std::vector<std::string>*>(out)->push_back(name);
        return 0;
      },
      &names, H5P_DEFAULT);
  H5Fclose(file);
  for (const std::string& n : names)
    if (n != "a") return "#refs#/" + n;  // "a": matio's placeholder for empty items
  return "#refs#/" + names.front();
}

// bytes with the first occurrence of from at or after start replaced.
std::string replacedFrom(std::string bytes, std::size_t start, const std::string& from, const std::string& to) {
  const auto at = bytes.find(from, start);
  if (at == std::string::npos) throw std::runtime_error("pattern not in fixture");
  return bytes.replace(at, from.size(), to);
}

// Damage h5py refuses, refused on every road that reads the part damaged,
// never read as something else: a struct's field list whose heap address
// is damaged (its members in name order would reorder the curves); a 1x1
// of which one extent became 0, whatever its class padding (read as an
// empty array, or as nothing); a link back at the group holding it, and a
// cell holding itself (HDF5's walk, and matio, recurse until the stack
// runs out). The variable list reads no cell's items.
TEST_F(MatV73Read, DamageIsRefusedNeverReadAsSomethingElse) {
  const Path p = path("damaged.mat");
  struct Case {
    std::string name;
    std::function<std::string()> make;  // the damaged file's bytes
    std::string error;
    std::vector<std::string> roads;
  };
  const auto record = [&] {
    fixtures::writeMat(p, recordVariables(), fixtures::MatFlavour::V73);
    return fixtures::readBytes(p);
  };
  const auto scalar = [&](bool nullPadded) {
    fixtures::writeMat(p, recordVariables(), fixtures::MatFlavour::V73);
    addTo(p, [&](hid_t f) {
      matlabArray(f, "x", NdArray::full(DType::Float64, {1, 1}, 4), H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, "double", nullPadded);
    });
    // Its dataspace: rank 2, extents 1 and 1 (of 8 bytes each), the first made 0.
    const std::string bytes = fixtures::readBytes(p);
    const std::string extents = le64(1) + le64(1);
    const std::size_t header = 512 + addressOf(p, "x");
    return replacedFrom(bytes, header, extents, le64(0) + le64(1));
  };
  const auto cell = [&] {
    fixtures::writeMat(p, {MatVar::cellOf("c", {1, 1}, {MatVar::of("", NdArray::full(DType::Float64, {1, 1}, 2.5))})},
                       fixtures::MatFlavour::V73);
    return fixtures::readBytes(p);
  };
  const std::vector<Case> cases = {
      {"field list heap address",
       [&] {
         std::string bytes = record();
         const std::size_t heap = bytes.find("GCOL");
         // Each name's heap id: its collection's address, then its index.
         return replacedFrom(bytes, 512, le64(heap - 512), le64(heap - 512 + 64));
       },
       "damaged: the field list of struct \"curves\" lies in a damaged heap (its collection lacks its signature)",
       {"tree", "record"}},
      {"extent 0, NUL-terminated class", [&] { return scalar(false); }, "damaged: variable \"x\" declares no elements (1, 0) but stores data",
       {"tree", "record", "headers"}},
      {"extent 0, NUL-padded class", [&] { return scalar(true); }, "damaged: variable \"x\" declares no elements (1, 0) but stores data",
       {"tree", "record", "headers"}},
      {"a link back at #refs#",
       [&] {
         const std::string bytes = cell();
         // The item's entry in the symbol table of "#refs#" made to point at "#refs#".
         const std::size_t table = bytes.find("SNOD");
         return replacedFrom(bytes, table, le64(addressOf(p, refsItem(p))), le64(addressOf(p, "#refs#")));
       },
       "damaged: group \"#refs#\" holds a link back to itself", {"tree"}},
      {"a cell holding itself",
       [&] {
         std::string bytes = cell();
         // The cell's one reference, to its item, made to name the cell:
         // the item's address outside the symbol table's entries.
         const std::string item = le64(addressOf(p, refsItem(p)));
         const std::size_t table = bytes.find("SNOD");
         for (auto at = bytes.find(item, 512); at != std::string::npos; at = bytes.find(item, at + 1))
           if (at < table || at > table + 8 + 40 * 32) return bytes.replace(at, 8, le64(addressOf(p, "c")));
         throw std::runtime_error("no reference in fixture");
       },
       "damaged: cell \"c\" holds itself", {"tree"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = c.make();
    fixtures::writeBytes(p, bytes);
    for (const auto& road : testing::matRoads({"tree", "record", "headers"})) {
      if (std::find(c.roads.begin(), c.roads.end(), road.name) == c.roads.end()) continue;
      SCOPED_TRACE(road.name);
      testing::expectRefused([&] { road.read(p); }, "damaged.mat: " + c.error);
    }
  }
}

}  // namespace
}  // namespace varnel

// HDF5's checksum of its metadata (Jenkins' lookup3), exported by the library.
extern "C" std::uint32_t H5_checksum_metadata(const void* data, std::size_t len, std::uint32_t initval);

namespace varnel {
namespace {

// A file in a format newer than this HDF5 reads is told so on every road,
// not called damaged: a dataset's layout message of version 5, and a
// superblock of version 4 (each with its checksum made anew, as a newer
// HDF5 writes it).
TEST_F(MatV73Read, NewerHdf5FormatIsToldNotCalledDamage) {
  const Path p = path("newer.mat");
  const NdArray volume = ramp({4, 6, 5});
  fixtures::writeMat73File(
      p,
      [&](hid_t f) {
        const NdArray stored = volume.permuted({2, 1, 0}).copy();
        const std::vector<hsize_t> dims(volume.shape().rbegin(), volume.shape().rend());
        H5Dclose(dataset(f, "vol", H5T_STD_U16LE, H5T_NATIVE_UINT16, dims, stored.bytes(), "uint16"));
      },
      true);
  ASSERT_EQ(FileIO::read_mat_oct_file(p), volume);
  const std::string good = fixtures::readBytes(p);
  // The superblock (version 2 or 3) after the user block: 48 bytes, the last 4 its checksum.
  std::string superblock4 = good;
  ASSERT_GE(superblock4[512 + 8], 2);
  superblock4[512 + 8] = 4;
  const std::uint32_t superSum = H5_checksum_metadata(superblock4.data() + 512, 44, 0);
  std::memcpy(superblock4.data() + 512 + 44, &superSum, 4);
  // The dataset's object header ("OHDR", version 2): flags byte 5, then
  // times and attribute phase counts as its flags say, the size of its first
  // chunk, its messages (type, size, flags), its checksum.
  std::string layout5 = good;
  const std::size_t header = layout5.find("OHDR", 512 + addressOf(p, "vol"));
  ASSERT_NE(header, std::string::npos);
  const auto flags = static_cast<std::uint8_t>(layout5[header + 5]);
  std::size_t at = header + 6 + ((flags & 0x20) ? 16 : 0) + ((flags & 0x10) ? 4 : 0);
  const std::size_t width = std::size_t{1} << (flags & 3);
  std::uint64_t chunk = 0;
  std::memcpy(&chunk, layout5.data() + at, width);
  at += width;
  const std::size_t end = at + chunk, head = (flags & 0x04) ? 6 : 4;
  bool found = false;
  for (; at + head < end; at += head + (static_cast<std::uint8_t>(layout5[at + 1]) | static_cast<std::uint8_t>(layout5[at + 2]) << 8))
    if (layout5[at] == 8) {
      ASSERT_EQ(layout5[at + head], 4);
      layout5[at + head] = 5;
      found = true;
      break;
    }
  ASSERT_TRUE(found);
  const std::uint32_t headerSum = H5_checksum_metadata(layout5.data() + header, end - header, 0);
  std::memcpy(layout5.data() + end, &headerSum, 4);
  for (const auto& [bytes, what] : {std::pair{superblock4, std::string("superblock version 4")},
                                    std::pair{layout5, std::string("layout version 5")}}) {
    SCOPED_TRACE(what);
    fixtures::writeBytes(p, bytes);
    for (const auto& road : testing::matRoads({"volume", "tree", "headers"})) {
      SCOPED_TRACE(road.name);
      EXPECT_EQ(errorOf([&] { road.read(p); }), p.string() + ": written by a newer HDF5 (" + what + "); not readable here");
    }
  }
}

// The reader fuzz over v7.3 files, where damage is hard for HDF5 to see:
// the heap holding a struct's field list and the field list's references
// into it, the dataspaces (extents) of its arrays, and the link entries of
// its groups (objects' addresses). Every byte there changed is refused, or
// the file is read exactly as the good one, the same on a second read:
// never fields reordered, never a value become empty, never the reader
// process down. A change to the field list or its heap is refused naming
// the struct: HDF5 copies a heap object as large as its size says.
TEST_F(MatV73Read, FieldHeapsExtentsAndLinksAreRefusedOrReadExactlyUnderEveryChange) {
  const Path p = path("fuzz.mat");
  std::vector<MatVar> variables = recordVariables();
  variables.push_back(MatVar::of("x", NdArray::full(DType::Float64, {1, 1}, 4)));
  variables.push_back(MatVar::cellOf("c", {1, 1}, {MatVar::of("", NdArray::full(DType::Float64, {1, 3}, 2.5))}));
  fixtures::writeMat(p, variables, fixtures::MatFlavour::V73);
  const std::string good = fixtures::readBytes(p);
  const Value expected = FileIO::read_mat_file(p);
  struct Region {
    std::size_t start, length;
    bool fieldList;
  };
  std::vector<Region> regions;
  // The heap collection: its header, the objects of the three names (each
  // 3 bytes or less, padded to 8) and its free space's header. The field
  // list's references: each a length, the collection's address, an index.
  const std::size_t heap = good.find("GCOL");
  regions.push_back({heap, 16 + 3 * (16 + 8) + 16, true});
  const std::size_t references = good.find(le32(3) + le64(heap - 512) + le32(1));
  ASSERT_NE(references, std::string::npos);
  regions.push_back({references, 3 * 16, true});
  // A symbol table entry: the offset of its name in the group's heap (a
  // change there names the object otherwise, as h5py reads it too), then
  // the object's address, its cache type and scratch space.
  for (const std::size_t at : occurrences(good, "SNOD"))
    for (std::size_t entry = 0; entry < 3; ++entry) regions.push_back({at + 8 + 40 * entry + 8, 32, false});
  for (const std::string& dataspace : {std::string("\x01\x02\x00\x00\x00\x00\x00\x00", 8), std::string("\x02\x02\x00\x01", 4)})
    for (const std::size_t at : occurrences(good, dataspace)) regions.push_back({at, dataspace.size() + 16, false});
  ASSERT_GE(regions.size(), 5u);
  int read = 0, refused = 0;
  for (const Region& region : regions)
    for (std::size_t n = region.start; n < std::min(region.start + region.length, good.size()); ++n)
      for (const char change : {'\x5a', '\x03'}) {
        std::string changed = good;
        changed[n] = static_cast<char>(changed[n] ^ change);
        fixtures::writeBytes(p, changed);
        try {
          const Value first = FileIO::read_mat_file(p);
          EXPECT_EQ(first, expected) << "change " << int(change) << " at " << n;
          EXPECT_EQ(FileIO::read_mat_file(p), first) << "change " << int(change) << " at " << n << " reads differently twice";
          ++read;
        } catch (const FileReadError& e) {
          const std::string message = e.what();
          EXPECT_EQ(message.find("signal"), std::string::npos) << "change " << int(change) << " at " << n << ": " << message;
          if (region.fieldList) {
            EXPECT_NE(message.find("struct \"curves\""), std::string::npos)
                << "change " << int(change) << " at " << n << ": " << message;
          }
          ++refused;
        }
      }
  EXPECT_GT(refused, 0);
  EXPECT_GT(read, 0);
}

}  // namespace
}  // namespace varnel
