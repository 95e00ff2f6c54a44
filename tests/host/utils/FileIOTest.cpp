/*
 * Tests for FileIO's readers and writers: volume container files under each extension, curve
 * records stored as vrn, JSON, MAT and DICOM, MAT volumes in the v5, compressed v5 and v7.3
 * flavours across many HDF5 chunk layouts, DICOM images and extension parsing. Each fixture test
 * writes its input into a fresh temporary folder with the fixtures helpers or FileIO's own
 * writers, reads it back through FileIO, and compares with a value built in memory. The helpers
 * positional and sampleRecord supply those expected values, and kRecordJson is the text form of
 * sampleRecord.
 */
#include "host/utils/FileIO.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

#include "host/core/VrnCodec.h"
#include "host/utils/FileIOInternal.h"
#include "tests/host/utils/FileFixtures.h"

namespace varnel {
namespace {

using fixtures::MatVar;

// A small volume whose every element tells its position: 100*f + 10*r + c.
NdArray positional(DType type, std::int64_t frames, std::int64_t rows, std::int64_t columns) {
  // Filled in row-major order: flat index (f*rows + r)*columns + c. For a 3x4x5 volume, element
  // (2,3,4) sits at (2*4+3)*5+4 = 59 and holds 234. The tests pick sizes whose largest value still
  // fits the element type, e.g. 234 fits in UInt8 for 3x4x5.
  NdArray a(type, {frames, rows, columns});
  for (std::int64_t f = 0; f < frames; ++f)
    for (std::int64_t r = 0; r < rows; ++r)
      for (std::int64_t c = 0; c < columns; ++c) a.set((f * rows + r) * columns + c, 100.0 * f + 10.0 * r + c);
  return a;
}

// Each 2x3 curve has one NaN gap, ILM at flat index 1 and RPEBM at index 5, matching the nulls in
// kRecordJson.
CurveRecord sampleRecord() {
  CurveRecord r;
  r.setCurve("ILM", NdArray::fromVector<float>({2, 3}, {10, NAN, 12, 13, 14, 15}));
  r.setCurve("RPEBM", NdArray::fromVector<float>({2, 3}, {30, 31, 32, 33, 34, NAN}));
  r.permute = "1,0,2";
  r.flip = "Up-Down";
  r.volume_size = {2, 64, 3};
  r.flatten_baseline = 40;
  return r;
}

// Also lists flatten_offset 0 and flatten_permute [0,1,2], which sampleRecord leaves unset; the
// tests expect the parsed record to equal sampleRecord, so these must be the values an untouched
// record reports.
const char* kRecordJson = R"({"curves": {"ILM": [[10, null, 12], [13, 14, 15]], "RPEBM": [[30, 31, 32], [33, 34, null]]},
  "permute": "1,0,2", "flip": "Up-Down", "volume_size": [2, 64, 3], "flatten_offset": 0,
  "flatten_baseline": 40, "flatten_permute": [0, 1, 2]})";

class FileIOTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for every test, so each test writes into its own QTemporaryDir,
  // which is removed when the fixture is destroyed.
  std::filesystem::path path(const std::string& name) const { return std::filesystem::path(dir.path().toStdString()) / name; }
  QTemporaryDir dir;
};

TEST_F(FileIOTest, VolumeContainerRoundTripsUnderEveryExtension) {
  const NdArray volume = positional(DType::UInt16, 3, 4, 5);
  // One writer serves every extension; .foct and .oct are both read back through read_foct_file.
  const std::vector<std::pair<const char*, NdArray (*)(const FileIO::Path&)>> readers = {
      {"a.foct", &FileIO::read_foct_file}, {"a.oct", &FileIO::read_foct_file}, {"a.ioct", &FileIO::read_ioct_file},
      {"a.ssada", &FileIO::read_ssada_file}, {"a.octa", &FileIO::read_octa_file}};
  for (const auto& [name, read] : readers) {
    SCOPED_TRACE(name);
    FileIO::write_volume_file(path(name), volume);
    EXPECT_EQ(read(path(name)), volume);
  }
}

