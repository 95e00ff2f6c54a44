// The model store: paths, base URL, chunk metadata, verification and the
// completeness tests of the chunk folders.

#include <QJsonArray>

#include <cstdlib>

#include "ModelStoreFixture.h"

namespace bs = scan_studio::blob_stitcher;

namespace {

// Sets an environment variable for one scope, restoring it afterwards.
class ScopedEnv {
 public:
  // The old value is copied before the change; a null value unsets the variable instead of setting
  // it.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // The saved value is restored, or the variable is unset if it did not exist before.
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive this object.
  const char* name_;
  // Holds a copy because the text getenv returns need not stay valid once setenv runs.
  std::optional<std::string> old_;
};

}  // namespace

using BlobStitcherStore = ModelStoreTest;

// Every path sits under either the package folder or the cache folder, and the cache folder's last
// component is "stratamodel".
TEST_F(BlobStitcherStore, PathsAreFixedAtTheFirstUse) {
  const fs::path cache = manager().cache_dir;
  EXPECT_EQ(manager().package_model_dir, package_root() / "model");
  EXPECT_EQ(manager().package_chunks_dir, package_root() / "model" / "chunks");
  EXPECT_EQ(manager().metadata_file, package_root() / "model" / "chunks" / "stratamodel.meta.json");
  EXPECT_EQ(cache.filename(), "stratamodel");
  EXPECT_EQ(manager().chunks_dir, cache / "chunks");
  EXPECT_EQ(manager().model_file, cache / "stratamodel.enc");

  ScopedEnv moved(bs::MODEL_CACHE_DIR_ENV, "/somewhere/else");
  // A later change to the cache variable neither makes a new instance nor moves the cache folder
  // of the existing one.
  EXPECT_EQ(&bs::ModelFileManager::instance(), &manager());
  EXPECT_EQ(bs::ModelFileManager::instance().cache_dir, cache);
}

// "~" and "~/…" are expanded with HOME, and other values are kept as given, even relative ones. An
// empty or unset variable gives the default folder under HOME.
TEST_F(BlobStitcherStore, CacheRootFollowsTheEnvironment) {
  ScopedEnv home("HOME", "/home/tester");
  const struct {
    const char* value;
    fs::path expected;
  } cases[] = {
      {"~/models", "/home/tester/models"},
      {"~", "/home/tester"},
      {"/var/cache/m", "/var/cache/m"},
      {"relative/dir", "relative/dir"},
      {"", "/home/tester/.varnel/extensions/varnel_ext_scan_studio"},
      {nullptr, "/home/tester/.varnel/extensions/varnel_ext_scan_studio"},
  };
  for (const auto& c : cases) {
    ScopedEnv cache(bs::MODEL_CACHE_DIR_ENV, c.value);
    EXPECT_EQ(bs::_user_model_cache_dir(), c.expected) << (c.value ? c.value : "(unset)");
  }
}

