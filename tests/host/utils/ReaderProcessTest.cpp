#include "host/utils/ReaderProcess.h"

#include <gtest/gtest.h>

#include <chrono>

#include "host/utils/FileIO.h"
#include "tests/support/LogCapture.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;

Value readWith(const std::string& reader, std::chrono::milliseconds limit = 20s) {
  return ReaderProcess::read(reader, "/data/scan one.mat", "x_60",
                             {.decoder = "the test reader", .timeLimit = limit, .helper = READER_PROCESS_TEST_HELPER});
}

std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

TEST(ReaderProcess, HandsBackEveryKindOfValue) {
  const Value v = readWith("tree");
  const Dict& d = v.asDict();
  EXPECT_EQ(d.at("file"), Value("/data/scan one.mat"));
  EXPECT_EQ(d.at("argument"), Value("x_60"));
  EXPECT_EQ(d.at("numbers"), Value(List{Value(), Value(true), Value(std::int64_t{-7}), Value(2.5)}));
  NdArray volume = d.at("volume").asArray();
  ASSERT_EQ(volume.shape(), (Shape{3, 40, 50}));
  for (std::int64_t i = 0; i < volume.size(); i += 97) EXPECT_EQ(volume.get(i), static_cast<double>(i % 65521));
  volume.set(0, 9);  // the array is ours to change
  EXPECT_EQ(volume.get(0), 9);
  EXPECT_EQ(d.at("mask").asArray(), NdArray::fromVector<bool>({1, 3}, {true, false, true}));
  EXPECT_EQ(d.at("empty").asArray().shape(), (Shape{0, 4}));
  EXPECT_EQ(d.at("placed").asArray(), NdArray::fromVector<double>({2, 3}, {0, 0.5, 1, 1.5, 2, 2.5}));
  // Outside the helper an array to fill is an ordinary one.
  EXPECT_EQ(ReaderProcess::allocate(DType::UInt8, {2, 2}).shape(), (Shape{2, 2}));
}

TEST(ReaderProcess, ReaderErrorsComeBackAsTheyWereThrown) {
  EXPECT_THROW(readWith("absent"), FileNotFound);
  EXPECT_EQ(errorOf([] { readWith("damaged"); }), "/data/scan one.mat: damaged: bad");
  EXPECT_EQ(errorOf([] { readWith("other"); }), "out of order");
  EXPECT_EQ(errorOf([] { readWith("no such reader"); }), "no reader \"no such reader\"");
}

TEST(ReaderProcess, CrashesHangsAndExitsBecomeReadErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"crash", "/data/scan one.mat: damaged: the test reader stopped (signal 11)"},
      {"exit", "/data/scan one.mat: damaged: the test reader stopped (exit code 3)"},
      {"hang", "/data/scan one.mat: damaged or too slow to read: the test reader did not finish within 1 s and was stopped"},
  };
  testsupport::LogCapture log;
  for (const auto& [reader, message] : cases) {
    const auto start = std::chrono::steady_clock::now();
    try {
      readWith(reader, 300ms);
      ADD_FAILURE() << reader << " gave a value";
    } catch (const FileReadError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << reader;
  }
  // What the helper printed is logged, not part of the one-line error.
  EXPECT_TRUE(log.contains("HDF5-DIAG: a stack\n  of lines"));
}

TEST(ReaderProcess, MissingHelperIsNamed) {
  const std::string error = errorOf([] {
    ReaderProcess::read("tree", "/data/a.mat", "", {.decoder = "", .timeLimit = {}, .helper = "/nonexistent/varnel-reader"});
  });
  EXPECT_NE(error.find("/nonexistent/varnel-reader is missing"), std::string::npos) << error;
  EXPECT_EQ(ReaderProcess::defaultHelper().filename(), "varnel-reader");
}

}  // namespace
}  // namespace varnel
