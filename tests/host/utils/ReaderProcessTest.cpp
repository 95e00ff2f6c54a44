#include "host/utils/ReaderProcess.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <tuple>

#include "host/core/ReadStop.h"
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
  // Named, and told before a shutdown that would crash after the failure.
  EXPECT_EQ(errorOf([] { readWith("no-memory"); }),
            "/data/scan one.mat: cannot be read: the memory for its value could not be had");
}

// Only the hang is given a short limit: a crash or an exit is told as such
// however slowly the helper starts (a sanitizer build starts slowly), and
// one noticed only at the limit would read as the hang's message.
TEST(ReaderProcess, CrashesHangsAndExitsBecomeReadErrors) {
  const std::vector<std::tuple<std::string, std::chrono::milliseconds, std::string>> cases = {
      {"crash", 60s, "/data/scan one.mat: damaged: the test reader stopped (signal 11)"},
      {"exit", 60s, "/data/scan one.mat: damaged: the test reader stopped (exit code 3)"},
      {"hang", 300ms,
       "/data/scan one.mat: too slow to read: the test reader did not finish within 1 s and was stopped"},
  };
  testsupport::LogCapture log;
  for (const auto& [reader, limit, message] : cases) {
    try {
      readWith(reader, limit);
      ADD_FAILURE() << reader << " gave a value";
    } catch (const FileReadError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  // What the helper printed is logged, not part of the one-line error.
  EXPECT_TRUE(log.contains("HDF5-DIAG: a stack\n  of lines"));
}

// Whether process pid has ended (gone, or a zombie not yet reaped by
// whoever inherited it).
bool ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close == std::string::npos || text.compare(close, 4, ") Z ") == 0;
}

// Waits (up to a minute) until done() holds.
bool waitFor(const std::function<bool()>& done) {
  for (const auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// A host killed while its helper hangs in a read takes the helper with it.
TEST(ReaderProcess, HelperEndsWithAKilledHost) {
  QTemporaryDir dir;
  const std::string pidFile = dir.filePath("helper.pid").toStdString();
  const pid_t host = ::fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    try {
      ReaderProcess::read("hang-noting-pid", "/data/a.mat", pidFile,
                          {.decoder = "", .timeLimit = 10min, .helper = READER_PROCESS_TEST_HELPER});
    } catch (...) {
    }
    ::_exit(0);
  }
  pid_t helper = 0;
  const bool started = waitFor([&] {
    std::ifstream in(pidFile);
    return static_cast<bool>(in >> helper);
  });
  ::kill(host, SIGKILL);
  ::waitpid(host, nullptr, 0);
  ASSERT_TRUE(started) << "the helper never started";
  const bool helperEnded = waitFor([&] { return ended(helper); });
  if (!helperEnded) ::kill(helper, SIGKILL);
  EXPECT_TRUE(helperEnded) << "the helper outlived its host";
}

// A stop requested of the reading thread ends a hung read at once, as a
// cancelled read (not a damaged file), and the helper with it.
TEST(ReaderProcess, AStopEndsTheReadAndTheHelper) {
  QTemporaryDir dir;
  const std::string pidFile = dir.filePath("helper.pid").toStdString();
  const ReadStop stop;
  std::thread user([&] {
    waitFor([&] { return std::filesystem::exists(pidFile); });
    stop.request();
  });
  const auto start = std::chrono::steady_clock::now();
  std::string error;
  try {
    const ReadStop::Scope scope(stop);
    ReaderProcess::read("hang-noting-pid", "/data/a.mat", pidFile,
                        {.decoder = "", .timeLimit = 30s, .helper = READER_PROCESS_TEST_HELPER});
    ADD_FAILURE() << "the hung read gave a value";
  } catch (const ReadCancelled& e) {
    error = e.what();
  } catch (const std::exception& e) {
    error = std::string("not cancelled: ") + e.what();
  }
  user.join();
  EXPECT_EQ(error, "Reading /data/a.mat was cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  pid_t helper = 0;
  std::ifstream(pidFile) >> helper;
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(ended(helper)) << "the helper still runs";
}

// The host decodes a wide struct of the answer looking at the stop between
// its fields: a stop requested once the first field is decoded ends the read
// as cancelled, the rest of the struct not decoded.
TEST(ReaderProcess, AStopEndsTheDecodeOfAWideStruct) {
  ASSERT_EQ(readWith("wide").asDict().at("s").asDict().size(), 200000u);
  const ReadStop stop;
  int looks = 0;
  stop.onLook([&] {
    if (++looks == 2) stop.request();  // the variable "s", then its first field
  });
  const ReadStop::Scope scope(stop);
  EXPECT_THROW(readWith("wide"), ReadCancelled);
  EXPECT_EQ(looks, 2);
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
