#include "host/core/ReadStop.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "host/core/VrnCodec.h"
#include "host/utils/FileIO.h"
#include "host/utils/FileIOInternal.h"
#include "tests/host/utils/FileFixtures.h"

namespace varnel {
namespace {

using fixtures::MatVar;
using Path = std::filesystem::path;

// Every reader that runs in this process, and the v7.3 one that runs in the
// reader process: a stop requested of the reading thread ends the read as
// cancelled, naming the file; the same read without it goes through.
// Files of every format the readers read, in a folder of their own.
class ReaderFiles {
 public:
  ReaderFiles() {
    NdArray volume(DType::UInt16, {3, 40, 50});
    for (std::int64_t i = 0; i < volume.size(); ++i) volume.set(i, static_cast<double>(i % 997));
    FileIO::write_volume_file(file("blocked.foct"), volume);
    vrn::writeFile(file("single.foct"), volume);
    fixtures::writeMat(file("v5.mat"), {MatVar::of("vol", volume), MatVar::structOf("s", {MatVar::textOf("t", "x")})});
    fixtures::writeMat(file("v5plain.mat"), {MatVar::of("vol", volume)}, fixtures::MatFlavour::V5);
    fixtures::writeMat(file("v73.mat"), {MatVar::of("vol", volume)}, fixtures::MatFlavour::V73);
    fixtures::writeMat73Chunked(file("v73contiguous.mat"), "vol", volume, {}, fixtures::ChunkFilters::None);
    fixtures::writeBytes(file("seg.json"), R"({"curves": {}, "volume_size": [3, 40, 50]})");
    fixtures::writeDicomImage(file("image.dcm"), volume);
    fixtures::writeDicomDocument(file("seg.dcm"), R"({"curves": {}, "volume_size": [3, 40, 50]})");
  }

  Path file(const std::string& name) const { return Path(dir_.filePath(QString::fromStdString(name)).toStdString()); }

  // Every reader, by the file it reads.
  std::vector<std::pair<std::string, std::function<void()>>> reads() const {
    return {
        {"blocked.foct", [this] { FileIO::read_foct_file(file("blocked.foct")); }},
        {"single.foct", [this] { FileIO::read_foct_file(file("single.foct")); }},
        {"v5.mat", [this] { FileIO::read_mat_file(file("v5.mat")); }},
        {"v5.mat", [this] { FileIO::read_mat_oct_file(file("v5.mat")); }},
        {"v5.mat", [this] { FileIO::read_mat_variable_info(file("v5.mat")); }},
        {"v5plain.mat", [this] { FileIO::read_mat_oct_file(file("v5plain.mat")); }},
        {"v73.mat", [this] { FileIO::read_mat_oct_file(file("v73.mat")); }},
        {"v73contiguous.mat", [this] { FileIO::read_mat_oct_file(file("v73contiguous.mat")); }},
        {"seg.json", [this] { FileIO::read_curve_json_file(file("seg.json")); }},
        {"image.dcm", [this] { FileIO::read_dicom_file(file("image.dcm")); }},
        {"seg.dcm", [this] { FileIO::read_curve_dicom_file(file("seg.dcm")); }},
    };
  }

 private:
  QTemporaryDir dir_;
};

TEST(ReadStop, EveryReaderEndsAsCancelledWhenStopped) {
  const ReaderFiles files;
  const auto file = [&](const std::string& name) { return files.file(name); };
  for (const auto& [name, read] : files.reads()) {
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

// A stop requested after a read's last look between its pieces, as a
// Cancel that comes while the read finishes: the read gives nothing.
TEST(ReadStop, AReadStoppedAsItFinishesGivesNothing) {
  const ReaderFiles files;
  for (const auto& [name, read] : files.reads()) {
    SCOPED_TRACE(name);
    std::atomic<int> looks = 0;
    {
      const ReadStop counting;
      counting.onLook([&] { ++looks; });
      const ReadStop::Scope scope(counting);
      read();
    }
    ASSERT_GT(looks.load(), 0);
    const ReadStop stop;
    std::atomic<int> seen = 0;
    stop.onLook([&, last = looks.load()] {
      if (++seen == last) stop.request();
    });
    const ReadStop::Scope scope(stop);
    EXPECT_THROW(read(), ReadCancelled);
    EXPECT_EQ(seen.load(), looks.load()) << "the stop came before the read's last look";
  }
}

// The host reads a v7.3 volume's chunks (or the parts of a contiguous one)
// on every core, looking at the reading thread's stop before each: a stop
// requested once the first has begun ends the read as cancelled.
TEST(ReadStop, TheHostsChunkReadingStopsBetweenChunks) {
  QTemporaryDir dir;
  const Path p = Path(dir.filePath("v.mat").toStdString());
  NdArray volume(DType::UInt16, {4, 8, 300});
  for (std::int64_t i = 0; i < volume.size(); ++i) volume.set(i, static_cast<double>(i % 4099));
  const struct {
    const char* layout;
    Shape chunk;
    fixtures::ChunkFilters filters;
  } layouts[] = {
      {"deflated chunks", {2, 4, 60}, fixtures::ChunkFilters::Deflate},
      {"plain chunks", {2, 4, 60}, fixtures::ChunkFilters::None},
      {"contiguous", {}, fixtures::ChunkFilters::None},
  };
  for (const auto& [layout, chunk, filters] : layouts) {
    SCOPED_TRACE(layout);
    fixtures::writeMat73Chunked(p, "vol", volume, chunk, filters);
    const Dict answer = fileio::isolatedReaders().at("mat-oct")(p, "").asDict();
    ASSERT_NE(answer.find("chunks"), nullptr);
    std::atomic<int> looks = 0;
    {
      const ReadStop counting;
      counting.onLook([&] { ++looks; });
      const ReadStop::Scope scope(counting);
      EXPECT_EQ(fileio::volumeOfAnswer(p, answer), volume);
    }
    ASSERT_GT(looks.load(), 2) << "too few pieces to stop between";
    const ReadStop stop;
    stop.onLook([&] { stop.request(); });
    const ReadStop::Scope scope(stop);
    EXPECT_THROW(fileio::volumeOfAnswer(p, answer), ReadCancelled);
  }
}

}  // namespace
}  // namespace varnel