TEST_F(FileIOTest, ContainerKeepsNanAndMakesA2DImageOneFrame) {
  NdArray withNan = positional(DType::Float32, 2, 2, 2);
  // Index 3 of a 2x2x2 volume is (0,1,1), so the value 11 is replaced by NaN; equality must still
  // hold after the round trip.
  withNan.set(3, NAN);
  FileIO::write_volume_file(path("nan.foct"), withNan);
  EXPECT_EQ(FileIO::read_foct_file(path("nan.foct")), withNan);

  // A 2-D 4x6 image is stored as a single frame and read back with shape {1,4,6}.
  FileIO::write_volume_file(path("flat.foct"), NdArray::full(DType::UInt8, {4, 6}, 7));
  EXPECT_EQ(FileIO::read_foct_file(path("flat.foct")).shape(), (Shape{1, 4, 6}));

  // A 1-D array is neither image nor volume and the writer rejects it with invalid_argument;
  // reading an absent file raises FileNotFound.
  EXPECT_THROW(FileIO::write_volume_file(path("x.foct"), NdArray(DType::UInt8, {2})), std::invalid_argument);
  EXPECT_THROW(FileIO::read_foct_file(path("missing.foct")), FileNotFound);
}

TEST_F(FileIOTest, CurveVrnWrittenAndReadAtRootOrUnderCurve) {
  const CurveRecord record = sampleRecord();
  FileIO::write_curve_vrn_file(path("seg.vrn"), record);
  EXPECT_EQ(FileIO::read_curve_vrn_file(path("seg.vrn"))->toValue(), record.toValue());
  // read_vrn_file returns the raw stored Value, so a record written at the root reads back
  // identical to record.toValue().
  EXPECT_EQ(FileIO::read_vrn_file(path("seg.vrn")), record.toValue());

  // The same record nested under a "curve" key must also be found by the curve reader.
  Dict wrapped;
  wrapped.set("curve", record.toValue());
  vrn::writeFile(path("wrapped.vrn"), wrapped);
  EXPECT_EQ(FileIO::read_curve_vrn_file(path("wrapped.vrn"))->toValue(), record.toValue());

  // A compression name the writer does not accept is refused before anything is written.
  EXPECT_THROW(FileIO::write_curve_vrn_file(path("x.vrn"), record, {.compression = "bz2"}), std::invalid_argument);
}

TEST_F(FileIOTest, FailedCurveWriteLeavesNothingBehind) {
  // Writing into a folder that does not exist fails with runtime_error.
  EXPECT_THROW(FileIO::write_curve_vrn_file(path("no-such-folder") / "seg.vrn", sampleRecord()), std::runtime_error);
  // A folder in the way: the rename fails and the temporary file goes.
  std::filesystem::create_directories(path("seg.vrn") / "inside");
  EXPECT_THROW(FileIO::write_curve_vrn_file(path("seg.vrn"), sampleRecord()), std::runtime_error);
  // After both failures only the blocking folder remains: neither write left a temporary file
  // behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path().toStdString()), {}), 1);
}

TEST_F(FileIOTest, JsonRecordWithNullGaps) {
  fixtures::writeBytes(path("seg.json"), kRecordJson);
  const auto record = FileIO::read_curve_json_file(path("seg.json"));
  EXPECT_EQ(record->toValue(), sampleRecord().toValue());
  // ILM's flat index 1 is row 0, column 1, the null in the JSON text.
  EXPECT_TRUE(std::isnan(record->curve("ILM")->get(1)));
}

// Python's json module writes a numpy curve's gaps (float NaN) as NaN: the
// same record as with null gaps.
TEST_F(FileIOTest, JsonRecordWithPythonsNaNGaps) {
  std::string text = kRecordJson;
  // The search restarts from the beginning after each replacement; the loop still ends because
  // "NaN" contains no "null".
  for (std::size_t at = text.find("null"); at != std::string::npos; at = text.find("null")) text.replace(at, 4, "NaN");
  fixtures::writeBytes(path("seg.json"), text);
  const auto record = FileIO::read_curve_json_file(path("seg.json"));
  EXPECT_EQ(record->toValue(), sampleRecord().toValue());
  // RPEBM's flat index 5 is row 1, column 2, the last element and the former null.
  EXPECT_TRUE(std::isnan(record->curve("RPEBM")->get(5)));
}

