// The intake logic without a window: built-in readers, the loader dispatch,
// record acceptance, companion files and the proposed save name.
#include <QFile>

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <tuple>

#include "tests/ext/ScanStudio/IntakeFixture.h"
#include "tests/host/utils/FileFixtures.h"
#include "host/utils/DataProcessing.h"
#include "tests/support/LogCapture.h"
#include "varnel_ext_scan_studio/DataIntake.h"
#include "varnel_ext_scan_studio/VolumeReaders.h"

namespace scan_studio::testing {
namespace {

using namespace scan_studio::intake;
using fixtures::MatVar;
using varnel::NdArray;
using varnel::Value;

// The shape of every phantomVolume(3, 16, 10) here, in frames, rows, columns order.
const varnel::Shape kShape{3, 16, 10};

// Each test gets a fresh PhantomFolder and the same 3 by 16 by 10 phantom volume to write into it.
class ReadersTest : public ::testing::Test {
 protected:
  PhantomFolder folder;
  const NdArray volume = phantomVolume(3, 16, 10);
};

// Writes one file of each kind, with endings in mixed case and names holding more than one dot, to
// check that the reader is chosen by the last ending in any letter case.
TEST_F(ReadersTest, VolumeReadersByExtension) {
  for (const char* name : {"a.foct", "a.oct", "a.ioct", "a.ssada", "a.octa", "Eye.FOCT", "Eye.Ssada", "scan.left.foct"})
    folder.volume(name, volume);
  fixtures::writeMat(folder.fs("a.mat"), {MatVar::of("octa", NdArray::full(varnel::DType::UInt8, kShape, 9)),
                                          MatVar::of("oct", volume)});
  fixtures::writeDicomImage(folder.fs("a.dcm"), NdArray::full(varnel::DType::UInt8, {1, 16, 10}, 7));
  folder.bytes("a.img", "raw device bytes");
  folder.record("a.vrn", phantomRecord(3, 16, 10));
  // A directory with an OCT ending, which must give no volume rather than be read.
  QDir(folder.dir.path()).mkdir("folder.foct");

  struct Case {
    const char* name;
    bool oct, octa;  // read as a volume of that kind
  };
  // .dcm and .mat are read by both readers; raw .img bytes and a .vrn record by neither; a missing
  // file and the directory give null rather than throwing.
  const Case cases[] = {
      {"a.foct", true, false},  {"a.oct", true, false},     {"a.ioct", true, false},
      {"a.ssada", false, true}, {"a.octa", false, true},    {"a.dcm", true, true},
      {"a.mat", true, true},    {"a.img", false, false},    {"a.vrn", false, false},
      {"Eye.FOCT", true, false}, {"Eye.Ssada", false, true}, {"scan.left.foct", true, false},
      {"missing.foct", false, false}, {"folder.foct", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto oct = loadOCTFile(folder.path(c.name));
    const auto octa = loadOCTAFile(folder.path(c.name));
    EXPECT_EQ(oct != nullptr, c.oct);
    EXPECT_EQ(octa != nullptr, c.octa);
    // The command line reads through the same tables: whatever the window reads, as the OCT road reads it first.
    if (c.oct || c.octa)
      EXPECT_EQ(scan_studio::readers::readAnyVolume(folder.fs(c.name)), c.oct ? *oct : *octa);
    else
      EXPECT_ANY_THROW(scan_studio::readers::readAnyVolume(folder.fs(c.name)));
  }
  EXPECT_EQ(*loadOCTFile(folder.path("Eye.FOCT")), volume);
  // a.mat holds an octa variable filled with 9 and an oct variable; each reader picks its own, so
  // the OCT road gives the phantom volume.
  EXPECT_EQ(*loadOCTFile(folder.path("a.mat")), volume);
  EXPECT_EQ(loadOCTAFile(folder.path("a.mat"))->get(0), 9) << "the OCTA reader prefers the variable named so";
  EXPECT_EQ(loadOCTFile(folder.path("a.dcm"))->shape(), (varnel::Shape{1, 16, 10})) << "one image is one frame";
  // The ScanStudio static reader gives the same 3 by 16 by 10 shape.
  EXPECT_EQ(ScanStudio::loadOCTFile(folder.path("a.foct"))->shape(), kShape);
}

// A file that exists but is damaged or empty throws FileReadError to the caller, unlike a missing
// file, which gave null above.
TEST_F(ReadersTest, VolumeReaderErrorsReachTheCaller) {
  folder.bytes("bad.foct", "not a container");
  folder.bytes("bad.ssada", "");
  EXPECT_THROW(loadOCTFile(folder.path("bad.foct")), varnel::FileReadError);
  EXPECT_THROW(loadOCTAFile(folder.path("bad.ssada")), varnel::FileReadError);
}

// One curve record, permuted "1,0,2" and flipped "Up-Down", written in five containers; each must
// read back with its permute text and a 16 by 10 ILM layer.
TEST_F(ReadersTest, CurveReadersByExtensionAndDamagedFilesGiveNone) {
  const varnel::CurveRecord record = phantomRecord(3, 16, 10, "1,0,2", "Up-Down");
  folder.record("seg.vrn", record);
  folder.bytes("seg.json", recordJson(record));
  folder.bytes("Seg.JSON", recordJson(record));
  fixtures::writeDicomDocument(folder.fs("seg.dcm"), recordJson(record));
  std::vector<MatVar> curves;
  for (const auto& [key, values] : record.curves) curves.push_back(MatVar::of(key, values));
  // The .mat form nests everything under a struct named curve, with the volume size as a 1 by 3
  // row of doubles.
  fixtures::writeMat(folder.fs("seg.mat"),
                     {MatVar::structOf("curve", {MatVar::structOf("curves", curves), MatVar::textOf("permute", "1,0,2"),
                                                 MatVar::textOf("flip", "Up-Down"),
                                                 MatVar::of("volume_size", NdArray::fromVector<double>({1, 3}, {3, 16, 10}))})});
  for (const char* name : {"seg.vrn", "seg.json", "Seg.JSON", "seg.dcm", "seg.mat"}) {
    SCOPED_TRACE(name);
    const auto read = ScanStudio::loadCurveFile(folder.path(name));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->curve("ILM")->shape(), (varnel::Shape{16, 10}));
    EXPECT_EQ(read->permute, "1,0,2");
  }

  // Failures that give null instead of throwing: malformed JSON, an image-only DICOM, a .vrn
  // holding a volume, an unsupported ending and a missing file.
  folder.bytes("broken.json", "{\"curves\": [1, 2");
  fixtures::writeDicomImage(folder.fs("image.dcm"), NdArray(varnel::DType::UInt8, {1, 4, 4}));
  folder.volume("volume.vrn", volume);
  folder.record("seg.txt", record);
  testsupport::LogCapture log;
  for (const char* name : {"broken.json", "image.dcm", "volume.vrn", "seg.txt", "missing.json"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(loadCurveFile(folder.path(name)), nullptr);
  }
  // Only three of the five failures log this critical message; the other two give null without it.
  EXPECT_EQ(log.count("varnel_ext_scan_studio.ScanStudio", QtCriticalMsg, "Error loading curve file: "), 3);
}

// loaded_functions maps a module name to its function names and callables; the recorder keeps each
// path passed to the user function.
TEST(LoaderDispatch, BuiltInUnlessAUserFunctionIsChosen) {
  PhantomFolder folder;
  const QString file = folder.volume("a.foct", phantomVolume(3, 16, 10));
  std::vector<std::string> calls;
  DataLoaderSettings settings;
  settings.loaded_functions = {{"mine", {{"read", [&](const std::string& path) -> Value {
                                  calls.push_back(path);
                                  return NdArray::full(varnel::DType::Float32, {2, 4, 5}, 1);
                                }}}}};

  EXPECT_EQ(readVolume(DataKind::OCT, std::nullopt, file)->shape(), kShape);
  EXPECT_EQ(readVolume(DataKind::OCT, settings, file)->shape(), kShape) << "module \"default\" is the built-in reader";
  {
    // A type no built-in reader handles gives none; the log names it.
    testsupport::LogCapture log;
    folder.bytes("scan.fda", "vendor data");
    EXPECT_EQ(readVolume(DataKind::OCT, std::nullopt, folder.path("scan.fda")), nullptr);
    EXPECT_TRUE(log.contains("scan.fda: unsupported file type .fda; readable: .foct, .oct, .dcm, .ioct, .mat"));
  }
  // Only the OCT kind now goes to mine.read; the OCTA kind keeps the built-in reader, which does
  // not take .foct as OCTA and so gives null.
  settings.oct_loader = {"mine", "read"};
  EXPECT_EQ(readVolume(DataKind::OCTA, settings, file), nullptr) << "only the OCT kind was changed";
  EXPECT_EQ(readVolume(DataKind::OCT, settings, file)->shape(), (varnel::Shape{2, 4, 5}));
  // The user function is called even for a path that does not exist; no existence check comes
  // before the call.
  EXPECT_NE(readVolume(DataKind::OCT, settings, folder.path("absent.xyz")), nullptr);
  // An empty field names nothing: no function is called on it.
  EXPECT_EQ(readVolume(DataKind::OCT, settings, QString()), nullptr);
  // Exactly two calls reached the function: the .foct file and the absent path, but not the empty
  // field.
  EXPECT_EQ(calls, (std::vector<std::string>{file.toStdString(), folder.path("absent.xyz").toStdString()}));

  // Naming a function that is not among loaded_functions throws a runtime_error naming the kind
  // and module.function.
  settings.oct_loader = {"mine", "absent"};
  try {
    readVolume(DataKind::OCT, settings, file);
    FAIL() << "a function that is not loaded";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(errorText(e), "The OCT loader function mine.absent is not loaded");
  }
}

// A user result is accepted if it is None or a 3-D array with voxels; 2-D arrays, zero-frame
// volumes, bool arrays and text are refused with a message naming the function and what it gave.
TEST(LoaderDispatch, UserResultsAreChecked) {
  struct Case {
    const char* what;
    Value result;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {"none", Value(), ""},
      {"3-D", NdArray(varnel::DType::UInt8, {2, 3, 4}), ""},
      {"2-D", NdArray(varnel::DType::UInt8, {3, 4}),
       "The OCTA loader function m.f gave data that is a uint8 array of shape (3, 4), not a 3-D volume (frames, rows, columns)"},
      {"empty", NdArray(varnel::DType::UInt8, {0, 3, 4}),
       "The OCTA loader function m.f gave data that is a volume of shape (0, 3, 4) without voxels"},
      {"bool", NdArray(varnel::DType::Bool, {1, 3, 4}),
       "The OCTA loader function m.f gave data that is a bool array of shape (1, 3, 4), not a 3-D volume (frames, rows, columns)"},
      {"text", Value("volume.foct"), "The OCTA loader function m.f gave a text, not a 3-D volume"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DataLoaderSettings settings;
    settings.loaded_functions = {{"m", {{"f", [&](const std::string&) { return c.result; }}}}};
    settings.octa_loader = {"m", "f"};
    if (!*c.error) {
      EXPECT_NO_THROW(readVolume(DataKind::OCTA, settings, "x"));
      continue;
    }
    try {
      readVolume(DataKind::OCTA, settings, "x");
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(errorText(e).toStdString(), c.error);
    }
  }
}

// Each failure message names the file or the function and carries the cause; the lambda returns
// errorText of what was thrown, or "no failure".
TEST(LoaderDispatch, FailuresNameTheFileOrFunctionAndTheCause) {
  PhantomFolder folder;
  folder.bytes("bad.foct", "garbage");
  fixtures::writeMat(folder.fs("flat.mat"), {MatVar::of("image", NdArray(varnel::DType::UInt8, {4, 5}))});
  fixtures::writeMat(folder.fs("empty.mat"), {MatVar::of("volume", NdArray(varnel::DType::UInt8, {0, 4, 5}))});
  DataLoaderSettings settings;
  settings.loaded_functions = {{"m", {{"f", [](const std::string&) -> Value { throw std::runtime_error("disk on fire"); }}}}};
  settings.seg_loader = {"m", "f"};

  const auto failure = [](const auto& read) {
    try {
      read();
    } catch (const std::exception& e) {
      return errorText(e);
    }
    return QStringLiteral("no failure");
  };
  const QString damaged = failure([&] { readVolume(DataKind::OCT, std::nullopt, folder.path("bad.foct")); });
  // For a damaged built-in file the message starts with the kind and path, and the reader's cause
  // follows after the colon.
  EXPECT_TRUE(damaged.startsWith("Cannot read the OCT file\n" + folder.path("bad.foct") + ": ")) << damaged.toStdString();
  // A single B-scan is one frame; a volume without voxels is refused.
  EXPECT_EQ(readVolume(DataKind::OCT, std::nullopt, folder.path("flat.mat"))->shape(), (varnel::Shape{1, 4, 5}));
  // Unlike a user loader, whose 2-D result is refused, the built-in .mat road turns a 4 by 5 image
  // into shape {1, 4, 5}; a zero-frame volume is still refused.
  EXPECT_EQ(failure([&] { readVolume(DataKind::OCT, std::nullopt, folder.path("empty.mat")); }),
            "The OCT file \"" + folder.path("empty.mat") + "\" is a volume of shape (0, 4, 5) without voxels");
  // An exception from the boundary loader is wrapped with module.function and the quoted path, its
  // own text on the next line.
  EXPECT_EQ(failure([&] { readCurveRecord(settings, "seg.x", {1, 1, 1}); }),
            "The boundary loader function m.f failed on \"seg.x\"\ndisk on fire");
}

// curveRecordFromValue accepts a record or a dict wrapping it under curve, keeps a three-value
// volume_size and replaces a missing, two-value or one-value size with the given shape; four
// values throw.
TEST(CurveRecords, UserRecordsUnwrappedValidatedAndCompleted) {
  const Value record = phantomRecord(3, 16, 10).toValue();
  const auto withSize = [&](Value size) {
    Value v = record;
    v.asDict().set("volume_size", std::move(size));
    return v;
  };
  varnel::Dict wrapped;
  wrapped.set("curve", record);
  // loaded matches the record; other differs in every extent, so each expectation shows which
  // shape was used.
  const VolumeShape loaded{3, 16, 10};
  const VolumeShape other{5, 6, 7};

  EXPECT_EQ(curveRecordFromValue(record, other)->volume_size, loaded) << "three values are kept";
  EXPECT_EQ(curveRecordFromValue(Value(wrapped), other)->toValue(), record);
  EXPECT_EQ(curveRecordFromValue(withSize(Value()), other)->volume_size, other);
  EXPECT_EQ(curveRecordFromValue(withSize(varnel::List{Value(640), Value(496)}), other)->volume_size, other);
  EXPECT_EQ(curveRecordFromValue(withSize(NdArray::fromVector<double>({1}, {8})), other)->volume_size, other);
  EXPECT_THROW(curveRecordFromValue(withSize(varnel::List{Value(3), Value(16), Value(10), Value(1)}), other),
               std::invalid_argument);

  Value noFlip = record;
  noFlip.asDict().erase("flip");
  // None, a number, text, a bare array, a list holding a record and a record without flip are all
  // no record: validate_curve says so and curveRecordFromValue throws invalid_argument.
  for (const Value& notARecord : {Value(), Value(3.5), Value("curves"), Value(NdArray(varnel::DType::Float32, {2, 3, 4})),
                                  Value(varnel::List{record}), noFlip}) {
    EXPECT_FALSE(varnel::DataProcessing::validate_curve(notARecord));
    EXPECT_THROW(curveRecordFromValue(notARecord, loaded), std::invalid_argument);
  }

  DataLoaderSettings settings;
  settings.loaded_functions = {{"m", {{"f", [&](const std::string&) { return withSize(Value()); }}}}};
  settings.seg_loader = {"m", "f"};
  // A user record with no size is completed from the shape passed in, here other.
  EXPECT_EQ(readCurveRecord(settings, "x", other).record->volume_size, other);

  // What is no record is dropped with the reason; the load goes on.
  settings.loaded_functions = {{"m", {{"f", [](const std::string&) { return Value(NdArray(varnel::DType::Float32, {3, 4})); }}}}};
  // A 2-D array from the loader does not throw: the reading holds null and the reason, and the
  // reason is logged once as a warning.
  testsupport::LogCapture log;
  const CurveReading dropped = readCurveRecord(settings, "x", other);
  EXPECT_EQ(dropped.record, nullptr);
  EXPECT_EQ(dropped.problem, "The boundary loader function m.f gave no usable curve record: "
                             "a float32 array of shape (3, 4) that is not a curve record");
  EXPECT_EQ(log.count("varnel_ext_scan_studio.ScanStudio", QtWarningMsg, dropped.problem), 1);
  // A None result gives null with a problem text quoting the path.
  settings.loaded_functions = {{"m", {{"f", [](const std::string&) { return Value(); }}}}};
  const CurveReading none = readCurveRecord(settings, "x", other);
  EXPECT_EQ(none.record, nullptr);
  EXPECT_EQ(none.problem, "The boundary loader function m.f gave None for \"x\"") << "the status names why none is held";
}

// The built-in readers give records whose volume size is none or short
// (a .mat row of two, a JSON null); the boundary road completes them and
// says why a file that is there gives no record.
TEST(CurveRecords, BoundaryFilesCompletedOrTheirProblemNamed) {
  PhantomFolder folder;
  const VolumeShape loaded{3, 16, 10};
  const varnel::CurveRecord record = phantomRecord(3, 16, 10);
  std::vector<MatVar> curves;
  for (const auto& [key, values] : record.curves) curves.push_back(MatVar::of(key, values));
  // The .mat volume_size is a 1 by 2 row of 16 and 10, too short for a shape, so the reader leaves
  // the size unknown.
  fixtures::writeMat(folder.fs("short.mat"),
                     {MatVar::structOf("curves", curves), MatVar::textOf("permute", "0,1,2"), MatVar::textOf("flip", "None"),
                      MatVar::of("volume_size", NdArray::fromVector<double>({1, 2}, {16, 10}))});
  varnel::CurveRecord sizeless = record;
  sizeless.volume_size_known = false;
  folder.record("none.vrn", sizeless);
  for (const char* name : {"short.mat", "none.vrn"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(loadCurveFile(folder.path(name))->volume_size_known) << "the reader leaves it open";
    // Passing no settings uses the built-in readers; the size is completed to loaded and no
    // problem is reported.
    const CurveReading read = readCurveRecord(std::nullopt, folder.path(name), loaded);
    ASSERT_NE(read.record, nullptr);
    EXPECT_EQ(read.record->volume_size, loaded);
    EXPECT_TRUE(read.problem.isEmpty());
  }

  // A malformed JSON gives null with a problem text that names the path and then the reader's
  // cause.
  folder.bytes("broken.json", "{\"curves\": [1, 2");
  const CurveReading broken = readCurveRecord(std::nullopt, folder.path("broken.json"), loaded);
  EXPECT_EQ(broken.record, nullptr);
  EXPECT_TRUE(broken.problem.startsWith("the boundary file could not be read: " + folder.path("broken.json") + ": "))
      << broken.problem.toStdString();
  folder.bytes("eye.txt", "{}");
  // An empty path gives null with an empty problem; a missing file and an unsupported ending each
  // give their own text.
  const std::pair<QString, QString> unread[] = {
      {"", ""},
      {folder.path("missing.json"), "\"" + folder.path("missing.json") + "\" is no file"},
      {folder.path("eye.txt"), folder.path("eye.txt") + ": unsupported file type .txt; readable: .json, .dcm, .mat, .vrn"},
  };
  for (const auto& [path, problem] : unread) {
    const CurveReading nothing = readCurveRecord(std::nullopt, path, loaded);
    EXPECT_EQ(nothing.record, nullptr);
    EXPECT_EQ(nothing.problem, problem) << path.toStdString();
  }
}

// recordMisfit gives an empty text when a record fits the shape, including a permuted and flipped
// record and every entry of the zero curve dict for that shape.
TEST(CurveRecords, FitOfARecordToTheLoadedVolume) {
  const VolumeShape shape{3, 16, 10};
  EXPECT_EQ(recordMisfit(phantomRecord(3, 16, 10), shape), "");
  EXPECT_EQ(recordMisfit(phantomRecord(3, 16, 10, "2,1,0", "Left-Right"), shape), "");
  for (const auto& [key, record] : varnel::DataProcessing::create_zero_curve_dict(3, 16, 10))
    EXPECT_EQ(recordMisfit(*record, shape), "") << key;

  // What does not fit is named: the volume size, or the first layer of another span.
  varnel::CurveRecord wrongCurves = phantomRecord(3, 16, 10, "1,0,2");
  // The stored size {16, 3, 10} does not match the loaded volume, and the misfit text quotes that
  // stored size.
  wrongCurves.volume_size = {16, 3, 10};
  varnel::CurveRecord shortCurve = phantomRecord(3, 16, 10);
  // ILM gets 9 columns where the volume has 10, so the text names the layer, its shape and the
  // expected (3, 10).
  shortCurve.setCurve("ILM", NdArray(varnel::DType::Float32, {3, 9}));
  const std::vector<std::pair<varnel::CurveRecord, QString>> misfits{
      {phantomRecord(3, 16, 11), "boundaries of volume size (3, 16, 11)"},
      {wrongCurves, "boundaries of volume size (16, 3, 10)"},
      {shortCurve, "boundaries whose layer ILM is of shape (3, 9), not (3, 10),"},
  };
  for (const auto& [record, why] : misfits) EXPECT_EQ(recordMisfit(record, shape), why);
}

// Each test works in a fresh folder; touch writes a small file and backdates its modification time
// by secondsAgo, so a test controls which companion is newest.
class CompanionsTest : public ::testing::Test {
 protected:
  PhantomFolder folder;
  QString touch(const QString& name, int secondsAgo = 60) {
    const QString p = folder.bytes(name, "x");
    QFile f(p);
    (void)f.open(QIODevice::ReadWrite);
    f.setFileTime(now.addSecs(-secondsAgo), QFileDevice::FileModificationTime);
    return p;
  }
  // The pairing used by default: an OCT file ending .foct has its OCTA companion ending .ssada.
  const std::vector<std::pair<QString, QString>> defaultPairs{{".foct", ".ssada"}};
  const QDateTime now = QDateTime::currentDateTime();
};

// eye1.json is 100 s old and eye1.vrn 10 s old, so the newer .vrn is the boundary file.
TEST_F(CompanionsTest, DefaultPairAndNewestBoundaryFile) {
  const QString oct = touch("eye1.foct");
  const QString octa = touch("eye1.ssada");
  touch("eye1.json", 100);
  const QString vrn = touch("eye1.vrn", 10);
  const Companions found = findCompanions(oct, defaultPairs, {".json", ".vrn"});
  EXPECT_EQ(found.octa, octa);
  EXPECT_EQ(found.seg, vrn);

  // Backdating eye1.vrn to 100 s ties it with eye1.json, and the tie goes to the first ending in
  // the list.
  touch("eye1.vrn", 100);
  EXPECT_EQ(findCompanions(oct, defaultPairs, {".json", ".vrn"}).seg, folder.path("eye1.json")) << "equal times: list order";
  EXPECT_EQ(findCompanions(oct, defaultPairs, {".mat"}).seg, QString());
}

// .dcm is no OCT ending in the default pairs, so the boundary name is the whole file name plus the
// ending, and eye1.dcm.json wins over eye1.json.
TEST_F(CompanionsTest, EndingsInAnyCaseAndNoFileIsItsOwnCompanion) {
  const QString dcm = touch("eye1.dcm");
  touch("eye1.dcm.json");
  touch("eye1.json");
  EXPECT_EQ(findCompanions(dcm, defaultPairs, {".json"}).seg, folder.path("eye1.dcm.json")) << "no OCT ending: appended";

  // Paired with its own ending, a file would be offered as its own OCTA or boundary file.
  const std::vector<std::pair<QString, QString>> selfPairs{
      {".foct", ".foct"}, {".dcm", ".dcm"}, {".mat", ".mat"}, {".vrn", ".vrn"}};
  // With .dcm paired to .dcm, the OCTA companion would be the file itself and is dropped; the
  // boundary search skips .dcm for the same reason and finds eye1.json.
  const Companions self = findCompanions(dcm, selfPairs, {".dcm", ".json"});
  EXPECT_EQ(self.octa, QString());
  EXPECT_EQ(self.seg, folder.path("eye1.json"));
  const Companions container = findCompanions(touch("eye5.foct"), selfPairs, {".foct"});
  EXPECT_EQ(container.octa, QString());
  EXPECT_EQ(container.seg, QString());
  // Not even a .mat or .vrn file, which may hold OCT, OCTA and boundaries at once: Load Data would read it three times.
  for (const char* name : {"eye6.mat", "eye7.vrn"}) {
    const QString whole = touch(name);
    const Companions all = findCompanions(whole, selfPairs, {".json", ".mat", ".vrn"});
    EXPECT_EQ(all.octa, QString()) << name;
    EXPECT_EQ(all.seg, QString()) << name;
  }

  // A directory named exports.foct puts .foct inside the path, but only the file name's own ending
  // counts.
  QDir(folder.dir.path()).mkdir("exports.foct");
  const QString inside = touch("exports.foct/eye1.dcm");
  touch("exports.foct/eye1.ssada");
  EXPECT_EQ(findCompanions(inside, defaultPairs, {".json"}).octa, QString()) << "a key inside the path is no ending";

  // Endings in any letter case, as the drop classification compares them;
  // the companion is named as it is on disk, the exact spelling first.
  const QString upper = touch("EYE2.FOCT");
  // Upper-case files are found by lower-case endings; once both EYE2.Json and EYE2.json exist, the
  // one spelled exactly as the listed ending wins.
  touch("EYE2.SSADA");
  touch("EYE2.Json");
  const Companions anyCase = findCompanions(upper, defaultPairs, {".json"});
  EXPECT_EQ(anyCase.octa, folder.path("EYE2.SSADA"));
  EXPECT_EQ(anyCase.seg, folder.path("EYE2.Json"));
  touch("EYE2.json");
  EXPECT_EQ(findCompanions(upper, defaultPairs, {".json"}).seg, folder.path("EYE2.json"));

  // The longer of two matching endings is the OCT ending; a pair whose companion exists wins.
  const std::vector<std::pair<QString, QString>> longer{{".foct", ".ssada"}, {"_oct.foct", "_octa.foct"}};
  // Without eye3_octa.foct, the longer _oct.foct ending is taken, giving the base eye3 and so
  // eye3.json, not eye3_oct.json.
  const QString scan = touch("eye3_oct.foct");
  touch("eye3_oct.json");
  touch("eye3.json");
  EXPECT_EQ(findCompanions(scan, longer, {".json"}).seg, folder.path("eye3.json"));
  // Once eye3_octa.foct exists, the _oct.foct pair has a companion and supplies the OCTA path; the
  // base stays eye3.
  const QString pairedOcta = touch("eye3_octa.foct");
  const Companions paired = findCompanions(scan, longer, {".json"});
  EXPECT_EQ(paired.octa, pairedOcta);
  EXPECT_EQ(paired.seg, folder.path("eye3.json"));
}

// The save name is the OCT file name minus its last ending plus _seg, else the OCTA name, else
// segmentation_data; a leading-dot name keeps its dot, and non-ASCII letters are kept.
TEST(SaveName, FromTheOctElseOctaFieldElseFixed) {
  const std::vector<std::tuple<QString, QString, QString>> cases = {
      {"/data/eye01.foct", "/data/eye01.ssada", "eye01_seg"},
      {"", "/data/eye01.ssada", "eye01_seg"},
      {"", "", "segmentation_data"},
      {"/data/scan.left.FOCT", "", "scan.left_seg"},
      {"/data/.hidden", "", ".hidden_seg"},
      {"/data/group.vrn", "/data/group.vrn", "group_seg"},
      {"relative/noext", "", "noext_seg"},
      {"/data/r\u00e9tine.\u00e9xt", "", "r\u00e9tine_seg"},
  };
  for (const auto& [oct, octa, name] : cases) EXPECT_EQ(defaultSaveName(oct, octa), name) << oct.toStdString();
}

// errorText writes the outer message first and each nested cause on its own line below.
TEST(ErrorText, NestedCausesOnePerLine) {
  try {
    try {
      throw std::invalid_argument("inner");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("outer"));
    }
  } catch (const std::exception& e) {
    EXPECT_EQ(errorText(e), "outer\ninner");
  }
}

}  // namespace
}  // namespace scan_studio::testing