// The environment value wins after trimming, and a value of only blanks yields an empty URL, not
// the fallback. An empty variable falls through to the manifest, whose value is also trimmed. A
// missing file, bad JSON, bad UTF-8, a missing key, a non-string or an empty string all give the
// fallback.
TEST_F(BlobStitcherStore, BaseUrlFromEnvironmentManifestOrDefault) {
  const std::string fallback = bs::DEFAULT_MODEL_DOWNLOAD_URL;
  EXPECT_TRUE(fallback.starts_with("https://"));
  EXPECT_TRUE(fallback.ends_with("/varnel_ext_scan_studio/stratamodel"));

  const struct {
    const char* env;
    const char* manifest;  // nullptr: no manifest file
    std::string expected;
  } cases[] = {
      {"  https://env.example/m \t", R"({"model_download_url": "https://manifest.example/m"})", "https://env.example/m"},
      {"   ", R"({"model_download_url": "https://manifest.example/m"})", ""},
      {nullptr, R"({"model_download_url": "  https://manifest.example/m  "})", "https://manifest.example/m"},
      {"", R"({"model_download_url": "https://manifest.example/m"})", "https://manifest.example/m"},
      {nullptr, nullptr, fallback},
      {nullptr, "{not json", fallback},
      {nullptr, "{\"model_download_url\": \"https://x\xff\"}", fallback},
      {nullptr, R"({"name": "varnel_ext_scan_studio"})", fallback},
      {nullptr, R"({"model_download_url": null})", fallback},
      {nullptr, R"({"model_download_url": false})", fallback},
      {nullptr, R"({"model_download_url": 0})", fallback},
      {nullptr, R"({"model_download_url": ""})", fallback},
      {nullptr, R"({"model_download_url": []})", fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.env ? c.env : "(unset)") + " / " + (c.manifest ? c.manifest : "(no manifest)"));
    // The manifest is removed before each case, so a null manifest really means there is no file.
    fs::remove(package_root() / "extension.json");
    if (c.manifest) write_manifest(c.manifest);
    ScopedEnv env(bs::MODEL_URL_ENV, c.env);
    EXPECT_EQ(bs::_resolve_model_download_url(), c.expected);
  }
}

// A manifest that parses but is not an object throws MetadataError instead of falling back.
TEST_F(BlobStitcherStore, ManifestThatIsNotAnObjectIsAnError) {
  write_manifest(R"(["https://manifest.example/m"])");
  EXPECT_THROW(bs::_resolve_model_download_url(), bs::MetadataError);
}

TEST_F(BlobStitcherStore, LoadMetadata) {
  // A missing metadata file and a JSON null both give no metadata, silently.
  std::string out = capture([&] { EXPECT_FALSE(manager()._load_metadata()); });
  EXPECT_EQ(out, "") << "no metadata file";

  write_metadata_text(" null\n");
  out = capture([&] { EXPECT_FALSE(manager()._load_metadata()); });
  EXPECT_EQ(out, "");

  // Read as UTF-8 whatever the locale.
  write_metadata_text("{\"original_filename\": \"mod\xc3\xa8le.enc\", \"chunks\": []}");
  std::optional<QJsonObject> metadata;
  out = capture([&] { metadata = manager()._load_metadata(); });
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->value("original_filename").toString(), QString::fromUtf8("mod\xc3\xa8le.enc"));
  EXPECT_EQ(out, "");

  // An array, a bare string, truncated JSON and invalid UTF-8 are each reported as a warning.
  for (const char* text : {"[1, 2]", "\"text\"", "{\"chunks\": [", "{\"a\": \"\xff\xfe\"}"}) {
    write_metadata_text(text);
    out = capture([&] { EXPECT_FALSE(manager()._load_metadata()); });
    EXPECT_TRUE(out.starts_with("Warning: Failed to load metadata: ")) << text << ": " << out;
    // The warning, with its reason, takes exactly one line.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  }
}

TEST_F(BlobStitcherStore, Md5OfFilesAcrossReadBlocks) {
  // Sizes range from an empty file up to 600000 bytes, each compared with md5_hex of the same
  // bytes.
  for (const int size : {0, 1, 8192, 262145, 600000}) {
    const ChunkedModel model({size});
    const fs::path file = manager().cache_dir / "sample";
    write_file(file, model.model);
    EXPECT_EQ(bs::ModelFileManager::_calculate_md5(file), md5_hex(model.model)) << size;
  }
  // A missing file throws std::system_error instead of returning a digest.
  EXPECT_THROW(bs::ModelFileManager::_calculate_md5(manager().cache_dir / "absent"), std::system_error);
}

TEST_F(BlobStitcherStore, VerifyReassembledFile) {
  // Two chunks of 1000 and 500 bytes, so the expected size is 1500.
  const ChunkedModel model({1000, 500});
  QJsonObject metadata = model.metadata();

  std::string out = capture([&] { EXPECT_FALSE(manager()._verify_reassembled_file(metadata)); });
  EXPECT_EQ(out, "") << "no model file";

  write_file(manager().model_file, model.model.left(1499));
  // The size check comes first: a 1499-byte file prints only the size warning and no "Verifying"
  // line.
  out = capture([&] { EXPECT_FALSE(manager()._verify_reassembled_file(metadata)); });
  EXPECT_EQ(out, "Warning: File size mismatch. Expected 1500, got 1499\n");

  write_file(manager().model_file, model.model);
  out = capture([&] { EXPECT_TRUE(manager()._verify_reassembled_file(metadata)); });
  EXPECT_EQ(out, "Verifying model file integrity...\nModel file verification successful!\n");

  // Upper-case hex of the right digest is rejected, so the digest comparison is case-sensitive.
  const QString upper = metadata["original_md5"].toString().toUpper();
  metadata["original_md5"] = upper;
  out = capture([&] { EXPECT_FALSE(manager()._verify_reassembled_file(metadata)); });
  EXPECT_EQ(out, "Verifying model file integrity...\nWarning: MD5 mismatch. Expected " + upper.toStdString() +
                     ", got " + md5_hex(model.model) + "\n");

  metadata.remove("original_size");
  // Without original_size, verification throws instead of returning false.
  EXPECT_THROW(manager()._verify_reassembled_file(metadata), bs::MetadataError);
}

// Builds the chunk folders step by step: no metadata, metadata only, the cache set, then the
// package set as well.
TEST_F(BlobStitcherStore, CompleteChunkFolders) {
  const ChunkedModel model({100, 100, 50});
  const fs::path package = manager().package_chunks_dir;
  const fs::path cache = manager().chunks_dir;

  EXPECT_FALSE(manager().has_bundled_chunks()) << "no metadata";
  EXPECT_FALSE(manager()._local_chunks_dir());

  write_metadata(model.metadata());
  EXPECT_FALSE(manager().has_bundled_chunks());
  EXPECT_FALSE(manager()._local_chunks_dir());

  write_chunks(cache, model);
  EXPECT_FALSE(manager().has_bundled_chunks());
  EXPECT_EQ(manager()._local_chunks_dir(), cache);

  write_chunks(package, model);
  EXPECT_TRUE(manager().has_bundled_chunks());
  EXPECT_TRUE(bs::has_bundled_chunks());
  // When both sets are complete, the package set is chosen.
  EXPECT_EQ(manager()._local_chunks_dir(), package) << "the package set wins";

  // Presence as a regular file is what counts.
  fs::remove(package / model.names[1]);
  fs::create_directory(package / model.names[1]);
  EXPECT_FALSE(manager().has_bundled_chunks());
  EXPECT_EQ(manager()._local_chunks_dir(), cache);
}

// With no chunks listed, the folder that holds the metadata file is already a complete package
// set.
TEST_F(BlobStitcherStore, EmptyChunkListNeedsOnlyTheFolder) {
  write_metadata(ChunkedModel({}).metadata());
  EXPECT_TRUE(manager().has_bundled_chunks());
  EXPECT_EQ(manager()._local_chunks_dir(), manager().package_chunks_dir);
}

TEST_F(BlobStitcherStore, ChunkNamesThatLeaveTheFolderNeverCount) {
  const ChunkedModel model({10});
  QJsonObject metadata = model.metadata();
  // The escaped target exists, so only the name check can refuse it.
  write_file(manager().package_model_dir / "f", "0123456789");
  QJsonArray chunks = metadata["chunks"].toArray();
  QJsonObject record = chunks[0].toObject();
  record["filename"] = "stratamodel.x/../../f";
  chunks[0] = record;
  metadata["chunks"] = chunks;
  write_metadata(metadata);
  // The folder is created so that the path's first step exists and the "../.." can actually be
  // resolved.
  fs::create_directories(manager().package_chunks_dir / "stratamodel.x");
  EXPECT_FALSE(manager().has_bundled_chunks());
  EXPECT_FALSE(manager()._local_chunks_dir());

  // Empty names, ".", "..", either separator and absolute paths are all refused.
  for (const char* name : {"", ".", "..", "a/b", "a\\b", "/abs"}) EXPECT_FALSE(bs::_is_bare_file_name(name)) << name;
  EXPECT_TRUE(bs::_is_bare_file_name("stratamodel.enc.000"));
}

// A missing list, a list given as a string, string entries, a record without filename and a
// filename that is a number each throw MetadataError.
TEST_F(BlobStitcherStore, UnusableChunkListsAreErrors) {
  const QJsonObject good = ChunkedModel({10}).metadata();
  const std::vector<std::pair<const char*, QJsonValue>> cases = {
      {"chunks", QJsonValue()},  // removed below
      {"chunks", "stratamodel.enc.000"},
      {"chunks", QJsonArray{"stratamodel.enc.000"}},
      {"chunks", QJsonArray{QJsonObject{{"md5", "00"}}}},
      {"chunks", QJsonArray{QJsonObject{{"filename", 7}}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    QJsonObject metadata = good;
    if (i == 0)
      metadata.remove("chunks");
    else
      metadata[cases[i].first] = cases[i].second;
    write_metadata(metadata);
    // The folder exists, so the error can only come from the chunk list.
    fs::create_directories(manager().package_chunks_dir);
    EXPECT_THROW(manager().has_bundled_chunks(), bs::MetadataError) << i;
    EXPECT_THROW(manager()._local_chunks_dir(), bs::MetadataError) << i;
  }
}