// A record's layers come in the byte order of their names, whatever their
// order in the file; a repeated key keeps its last value.
TEST_F(FileIOTest, JsonLayersInNameOrderAndTheLastOfARepeatedKey) {
  // Layers are listed out of order and "flip" appears twice, first as "None" and then as
  // "Up-Down".
  fixtures::writeBytes(path("seg.json"), R"({"curves": {"RPEBM": [[1, 2]], "ILM": [[3, 4]], "BM": [[5, 6]]},
    "flip": "None", "flip": "Up-Down"})");
  const auto record = FileIO::read_curve_json_file(path("seg.json"));
  std::vector<std::string> names;
  for (const auto& [name, curve] : record->curves) names.push_back(name);
  // Byte order puts "BM" before "ILM" before "RPEBM", whatever their order in the file.
  EXPECT_EQ(names, (std::vector<std::string>{"BM", "ILM", "RPEBM"}));
  EXPECT_EQ(record->flip, "Up-Down");
}

TEST_F(FileIOTest, MatVolumeKeepsTheFilesAxisOrderInEveryFlavour) {
  const NdArray volume = positional(DType::UInt16, 3, 4, 5);
  for (auto flavour : {fixtures::MatFlavour::V5, fixtures::MatFlavour::V5Compressed, fixtures::MatFlavour::V73}) {
    SCOPED_TRACE(static_cast<int>(flavour));
    // A text variable precedes the volume, so the reader has to pass over it to find the numeric
    // array.
    fixtures::writeMat(path("v.mat"), {MatVar::textOf("note", "scan"), MatVar::of("vol", volume)}, flavour);
    const NdArray back = FileIO::read_mat_oct_file(path("v.mat"));
    EXPECT_EQ(back, volume);
    // 234 at (2,3,4) shows the axes come back in the file's order, with none transposed.
    EXPECT_EQ(back.at(2, 3, 4), 234);
  }
}

// Large volumes are read a slab of planes at a time: the slab seams, and a
// last slab shorter than the others, must not show.
TEST_F(FileIOTest, MatVolumeLargerThanASlabReadsWhole) {
  // 7*1000*700 = 4.9 million elements, enough to span several slabs.
  NdArray volume(DType::UInt16, {7, 1000, 700});
  auto* p = volume.data<std::uint16_t>();
  // Scrambles the values so that a slab landing in the wrong place or a repeated slab gives a
  // mismatch rather than equal data.
  for (std::int64_t i = 0; i < volume.size(); ++i) p[i] = static_cast<std::uint16_t>((i * 2654435761u) >> 13);
  for (auto flavour : {fixtures::MatFlavour::V5, fixtures::MatFlavour::V5Compressed, fixtures::MatFlavour::V73}) {
    SCOPED_TRACE(static_cast<int>(flavour));
    fixtures::writeMat(path("big.mat"), {MatVar::of("vol", volume)}, flavour);
    EXPECT_EQ(FileIO::read_mat_oct_file(path("big.mat")), volume);
  }
}

// v7.3 files as MATLAB lays them out: chunks spanning the first axis, chunks
// cut at every edge, plain chunks, filters HDF5 applies itself, no chunks at all.
TEST_F(FileIOTest, MatV73VolumeInEveryChunkLayout) {
  using fixtures::ChunkFilters;
  const NdArray volume = positional(DType::UInt16, 7, 9, 11);
  // Chunks {7,4,2} cover the whole first axis; {3,5,4} divides none of 7, 9 or 11, so the edge
  // chunks are cut (7 = 3+3+1, 9 = 5+4, 11 = 4+4+3); {1,1,11} holds one row each; an empty shape
  // writes the array unchunked.
  const std::vector<std::pair<Shape, ChunkFilters>> layouts = {
      {{7, 4, 2}, ChunkFilters::Deflate}, {{3, 5, 4}, ChunkFilters::Deflate},        {{1, 1, 11}, ChunkFilters::Deflate},
      {{3, 5, 4}, ChunkFilters::None},    {{3, 5, 4}, ChunkFilters::ShuffleDeflate}, {{}, ChunkFilters::None}};
  for (const auto& [chunk, filters] : layouts) {
    SCOPED_TRACE(shapeText(chunk) + " filters " + std::to_string(static_cast<int>(filters)));
    fixtures::writeMat73Chunked(path("m.mat"), "vol", volume, chunk, filters);
    EXPECT_EQ(FileIO::read_mat_oct_file(path("m.mat")), volume);
  }
  // The 9x11 frame is written as a 2-D dataset, with chunks spanning all rows, cut at both edges,
  // or absent; it reads back as one frame.
  const NdArray bscan = volume.frame(3);
  for (const Shape& chunk : {Shape{9, 4}, Shape{4, 3}, Shape{}}) {
    SCOPED_TRACE("2-D " + shapeText(chunk));
    fixtures::writeMat73Chunked(path("b.mat"), "x_60", bscan, chunk);
    EXPECT_EQ(FileIO::read_mat_oct_file(path("b.mat")), bscan.reshaped({1, 9, 11}));
  }
}

