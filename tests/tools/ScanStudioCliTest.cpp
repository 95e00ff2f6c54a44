/*
 * Runs the scan-studio executable as a child process against files in a fresh temporary folder and
 * checks its exit codes, its two output streams and the files it leaves behind. Each case calls
 * run() with one argument list and reads back the CliRun it returns. The round trip has make-demo
 * write a phantom volume with its true boundaries, then has segment read that volume so the curves
 * it writes can be compared with the truth. Exit code 2 marks a refused command line and 1 a
 * failure while working.
 */
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <filesystem>

#include "host/utils/FileIO.h"
#include "tests/ext/SegmentationAccuracy.h"
#include "tests/host/utils/FileFixtures.h"

namespace {

// Outcome of one run: the process exit code and both streams decoded as UTF-8.
struct CliRun {
  int exitCode = -1;
  QString out;
  QString err;
};

class ScanStudioCli : public ::testing::Test {
 protected:
  // Waits up to 300000 ms, that is five minutes; a timeout only records a failed expectation, and
  // whatever exit code and output QProcess then holds is still returned.
  CliRun run(const QStringList& args) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The model store reassembles the 3-channel model into this cache, not the user's.
    env.insert("VARNEL_EXT_MODEL_CACHE_DIR", dir_.filePath("cache"));
    process.setProcessEnvironment(env);
    // The executable path comes from the SCAN_STUDIO_EXE macro; the child inherits the system
    // environment plus the cache variable set above.
    process.start(QStringLiteral(SCAN_STUDIO_EXE), args);
    EXPECT_TRUE(process.waitForFinished(300000));
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
  }
  // Same file as dir_.filePath(name), as a std::filesystem::path for FileIO and the existence
  // checks.
  std::filesystem::path path(const char* name) const { return dir_.filePath(name).toStdString(); }

  // Each test gets its own folder, which QTemporaryDir removes when the fixture is destroyed.
  QTemporaryDir dir_;
};

}  // namespace

// The devices line is tab separated: provider name, a number, then a label.
TEST_F(ScanStudioCli, ListsDevicesAndRefusesBadCommandLines) {
  const CliRun devices = run({"devices"});
  EXPECT_EQ(devices.exitCode, 0);
  EXPECT_TRUE(devices.out.contains("CPUExecutionProvider\t-1\tCPU")) << devices.out.toStdString();

  // In order: no command, an unknown command, segment with no -o, an unsupported channel count, a
  // crop top with no bottom, and a shape of two numbers instead of three; every one must exit with
  // 2.
  const QStringList bad[] = {{}, {"fly"}, {"segment", "v.foct"}, {"segment", "v.foct", "-o", "c.vrn", "--channels", "2"},
                             {"segment", "v.foct", "-o", "c.vrn", "--crop-top", "5"},
                             {"make-demo", "--shape", "1,2"}};
  for (const QStringList& args : bad) EXPECT_EQ(run(args).exitCode, 2) << args.join(' ').toStdString();
}

TEST_F(ScanStudioCli, DemoThenSegmentFindsTheTrueBoundaries) {
  // The shape is frames, rows, columns; make-demo writes phantom.foct, phantom.ssada and
  // phantom.vrn into the folder.
  const CliRun demo = run({"make-demo", "-o", dir_.path(), "--shape", "24,496,96"});
  ASSERT_EQ(demo.exitCode, 0) << demo.err.toStdString();
  const varnel::CurveRecordPtr truth = varnel::FileIO::read_curve_vrn_file(path("phantom.vrn"));
  EXPECT_EQ(varnel::FileIO::read_volume_file(path("phantom.ssada")).shape(), (varnel::Shape{24, 496, 96}));

  // The boundaries are written as the output's ending says, or not at all.
  for (const char* name : {"curves.json", "curves", "curves.vrn.gz"}) {
    SCOPED_TRACE(name);
    const CliRun other = run({"segment", dir_.filePath("phantom.foct"), "-o", dir_.filePath(name)});
    EXPECT_EQ(other.exitCode, 2);
    EXPECT_TRUE(other.err.contains("segment writes its boundaries as a .vrn file")) << other.err.toStdString();
    // The refusal comes before anything is written, so no file of that name may exist.
    EXPECT_FALSE(std::filesystem::exists(path(name)));
  }

  // Both the 1-channel and 3-channel paths must recover the drawn boundaries; the second pass
  // overwrites the same curves.vrn.
  for (const char* channels : {"1", "3"}) {
    SCOPED_TRACE(channels);
    const CliRun seg = run({"segment", dir_.filePath("phantom.foct"), "-o", dir_.filePath("curves.vrn"), "--channels", channels});
    ASSERT_EQ(seg.exitCode, 0) << seg.err.toStdString();
    EXPECT_TRUE(seg.err.contains("Segmenting...")) << "progress goes to standard error";
    EXPECT_TRUE(seg.out.isEmpty());
    scan_studio::testing::expectBoundariesMatch(*varnel::FileIO::read_curve_vrn_file(path("curves.vrn")), *truth);
  }

  // A band from row 60 to 480 lies inside the 496 rows, so segmenting only that band must still
  // find every boundary.
  const CliRun manual = run({"segment", dir_.filePath("phantom.foct"), "-o", dir_.filePath("band.vrn"), "--channels", "1",
                          "--crop-top", "60", "--crop-bottom", "480"});
  ASSERT_EQ(manual.exitCode, 0) << manual.err.toStdString();
  scan_studio::testing::expectBoundariesMatch(*varnel::FileIO::read_curve_vrn_file(path("band.vrn")), *truth);

  // A single B-scan stored as a 2-D .mat variable is one frame.
  const varnel::NdArray volume = varnel::FileIO::read_volume_file(path("phantom.foct"));
  // Frame 5 alone, saved under the variable name x_60, must come back as a volume of one frame
  // with the phantom's 496 rows and 96 columns.
  fixtures::writeMat(path("bscan.mat"), {fixtures::MatVar::of("x_60", volume.frame(5))});
  const CliRun bscan = run({"segment", dir_.filePath("bscan.mat"), "-o", dir_.filePath("bscan.vrn"), "--channels", "1"});
  ASSERT_EQ(bscan.exitCode, 0) << bscan.err.toStdString();
  EXPECT_EQ(varnel::FileIO::read_curve_vrn_file(path("bscan.vrn"))->volume_size, (std::array<std::int64_t, 3>{1, 496, 96}));

  // A file of a type no reader handles is named as such, with the readable types.
  fixtures::writeBytes(path("scan.fda"), "FOCT vendor data");
  const CliRun vendor = run({"segment", dir_.filePath("scan.fda"), "-o", dir_.filePath("v.vrn")});
  // An unreadable input type is a failure at work (1), not a refused command line (2).
  EXPECT_EQ(vendor.exitCode, 1);
  EXPECT_TRUE(vendor.err.contains("scan.fda: unsupported file type .fda; readable: .foct, .oct, .dcm, .ioct, .mat, .ssada, .octa"))
      << vendor.err.toStdString();

  // Rows 400 to 600 run past the 496 rows, so the band is rejected and x.vrn is never created.
  const CliRun outside = run({"segment", dir_.filePath("phantom.foct"), "-o", dir_.filePath("x.vrn"), "--crop-top", "400",
                           "--crop-bottom", "600"});
  EXPECT_EQ(outside.exitCode, 1);
  EXPECT_TRUE(outside.err.contains("Crop band must satisfy")) << outside.err.toStdString();
  EXPECT_FALSE(std::filesystem::exists(path("x.vrn")));
}
