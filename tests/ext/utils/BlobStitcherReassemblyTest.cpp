// Model reassembly and the module's entry points: which source is used, what
// the console shows, and that no partial model file is ever left.

#include <QJsonArray>
#include <QJsonDocument>

#include <cstdlib>
#include <thread>

#include "ModelStoreFixture.h"

namespace bs = scan_studio::blob_stitcher;

namespace {

// Builds the exact console text of a successful reassembly: a header with the chunk count, one
// "Assembled:" line per chunk name in metadata order, the two verification lines, then the success
// line and the model file's location. For model_ this reads "from 3 chunks" followed by three
// Assembled lines.
std::string reassembly(const ChunkedModel& model, const fs::path& model_file) {
  std::string out = "Reassembling stratamodel.enc from " + std::to_string(model.chunks.size()) + " chunks...\n";
  for (const std::string& name : model.names) out += "  Assembled: " + name + "\n";
  return out + "Verifying model file integrity...\nModel file verification successful!\n" +
         "Successfully reassembled stratamodel.enc\nFile location: " + model_file.string() + "\n";
}

// The whole output when an existing model file passes verification and nothing has to be rebuilt.
const std::string kVerified = "Verifying model file integrity...\nModel file verification successful!\n";

// Returns a copy of the metadata with one key of one chunk record replaced, or removed when the
// value is undefined. The "no chunk md5" case relies on that removal.
QJsonObject with_chunk(QJsonObject metadata, int index, const char* key, const QJsonValue& value) {
  QJsonArray chunks = metadata["chunks"].toArray();
  QJsonObject record = chunks[index].toObject();
  if (value.isUndefined())
    record.remove(key);
  else
    record[key] = value;
  // toArray and toObject hand back copies, so the edited record must be written back into the
  // array, and the array back into the metadata, or the change is lost.
  chunks[index] = record;
  metadata["chunks"] = chunks;
  return metadata;
}

}  // namespace

// Reassembly tests that check the returned path, the exact console text, the download requests and
// what is left in the cache folder.
class BlobStitcherReassembly : public ModelDownloadTest {
 protected:
  // Everything in the cache folder besides the chunk folder: only ever the finished model file.
  std::vector<std::string> cache_files() const {
    std::vector<std::string> files;
    // Every tree entry starting with "chunks" is skipped, which leaves out the chunk folder and
    // everything inside it.
    for (const std::string& entry : tree(manager().cache_dir))
      if (!entry.starts_with("chunks")) files.push_back(entry);
    return files;
  }

  // Three chunks of 3000, 3000 and 1234 bytes, so the reassembled model is 7234 bytes long.
  // AWrongSizeIsRejectedAfterReassembly expects exactly that number.
  const ChunkedModel model_{{3000, 3000, 1234}};
};

TEST_F(BlobStitcherReassembly, FromThePackageChunks) {
  write_metadata(model_.metadata());
  write_chunks(manager().package_chunks_dir, model_);
  // A snapshot of the package folder taken before the call, so the test can show that reassembly
  // does not change it.
  const std::vector<std::string> package_before = tree(package_root());

  std::optional<fs::path> path;
  // The printed text is captured so that the exact console lines can be compared below.
  std::string out = capture([&] { path = bs::get_model_file_path(); });
  ASSERT_EQ(path, manager().model_file);
  EXPECT_EQ(out, reassembly(model_, manager().model_file));
  EXPECT_EQ(read_file(*path), model_.model);
  EXPECT_EQ(tree(package_root()), package_before) << "the package is only read";
  // Besides the chunk folder, the cache then holds only the finished model file and no leftover
  // pieces.
  EXPECT_EQ(cache_files(), std::vector<std::string>{"stratamodel.enc"});

  // A verified cached file is handed out at once; the chunk folders are not looked at.
  fs::remove_all(manager().package_chunks_dir / model_.names[0]);
  // Removing a package chunk would make any new reassembly fail, so a correct path with only the
  // two verification lines shows the cached file was used as it was.
  out = capture([&] { path = bs::get_model_file_path(); });
  EXPECT_EQ(path, manager().model_file);
  EXPECT_EQ(out, kVerified);
  capture([&] { EXPECT_TRUE(bs::ensure_model_ready()); });
}

// With force set, the model is rebuilt even though the existing file would verify. The output is
// the full reassembly text with no verification of the old file in front of it.
TEST_F(BlobStitcherReassembly, ForceRebuildsAValidFile) {
  write_metadata(model_.metadata());
  write_chunks(manager().package_chunks_dir, model_);
  write_file(manager().model_file, model_.model);
  bool ok = false;
  const std::string out = capture([&] { ok = manager().reassemble_model_file({.force = true}); });
  EXPECT_TRUE(ok);
  EXPECT_EQ(out, reassembly(model_, manager().model_file));
}