// Python tools write the class attribute null-padded (h5py's default for a
// bytes value) rather than null-terminated as MATLAB does: both read, on
// the volume road and the tree road.
TEST_F(FileIOTest, MatV73ClassInEitherPadding) {
  using fixtures::ChunkFilters;
  const NdArray volume = positional(DType::UInt16, 4, 6, 5);
  const NdArray image = positional(DType::Float32, 1, 6, 5).reshaped({6, 5});
  // Each chunk layout is tried both chunked and unchunked for the volume, while the 2-D image is
  // always unchunked.
  for (const Shape& chunk : {Shape{2, 3, 5}, Shape{}}) {
    SCOPED_TRACE(shapeText(chunk));
    fixtures::writeMat73Datasets(path("py.mat"), {{"image", image, {}, ChunkFilters::None, true},
                                                  {"vol", volume, chunk, ChunkFilters::Deflate, true}});
    // With no name given the reader returns "vol", even though "image" is listed first.
    EXPECT_EQ(FileIO::read_mat_oct_file(path("py.mat")), volume);
    EXPECT_EQ(FileIO::read_mat_oct_file(path("py.mat"), "image"), image.reshaped({1, 6, 5}));
    // The tree reader keeps the image at its own 6x5 shape; only the volume reader adds the frame
    // axis.
    const Dict tree = FileIO::read_mat_file(path("py.mat")).asDict();
    EXPECT_EQ(tree.at("vol"), Value(volume));
    EXPECT_EQ(tree.at("image"), Value(image));
  }
}

// Volumes the host reads in many pieces: slabs of several layers of chunks
// and layers split between slabs, bands of rows, runs of planes that cross
// chunks and a contiguous array, plain and deflated.
TEST_F(FileIOTest, MatV73VolumeReadsWholeAcrossWorkUnits) {
  using fixtures::ChunkFilters;
  // 300*40*70 = 840,000 elements, filled with the same scrambled pattern as the slab test.
  NdArray volume(DType::UInt16, {300, 40, 70});
  auto* p = volume.data<std::uint16_t>();
  for (std::int64_t i = 0; i < volume.size(); ++i) p[i] = static_cast<std::uint16_t>((i * 2654435761u) >> 13);
  // Uneven cases: {300,13,3} leaves a last band of 1 row of 40; {7,9,3} leaves 6 of 300 frames, 4
  // of 40 rows and 1 of 70 columns in edge chunks; {7,9,5} divides the columns evenly (70 = 14*5).
  const std::vector<std::pair<Shape, ChunkFilters>> layouts = {
      {{300, 40, 1}, ChunkFilters::Deflate}, {{20, 40, 1}, ChunkFilters::Deflate}, {{1, 40, 70}, ChunkFilters::Deflate},
      {{300, 13, 3}, ChunkFilters::Deflate}, {{7, 9, 3}, ChunkFilters::Deflate},   {{300, 13, 3}, ChunkFilters::None},
      {{7, 9, 5}, ChunkFilters::None},       {{}, ChunkFilters::None}};
  for (const auto& [chunk, filters] : layouts) {
    SCOPED_TRACE(shapeText(chunk) + " filters " + std::to_string(static_cast<int>(filters)));
    fixtures::writeMat73Chunked(path("m.mat"), "vol", volume, chunk, filters);
    EXPECT_EQ(FileIO::read_mat_oct_file(path("m.mat")), volume);
  }
  // Chunks of one frame, turned over in bands of many rows.
  const NdArray tall = volume.reshaped({4, 150, 1400});
  fixtures::writeMat73Chunked(path("t.mat"), "vol", tall, {1, 150, 1400});
  EXPECT_EQ(FileIO::read_mat_oct_file(path("t.mat")), tall);
}

