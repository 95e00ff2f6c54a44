#include "host/core/ReadStop.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/core/VrnCodec.h"
#include "host/utils/FileIO.h"
#include "tests/host/utils/FileFixtures.h"

namespace varnel {
namespace {

using fixtures::MatVar;
using Path = std::filesystem::path;

// Every reader that runs in this process, and the v7.3 one that runs in the
// reader process: a stop requested of the reading thread ends the read as
// cancelled, naming the file; the same read without it goes through.
TEST(ReadStop, EveryReaderEndsAsCancelledWhenStopped) {
  QTemporaryDir dir;
  const auto file = [&](const std::string& name) { return Path(dir.filePath(QString::fromStdString(name)).toStdString()); };
  NdArray volume(DType::UInt16, {3, 40, 50});
  for (std::int64_t i = 0; i < volume.size(); ++i) volume.set(i, static_cast<double>(i % 997));
  FileIO::write_volume_file(file("blocked.foct"), volume);
  vrn::writeFile(file("single.foct"), volume);
  fixtures::writeMat(file("v5.mat"), {MatVar::of("vol", volume), MatVar::structOf("s", {MatVar::textOf("t", "x")})});
  fixtures::writeMat(file("v5plain.mat"), {MatVar::of("vol", volume)}, fixtures::MatFlavour::V5);
  fixtures::writeMat(file("v73.mat"), {MatVar::of("vol", volume)}, fixtures::MatFlavour::V73);
  fixtures::writeBytes(file("seg.json"), R"({"curves": {}, "volume_size": [3, 40, 50]})");
  fixtures::writeDicomImage(file("image.dcm"), volume);
  fixtures::writeDicomDocument(file("seg.dcm"), R"({"curves": {}, "volume_size": [3, 40, 50]})");

  const std::vector<std::pair<std::string, std::function<void()>>> reads = {
      {"blocked.foct", [&] { FileIO::read_foct_file(file("blocked.foct")); }},
      {"single.foct", [&] { FileIO::read_foct_file(file("single.foct")); }},
      {"v5.mat", [&] { FileIO::read_mat_file(file("v5.mat")); }},
      {"v5.mat", [&] { FileIO::read_mat_oct_file(file("v5.mat")); }},
      {"v5.mat", [&] { FileIO::read_mat_variable_info(file("v5.mat")); }},
      {"v5plain.mat", [&] { FileIO::read_mat_oct_file(file("v5plain.mat")); }},
      {"v73.mat", [&] { FileIO::read_mat_oct_file(file("v73.mat")); }},
      {"seg.json", [&] { FileIO::read_curve_json_file(file("seg.json")); }},
      {"image.dcm", [&] { FileIO::read_dicom_file(file("image.dcm")); }},
      {"seg.dcm", [&] { FileIO::read_curve_dicom_file(file("seg.dcm")); }},
  };
  for (const auto& [name, read] : reads) {
    SCOPED_TRACE(name);
    EXPECT_NO_THROW(read());
    const ReadStop stop;
    stop.request();
    const ReadStop::Scope scope(stop);
    try {
      read();
      ADD_FAILURE() << "read despite the stop";
    } catch (const ReadCancelled& e) {
      EXPECT_EQ(std::string(e.what()), "Reading " + file(name).string() + " was cancelled");
    }
  }
  // The scope ended: reads go through again.
  EXPECT_NO_THROW(FileIO::read_foct_file(file("blocked.foct")));
}

}  // namespace
}  // namespace varnel