// With no chunks in either folder and downloads turned off, a forced rebuild fails silently and
// leaves the good file unchanged.
TEST_F(BlobStitcherReassembly, ForceWithoutChunksKeepsTheExistingFile) {
  write_metadata(model_.metadata());
  write_file(manager().model_file, model_.model);
  bool ok = true;
  const std::string out =
      capture([&] { ok = manager().reassemble_model_file({.force = true, .allow_download = false}); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(out, "");
  EXPECT_EQ(read_file(manager().model_file), model_.model);
}

// A damaged chunk stops a forced rebuild before the existing file is replaced. Both its content
// and the cache listing stay as they were.
TEST_F(BlobStitcherReassembly, ForceWithADamagedChunkKeepsTheExistingFile) {
  write_metadata(model_.metadata());
  write_chunks(manager().package_chunks_dir, model_);
  write_file(manager().package_chunks_dir / model_.names[1], "damaged");
  write_file(manager().model_file, model_.model);
  capture([&] { EXPECT_FALSE(manager().reassemble_model_file({.force = true})); });
  EXPECT_EQ(read_file(manager().model_file), model_.model);
  EXPECT_EQ(cache_files(), std::vector<std::string>{"stratamodel.enc"});
}

TEST_F(BlobStitcherReassembly, NoMetadata) {
  // The path starts out non-empty, so an empty result proves the call really returned no path.
  std::optional<fs::path> path = fs::path("x");
  const std::string out = capture([&] { path = bs::get_model_file_path(); });
  EXPECT_FALSE(path);
  EXPECT_EQ(out, "Error: Metadata file not found: " + manager().metadata_file.string() + "\n");
}

// A damaged package chunk is a hard failure. Chunk 0 is assembled, chunk 1 fails its check,
// nothing is downloaded and no model file is left behind.
TEST_F(BlobStitcherReassembly, ADamagedPackageChunkFailsWithoutDownloadOrPartialFile) {
  write_metadata(model_.metadata());
  write_chunks(manager().package_chunks_dir, model_);
  // The chunk's bytes are random: its last byte is changed, never set to a value it may already hold.
  QByteArray damaged = model_.chunks[1];
  damaged[2999] = char(damaged[2999] ^ 0x01);
  write_file(manager().package_chunks_dir / model_.names[1], damaged);
  // A working server is offered, so the empty request list below shows that no download was tried,
  // not that one failed.
  serve(model_);
  use_server("ok");

  std::optional<fs::path> path;
  const std::string out = capture([&] { path = bs::get_model_file_path(); });
  EXPECT_FALSE(path);
  EXPECT_EQ(out, "Reassembling stratamodel.enc from 3 chunks...\n  Assembled: " + model_.names[0] +
                     "\nError: Chunk integrity check failed for " + model_.names[1] + "\n");
  EXPECT_TRUE(requested_chunks().empty());
  EXPECT_FALSE(manager().is_model_ready());
  EXPECT_TRUE(cache_files().empty());
}

// A damaged set in the download cache is fetched again. All three chunks are requested once each,
// in order, and none is reported as already cached.
TEST_F(BlobStitcherReassembly, ADamagedCachedSetIsDownloadedAgainOnce) {
  write_metadata(model_.metadata());
  write_chunks(manager().chunks_dir, model_);
  write_file(manager().chunks_dir / model_.names[2], "damaged");
  serve(model_);
  use_server("ok");

  std::optional<fs::path> path;
  const std::string out = capture([&] { path = bs::get_model_file_path(); });
  EXPECT_EQ(path, manager().model_file);
  EXPECT_NE(out.find("Error: Chunk integrity check failed for " + model_.names[2]), std::string::npos) << out;
  EXPECT_EQ(out.find("already cached"), std::string::npos) << out;
  EXPECT_EQ(requested_chunks(), model_.names);
  EXPECT_EQ(read_file(manager().model_file), model_.model);
}

// The cache set lacks chunk 1 and there is no package set. ensure_model_ready stays local and
// returns false without any request. get_model_file_path then downloads only the missing chunk and
// reuses the others.
TEST_F(BlobStitcherReassembly, DownloadsWhenNoFolderIsComplete) {
  write_metadata(model_.metadata());
  write_chunks(manager().chunks_dir, model_);
  fs::remove(manager().chunks_dir / model_.names[1]);
  serve(model_);
  use_server("ok");
  EXPECT_FALSE(bs::ensure_model_ready()) << "never downloads";
  EXPECT_TRUE(requested_chunks().empty());

  std::optional<fs::path> path;
  const std::string out = capture([&] { path = bs::get_model_file_path(); });
  EXPECT_EQ(path, manager().model_file);
  EXPECT_EQ(requested_chunks(), std::vector<std::string>{model_.names[1]});
  // Chunk 0 is reported as reused before chunk 1's download begins, so kept chunks come before new
  // ones in the output.
  EXPECT_TRUE(out.starts_with("  already cached: " + model_.names[0] + "\nDownloading " + model_.names[1])) << out;
  EXPECT_TRUE(out.ends_with(reassembly(model_, manager().model_file))) << out;
}

// With metadata but no chunks anywhere, the local-only check fails without printing a line.
TEST_F(BlobStitcherReassembly, LocalOnlyWithoutChunksPrintsNothing) {
  write_metadata(model_.metadata());
  bool ok = true;
  const std::string out = capture([&] { ok = bs::ensure_model_ready(); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(out, "");
}

TEST_F(BlobStitcherReassembly, AWrongSizeIsRejectedAfterReassembly) {
  QJsonObject metadata = model_.metadata();
  // The size is one more than the real 7234 bytes, so verification reports "Expected 7235, got
  // 7234".
  metadata["original_size"] = qint64(model_.model.size() + 1);
  write_metadata(metadata);
  write_chunks(manager().package_chunks_dir, model_);
  bool ok = true;
  std::string out = capture([&] { ok = manager().reassemble_model_file(); });
  EXPECT_FALSE(ok);
  EXPECT_TRUE(out.ends_with("Warning: File size mismatch. Expected 7235, got 7234\n"
                            "Error: Reassembled file verification failed\n"))
      << out;
  // The failed file was not kept in the cache.
  EXPECT_TRUE(cache_files().empty());

  // From downloaded chunks it is tried once more with a fresh download.
  fs::remove_all(manager().package_chunks_dir / model_.names[0]);
  // With the package set now incomplete, the chunks have to come from the server.
  serve(model_);
  use_server("ok");
  out = capture([&] { ok = manager().reassemble_model_file(); });
  EXPECT_FALSE(ok);
  // Two full rounds of the three names in order: the first download plus exactly one retry. Both
  // fail, because the metadata's size is still wrong.
  std::vector<std::string> twice = model_.names;
  twice.insert(twice.end(), model_.names.begin(), model_.names.end());
  EXPECT_EQ(requested_chunks(), twice);
  EXPECT_TRUE(cache_files().empty());
}

TEST_F(BlobStitcherReassembly, AChangedModelFileIsRebuilt) {
  write_metadata(model_.metadata());
  write_chunks(manager().package_chunks_dir, model_);
  QByteArray changed = model_.model;
  // Flipping the low bit of byte 10 keeps the size but changes the MD5. Verification therefore
  // reaches the digest check and prints both digests before the rebuild.
  changed[10] = char(changed[10] ^ 1);
  write_file(manager().model_file, changed);
  std::string out = capture([&] { EXPECT_TRUE(bs::get_model_file_path()); });
  EXPECT_EQ(out, "Verifying model file integrity...\nWarning: MD5 mismatch. Expected " + md5_hex(model_.model) +
                     ", got " + md5_hex(changed) + "\nExisting model file failed verification, rebuilding...\n" +
                     reassembly(model_, manager().model_file));
  EXPECT_EQ(read_file(manager().model_file), model_.model);
}

// Two threads ask for the model at the same time. Both get the same path, while each chunk is
// requested from the server only once.
TEST_F(BlobStitcherReassembly, TwoThreadsShareOneDownload) {
  write_metadata(model_.metadata());
  serve(model_);
  use_server("ok");
  std::optional<fs::path> first, second;
  capture([&] {
    std::thread a([&] { first = bs::get_model_file_path(); });
    std::thread b([&] { second = bs::get_model_file_path(); });
    a.join();
    b.join();
  });
  EXPECT_EQ(first, manager().model_file);
  EXPECT_EQ(second, manager().model_file);
  EXPECT_EQ(requested_chunks(), model_.names);
}

TEST_F(BlobStitcherReassembly, UnwritableCache) {
  write_metadata(model_.metadata());
  serve(model_);
  use_server("ok");
  // A file where the cache folder should be: no folder can be made there.
  fs::remove_all(manager().cache_dir);
  // A plain file takes the cache folder's place, so neither the chunk folder nor the model file
  // can be created.
  write_file(manager().cache_dir, "not a folder");
  std::string out = capture([&] { EXPECT_FALSE(manager()._download_chunks()); });
  EXPECT_TRUE(out.starts_with("Failed to download model chunks: ")) << out;

  write_chunks(manager().package_chunks_dir, model_);
  // Even with package chunks present, writing the model into the blocked cache throws
  // filesystem_error, and the blocking file is not touched.
  capture([&] { EXPECT_THROW(bs::get_model_file_path(), std::filesystem::filesystem_error); });
  EXPECT_EQ(read_file(manager().cache_dir), "not a folder");

  // The lock was released on the way out.
  fs::remove(manager().cache_dir);
  // Once the blocking file is gone, the next call succeeds.
  capture([&] { EXPECT_TRUE(bs::get_model_file_path()); });
}

// Damaged metadata never leaves a model file behind: each case ends in its
// console line and no path, or in the error the caller is told about.
TEST_F(BlobStitcherReassembly, UnusableMetadata) {
  // Each variant of the good metadata breaks exactly one thing.
  const QJsonObject good = model_.metadata();
  QJsonObject without_chunks = good;
  without_chunks.remove("chunks");
  QJsonObject without_name = good;
  without_name.remove("original_filename");
  QJsonObject without_size = good;
  without_size.remove("original_size");
  QJsonObject without_digest = good;
  without_digest.remove("original_md5");
  QJsonObject text_count = good;
  text_count["total_chunks"] = "3";
  QJsonObject chunks_text = good;
  chunks_text["chunks"] = "stratamodel.enc.000";
  QJsonObject empty_list = good;
  empty_list["chunks"] = QJsonArray();
  // Resolved from the package chunk folder, "stratamodel.x/../../chunks/<name>" points back at the
  // real chunk 1. Only the name check can therefore refuse it.
  const QJsonObject escaping =
      with_chunk(good, 1, "filename", "stratamodel.x/../../chunks/" + QString::fromStdString(model_.names[1]));

  const struct {
    const char* label;
    QByteArray text;
    const char* line;  // the line that ends the output; nullptr: MetadataError is thrown
  } cases[] = {
      {"array", "[1]", "Error: Metadata file not found: "},
      {"not json", "{", "Error: Metadata file not found: "},
      {"no chunks", QJsonDocument(without_chunks).toJson(), nullptr},
      {"chunks not a list", QJsonDocument(chunks_text).toJson(), nullptr},
      {"no original_filename", QJsonDocument(without_name).toJson(), nullptr},
      {"total_chunks as text", QJsonDocument(text_count).toJson(), nullptr},
      {"no original_size", QJsonDocument(without_size).toJson(), "Error during reassembly: "},
      {"no original_md5", QJsonDocument(without_digest).toJson(), "Error during reassembly: "},
      {"no chunk md5", QJsonDocument(with_chunk(good, 2, "md5", QJsonValue::Undefined)).toJson(),
       "Error during reassembly: "},
      {"chunk md5 a number", QJsonDocument(with_chunk(good, 0, "md5", 5)).toJson(), "Error during reassembly: "},
      {"empty chunk list", QJsonDocument(empty_list).toJson(), "Error: Reassembled file verification failed"},
      {"escaping chunk name", QJsonDocument(escaping).toJson(), "Error: metadata lists chunks that do not belong"},
  };
  // Each case starts with an empty cache and a fresh package set, so no file left over from an
  // earlier case can decide the result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(manager().cache_dir);
    fs::remove_all(manager().package_chunks_dir);
    write_chunks(manager().package_chunks_dir, model_);
    write_metadata_text(c.text);
    std::optional<fs::path> path;
    std::string out;
    if (c.line) {
      out = capture([&] { path = bs::get_model_file_path(); });
      EXPECT_FALSE(path);
      // The expected text is found from the end, and the first newline after it must be the last
      // character, so that line is the final line of the output.
      const std::size_t at = out.rfind(c.line);
      EXPECT_NE(at, std::string::npos) << out;
      EXPECT_EQ(out.find('\n', at), out.size() - 1) << out;
    } else {
      capture([&] { EXPECT_THROW(bs::get_model_file_path(), bs::MetadataError); });
    }
    // Whatever the failure, no model file counts as ready and nothing besides the chunk folder is
    // left in the cache.
    EXPECT_FALSE(manager().is_model_ready());
    EXPECT_TRUE(cache_files().empty());
  }
}