// The reader process hands a contiguous v7.3 array back as where it lies in
// the file, not as the array; the host checks that run as it checks chunks.
TEST_F(FileIOTest, ContiguousMatV73ArrayIsReadByTheHost) {
  const NdArray volume = positional(DType::Float32, 4, 6, 5);
  fixtures::writeMat73Chunked(path("c.mat"), "vol", volume, {}, fixtures::ChunkFilters::None);
  // Calls the isolated "mat-oct" reader directly with an empty variable name and inspects its
  // answer before the host turns it into a volume.
  const Dict answer = fileio::isolatedReaders().at("mat-oct")(path("c.mat"), "").asDict();
  ASSERT_NE(answer.find("chunks"), nullptr);
  // An unchunked array is described by a table with a single row, the one contiguous run.
  EXPECT_EQ(answer.at("chunks").asDict().at("chunks").asArray().dim(0), 1);
  EXPECT_EQ(fileio::volumeOfAnswer(path("c.mat"), answer), volume);
  // The test takes the second entry of that row as the run's byte length; a length 4 bytes short
  // or 4 bytes long must both make volumeOfAnswer raise FileReadError.
  for (const double bytes : {volume.byteSize() - 4.0, volume.byteSize() + 4.0}) {
    Dict table = answer.at("chunks").asDict();
    NdArray entries = table.at("chunks").asArray().copy();
    entries.set(1, bytes);
    table.set("chunks", entries);
    Dict changed = answer;
    changed.set("chunks", table);
    EXPECT_THROW(fileio::volumeOfAnswer(path("c.mat"), changed), FileReadError) << bytes;
  }
}

// A compressed .mat volume is inflated slab by slab while the slabs already
// inflated are turned over: damage found in any slab ends the read with the
// error, the turning over stopped.
TEST_F(FileIOTest, DamagedCompressedMatVolumeEndsTheReadInAnySlab) {
  NdArray volume(DType::UInt16, {7, 1000, 700});
  auto* p = volume.data<std::uint16_t>();
  for (std::int64_t i = 0; i < volume.size(); ++i) p[i] = static_cast<std::uint16_t>((i * 2654435761u) >> 13);
  fixtures::writeMat(path("big.mat"), {MatVar::of("vol", volume)}, fixtures::MatFlavour::V5Compressed);
  const std::string good = fixtures::readBytes(path("big.mat"));
  // Flips one byte at 20%, 50%, 80% and 99% of the file, so the damage falls in an early, middle
  // or late slab; every case must end in FileReadError.
  for (const double at : {0.2, 0.5, 0.8, 0.99}) {
    std::string damaged = good;
    const auto n = static_cast<std::size_t>(static_cast<double>(good.size()) * at);
    // XOR with 0x5a always changes the byte, since the mask is nonzero.
    damaged[n] = static_cast<char>(damaged[n] ^ 0x5a);
    fixtures::writeBytes(path("damaged.mat"), damaged);
    EXPECT_THROW(FileIO::read_mat_oct_file(path("damaged.mat")), FileReadError) << "flip at " << n;
  }
}

TEST_F(FileIOTest, MatReadersChooseTheirVariable) {
  const NdArray oct = positional(DType::UInt8, 2, 3, 4);
  const NdArray octa = NdArray::full(DType::Float32, {2, 3, 4}, 0.5);
  const NdArray image = NdArray::full(DType::Float64, {3, 4}, 1);
  // Three variables: the oct reader must take "oct" and the octa reader "OCTA_volume", whatever
  // the order they are written in.
  fixtures::writeMat(path("both.mat"), {MatVar::of("image", image), MatVar::of("OCTA_volume", octa), MatVar::of("oct", oct)});
  EXPECT_EQ(FileIO::read_mat_oct_file(path("both.mat")), oct);
  EXPECT_EQ(FileIO::read_mat_octa_file(path("both.mat")), octa);
  EXPECT_EQ(FileIO::read_mat_oct_file(path("both.mat"), "image"), image.reshaped({1, 3, 4}));
  // Naming a variable the file lacks is a FileReadError, not an empty result.
  EXPECT_THROW(FileIO::read_mat_oct_file(path("both.mat"), "absent"), FileReadError);
}

// A single B-scan is one frame; scalars and vectors are neither images nor
// volumes, whether picked or named.
TEST_F(FileIOTest, MatImageIsOneFrameAndVectorsAreNoImages) {
  const NdArray bscan = positional(DType::UInt8, 1, 6, 5).reshaped({6, 5});
  for (auto flavour : {fixtures::MatFlavour::V5, fixtures::MatFlavour::V5Compressed, fixtures::MatFlavour::V73}) {
    SCOPED_TRACE(static_cast<int>(flavour));
    // A 1x1 scalar and a 1x7 vector sit next to a 6x5 image; only the image qualifies when the
    // reader picks by itself.
    fixtures::writeMat(path("b.mat"), {MatVar::of("scale", NdArray::fromVector<double>({1, 1}, {2})),
                                      MatVar::of("line", NdArray::full(DType::Float32, {1, 7}, 1)),
                                      MatVar::of("x_60", bscan)},
                       flavour);
    EXPECT_EQ(FileIO::read_mat_oct_file(path("b.mat")), bscan.reshaped({1, 6, 5}));
    // Naming the scalar or the vector must fail with the "not a numeric image or volume" message
    // rather than return an array.
    for (const char* named : {"scale", "line"}) {
      try {
        FileIO::read_mat_oct_file(path("b.mat"), named);
        ADD_FAILURE() << named << " read as a volume";
      } catch (const FileReadError& e) {
        EXPECT_NE(std::string(e.what()).find("is not a numeric image or volume"), std::string::npos) << e.what();
      }
    }
    // A file holding only a scalar has nothing to pick, so the default read fails.
    fixtures::writeMat(path("s.mat"), {MatVar::of("scale", NdArray::fromVector<double>({1, 1}, {2}))}, flavour);
    EXPECT_THROW(FileIO::read_mat_oct_file(path("s.mat")), FileReadError);
  }
}

TEST_F(FileIOTest, MatTreeAndStructRecord) {
  const CurveRecord record = sampleRecord();
  std::vector<MatVar> curveFields;
  for (const auto& [key, values] : record.curves) curveFields.push_back(MatVar::of(key, values));
  // These fields mirror kRecordJson, with text for permute and flip and doubles for the numbers;
  // volume_size is a 1x3 row.
  const std::vector<MatVar> recordFields = {
      MatVar::structOf("curves", curveFields),
      MatVar::textOf("permute", "1,0,2"),
      MatVar::textOf("flip", "Up-Down"),
      MatVar::of("volume_size", NdArray::fromVector<double>({1, 3}, {2, 64, 3})),
      MatVar::of("flatten_offset", NdArray::fromVector<double>({1}, {0})),
      MatVar::of("flatten_baseline", NdArray::fromVector<double>({1}, {40})),
  };
  fixtures::writeMat(path("seg.mat"), recordFields);
  EXPECT_EQ(FileIO::read_curve_mat_file(path("seg.mat"))->toValue(), record.toValue());

  // The record is nested as a struct named "curve" next to an unrelated logical mask, and the
  // curve reader still finds it.
  fixtures::writeMat(path("group.mat"), {MatVar::of("mask", NdArray::fromVector<bool>({2}, {true, false})),
                                        MatVar::structOf("curve", recordFields)});
  EXPECT_EQ(FileIO::read_curve_mat_file(path("group.mat"))->toValue(), record.toValue());
  const Value tree = FileIO::read_mat_file(path("group.mat"));
  ASSERT_TRUE(tree.isDict());
  // The 2-element mask comes back as a 2x1 column.
  EXPECT_EQ(tree.asDict().at("mask").asArray(), NdArray::fromVector<bool>({2, 1}, {true, false}));
  EXPECT_EQ(tree.asDict().at("curve").asDict().at("permute"), Value("1,0,2"));
  // A one-element numeric field reads as a plain scalar Value, and a char field reads as a string.
  EXPECT_EQ(tree.asDict().at("curve").asDict().at("flatten_baseline"), Value(40.0));
}

// A cell keeps its shape: c{i,j} is item [i][j]; a cell vector stays a flat list.
TEST_F(FileIOTest, MatCellsKeepTheirShape) {
  std::vector<MatVar> grid, row;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j) grid.push_back(MatVar::of("", NdArray::fromVector<double>({1, 1}, {10.0 * i + j})));
  for (const char* t : {"a", "b"}) row.push_back(MatVar::textOf("", t));
  for (auto flavour : {fixtures::MatFlavour::V5Compressed, fixtures::MatFlavour::V73}) {
    SCOPED_TRACE(static_cast<int>(flavour));
    // "grid" is a 2x3 cell array and "row" a 1x2 cell of text.
    fixtures::writeMat(path("c.mat"), {MatVar::cellOf("grid", {2, 3}, grid), MatVar::cellOf("row", {1, 2}, row)}, flavour);
    const Dict tree = FileIO::read_mat_file(path("c.mat")).asDict();
    const List& g = tree.at("grid").asList();
    ASSERT_EQ(g.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      ASSERT_EQ(g[i].asList().size(), 3u);
      // Item [i][j] must equal 10*i + j, which shows rows and columns were not swapped.
      for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(g[i].asList()[j], Value(10.0 * i + j)) << i << "," << j;
    }
    EXPECT_EQ(tree.at("row"), Value(List{Value("a"), Value("b")}));
  }
}

TEST_F(FileIOTest, DicomImagesPlainCompressedSingleFrameAndWide) {
  const NdArray volume = positional(DType::UInt8, 3, 4, 5);
  // The optional third argument writes the compressed variant (rle.dcm); both must read back
  // unchanged.
  fixtures::writeDicomImage(path("plain.dcm"), volume);
  EXPECT_EQ(FileIO::read_dicom_file(path("plain.dcm")), volume);
  fixtures::writeDicomImage(path("rle.dcm"), volume, true);
  EXPECT_EQ(FileIO::read_dicom_file(path("rle.dcm")), volume);

  // A single frame still reads back as 1x4x5 rather than losing its frame axis.
  fixtures::writeDicomImage(path("one.dcm"), volume.frame(1).reshaped({1, 4, 5}));
  EXPECT_EQ(FileIO::read_dicom_file(path("one.dcm")).shape(), (Shape{1, 4, 5}));

  // 16-bit data is scaled from its own range to 0..255, or kept as it is.
  const NdArray wide = NdArray::fromVector<std::uint16_t>({1, 1, 3}, {1000, 1510, 2020});
  fixtures::writeDicomImage(path("wide.dcm"), wide);
  // The range is 1000..2020, so 1510 maps to 510/1020*255 = 127.5, expected as 128; the ends map
  // to 0 and 255.
  EXPECT_EQ(FileIO::read_dicom_file(path("wide.dcm")), NdArray::fromVector<std::uint8_t>({1, 1, 3}, {0, 128, 255}));
  // With as_uint8 off, the original 16-bit values are returned as they are.
  EXPECT_EQ(FileIO::read_dicom_file(path("wide.dcm"), {.as_uint8 = false}), wide);
}

TEST_F(FileIOTest, DicomBoundaryRecord) {
  // The DICOM file carries the record's JSON text as a document, not pixel data.
  fixtures::writeDicomDocument(path("seg.dcm"), kRecordJson);
  EXPECT_EQ(FileIO::read_curve_dicom_file(path("seg.dcm"))->toValue(), sampleRecord().toValue());
  try {
    // The image reader must refuse this file with the "holds no image" message.
    FileIO::read_dicom_file(path("seg.dcm"));
    ADD_FAILURE() << "a document read as an image";
  } catch (const FileReadError& e) {
    EXPECT_NE(std::string(e.what()).find("holds no image (no pixel data)"), std::string::npos) << e.what();
  }
}

TEST(FileIOExtension, LastDotLowerCasedLeadingDotsIgnored) {
  // Extensions are the last dot onward, lower-cased; a name made only of leading dots and a word
  // (".foct", "..foct") has none, a dot in a folder name does not count, and a trailing dot yields
  // ".".
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"scan.foct", ".foct"}, {"/data/Eye.FOCT", ".foct"}, {"scan.left.Mat", ".mat"}, {".foct", ""},
      {"..foct", ""},         {"noext", ""},               {"dir.d/noext", ""},         {"a.", "."}};
  for (const auto& [path, ext] : cases) EXPECT_EQ(FileIO::extension(path), ext) << path;
}

}  // namespace
}  // namespace varnel
