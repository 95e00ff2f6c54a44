// Chunk download against a real HTTPS server on 127.0.0.1.

#include <QJsonArray>
#include <QScopeGuard>

#include <cstdlib>

#include "ModelStoreFixture.h"

namespace bs = scan_studio::blob_stitcher;

namespace {

std::string downloading(const std::string& base, const std::string& name) {
  // The line printed as each chunk starts, with the base URL and the chunk name joined by one
  // slash.
  return "Downloading " + name + ": " + base + "/" + name + "\n";
}

// The whole progress of a body that arrives in one read.
std::string one_read(const std::string& name) { return "\r  " + name + ":     0.0 /     0.0 MB (100%)\n"; }

QJsonObject with_names(QJsonObject metadata, const std::vector<QString>& names) {
  QJsonArray chunks;
  // The md5 of "0" is never checked here, since these names are rejected before any download
  // starts.
  for (const QString& name : names) chunks.append(QJsonObject{{"filename", name}, {"md5", "0"}});
  metadata["chunks"] = chunks;
  return metadata;
}

}  // namespace

// Each test writes metadata, serves chunks and picks a server mode by the name of its path, then
// runs _download_chunks with the console captured.
class BlobStitcherDownload : public ModelDownloadTest {
 protected:
  // Describes and serves model, downloads its chunks in the given server mode
  // and returns the console output.
  std::string download(const ChunkedModel& model, const QString& mode, bool expect_ok) {
    write_metadata(model.metadata());
    serve(model);
    use_server(mode);
    // Starts at the opposite of the expected result, so a run that never assigns it fails the
    // check.
    bool ok = !expect_ok;
    const std::string out = capture([&] { ok = manager()._download_chunks(); });
    EXPECT_EQ(ok, expect_ok) << out;
    return out;
  }
};

TEST_F(BlobStitcherDownload, DownloadsEveryChunkThenReusesThem) {
  const ChunkedModel model({1000, 100});
  std::string out = download(model, "ok", true);
  const std::string base = base_url("ok");
  EXPECT_EQ(out, downloading(base, model.names[0]) + one_read(model.names[0]) + downloading(base, model.names[1]) +
                     one_read(model.names[1]));
  // Only the chunk files remain in the cache directory, listed in the metadata's order.
  EXPECT_EQ(tree(manager().chunks_dir), model.names) << "no part file is left";
  for (std::size_t i = 0; i < model.names.size(); ++i)
    EXPECT_EQ(read_file(manager().chunks_dir / model.names[i]), model.chunks[i]);
  // Every request the server recorded, not just the first, must end with this suffix.
  for (const QString& request : server_->requests())
    EXPECT_TRUE(request.endsWith(" varnel-ext-scan-studio")) << request.toStdString();

  server_->clear_requests();
  bool ok = false;
  out = capture([&] { ok = manager()._download_chunks(); });
  EXPECT_TRUE(ok);
  // The second run finds both chunks in the cache and prints one line per chunk, without fetching
  // anything.
  EXPECT_EQ(out, "  already cached: " + model.names[0] + "\n  already cached: " + model.names[1] + "\n");
  EXPECT_TRUE(requested_chunks().empty());
}

TEST_F(BlobStitcherDownload, TrailingSlashesOfTheBaseUrlDoNotMatter) {
  const ChunkedModel model({10});
  write_metadata(model.metadata());
  serve(model);
  // Each round appends a different run of slashes; the printed URL and the request path come out
  // as with none, joined by a single slash.
  for (const char* slashes : {"", "/", "///"}) {
    // The cache is emptied each round so every round really downloads the chunk.
    fs::remove_all(manager().chunks_dir);
    server_->clear_requests();
    setenv(bs::MODEL_URL_ENV, (base_url("ok") + slashes).c_str(), 1);
    const std::string out = capture([&] { EXPECT_TRUE(manager()._download_chunks()); });
    EXPECT_EQ(out, downloading(base_url("ok"), model.names[0]) + one_read(model.names[0])) << slashes;
    ASSERT_EQ(server_->requests().size(), 1);
    EXPECT_TRUE(server_->requests()[0].startsWith("/ok/varnel_ext_scan_studio/stratamodel/stratamodel.enc.000 "));
  }
}

TEST_F(BlobStitcherDownload, UnusableBaseUrlsDownloadNothing) {
  write_metadata(ChunkedModel({10}).metadata());
  // base_url starts with "https", so dropping its first five characters and prefixing "http" gives
  // the same address over plain http.
  const std::string http = "http" + base_url("ok").substr(5);
  const struct {
    const char* env;
    const char* manifest;
    std::string line;
  } cases[] = {
      {"  ", nullptr, "Model chunks are not bundled and no download URL is configured."},
      {http.c_str(), nullptr, "Error: the model download URL is not an https address: " + http},
      {"ftp://127.0.0.1/m", nullptr, "Error: the model download URL is not an https address: ftp://127.0.0.1/m"},
      {"file:///etc", nullptr, "Error: the model download URL is not an https address: file:///etc"},
      {nullptr, R"({"model_download_url": "http://127.0.0.1/m"})",
       "Error: the model download URL is not an https address: http://127.0.0.1/m"},
  };
  for (const auto& c : cases) {
    if (c.env)
      setenv(bs::MODEL_URL_ENV, c.env, 1);
    else
      unsetenv(bs::MODEL_URL_ENV);
    if (c.manifest) write_manifest(c.manifest);
    bool ok = true;
    const std::string out = capture([&] { ok = manager()._download_chunks(); });
    EXPECT_FALSE(ok) << c.line;
    EXPECT_EQ(out, c.line + "\n");
    // A refused URL leaves no cache directory behind, and the server sees no request at all.
    EXPECT_FALSE(fs::exists(manager().chunks_dir));
  }
  EXPECT_TRUE(server_->requests().isEmpty());
}

TEST_F(BlobStitcherDownload, ForeignChunkNamesAreListedAndNothingIsFetched) {
  // stratamodel.enc.000 and the name with an apostrophe are accepted; the other four are listed in
  // metadata order, the backslash written doubled in the listing.
  write_metadata(with_names(ChunkedModel({10}).metadata(),
                            {"stratamodel.enc.000", "other.bin", "stratamodel.x/../../f", "stratamodel.a\\b", "..",
                             "stratamodel.it's ok"}));
  use_server("ok");
  bool ok = true;
  const std::string out = capture([&] { ok = manager()._download_chunks(); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(out,
            "Error: metadata lists chunks that do not belong to model 'stratamodel': "
            "['other.bin', 'stratamodel.x/../../f', 'stratamodel.a\\\\b', '..']\n");
  EXPECT_FALSE(fs::exists(manager().chunks_dir));
  EXPECT_TRUE(server_->requests().isEmpty());
}

TEST_F(BlobStitcherDownload, MissingMetadata) {
  // No metadata is written, so the run stops before any chunk is fetched.
  use_server("ok");
  const std::string out = capture([&] { EXPECT_FALSE(manager()._download_chunks()); });
  EXPECT_EQ(out, "Error: metadata file not found; cannot download model chunks.\n");
}

TEST_F(BlobStitcherDownload, ProgressLines) {
  // Sizes are bytes divided by 1048576 with one decimal, so 5242880 of 10485760 prints 5.0 / 10.0
  // at 50%; only a finished chunk ends with a newline, and a total of 0 prints the count alone.
  const struct {
    std::uint64_t done, total;
    std::string line;
  } cases[] = {
      {5242880, 10485760, "\r  chunk:     5.0 /    10.0 MB ( 50%)"},
      {41943040, 41943040, "\r  chunk:    40.0 /    40.0 MB (100%)\n"},
      {20971520, 0, "\r  chunk:    20.0 MB"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(capture([&] { bs::_report_progress("chunk", c.done, c.total); }), c.line);
}

TEST_F(BlobStitcherDownload, WithoutALengthProgressShowsEvery20Megabytes) {
  // 45 MiB sent without a length prints a line at 20 and at 40 MB, none at 45, and no closing
  // newline.
  const ChunkedModel model({45 << 20});
  const std::string out = download(model, "nolength", true);
  const std::string& name = model.names[0];
  EXPECT_EQ(out, downloading(base_url("nolength"), name) + "\r  " + name + ":    20.0 MB\r  " + name + ":    40.0 MB");
}

TEST_F(BlobStitcherDownload, ABodyCutShortIsRejectedByItsDigest) {
  // The short server stops at half of the 1 MiB body; the cut is only noticed through the MD5
  // check, and the rejected chunk is removed.
  const ChunkedModel model({1 << 20});
  const std::string out = download(model, "short", false);
  const std::string progress = "\r  " + model.names[0] + ":     0.2 /     1.0 MB ( 25%)";
  const std::string half = "\r  " + model.names[0] + ":     0.5 /     1.0 MB ( 50%)";
  EXPECT_EQ(out, downloading(base_url("short"), model.names[0]) + progress + half + half +
                     "Error: MD5 mismatch for " + model.names[0] + "\n");
  EXPECT_TRUE(tree(manager().chunks_dir).empty());
}

TEST_F(BlobStitcherDownload, AStaleChunkIsReplaced) {
  const ChunkedModel model({300});
  // A cached file with the chunk's name but other content is downloaded again and overwritten.
  write_file(manager().chunks_dir / model.names[0], "stale");
  const std::string out = download(model, "ok", true);
  EXPECT_EQ(out, downloading(base_url("ok"), model.names[0]) + one_read(model.names[0]));
  EXPECT_EQ(read_file(manager().chunks_dir / model.names[0]), model.chunks[0]);
}

TEST_F(BlobStitcherDownload, HttpsRedirectsAreFollowed) {
  const ChunkedModel model({10});
  download(model, "redirect-https", true);
  EXPECT_EQ(read_file(manager().chunks_dir / model.names[0]), model.chunks[0]);
  // Two requests: the one that is redirected and the one at the https target.
  EXPECT_EQ(server_->requests().size(), 2);
}

// Connecting and each read have a time-out of their own: a slow TLS handshake
// followed by a slow answer fails neither, while a handshake slower than the
// time-out fails the download.
TEST_F(BlobStitcherDownload, ConnectingDoesNotEatIntoTheFirstRead) {
  const ChunkedModel model({10});
  write_metadata(model.metadata());
  serve(model);
  use_server("late");
  // Puts back no delay and the 30 second time-out however the test ends, so later tests do not
  // inherit them.
  const auto restore = qScopeGuard([] {
    server_->set_delay(0);
    bs::set_download_timeout_for_testing(std::chrono::seconds(30));
  });
  // Each wait stays well within the time-out; together they exceed it.
  bs::set_download_timeout_for_testing(std::chrono::seconds(4));
  // A 2.5 second delay against a 4 second time-out: each wait fits, but together they take 5
  // seconds.
  server_->set_delay(2.5);
  bool ok = false;
  std::string out = capture([&] { ok = manager()._download_chunks(); });
  EXPECT_TRUE(ok) << out;
  EXPECT_EQ(read_file(manager().chunks_dir / model.names[0]), model.chunks[0]);

  fs::remove_all(manager().chunks_dir);
  server_->clear_requests();
  // One second is shorter than the 2.5 second handshake, so connecting itself runs out of time.
  bs::set_download_timeout_for_testing(std::chrono::seconds(1));
  out = capture([&] { ok = manager()._download_chunks(); });
  EXPECT_FALSE(ok);
  // The connect time-out ends it, not the clock of a read that never began.
  EXPECT_NE(out.find("Failed to download model chunks: SSL connection timeout\n"), std::string::npos) << out;
  EXPECT_TRUE(server_->requests().isEmpty()) << "the handshake never completed, so no request was made";
}

// Each failure ends the run with its line; the chunks verified before it stay,
// and neither a part file nor the failed chunk remains.
TEST_F(BlobStitcherDownload, FailedTransfers) {
  // Chunk sizes of 100 bytes and 2 MiB.
  const ChunkedModel model({100, 2 << 20});
  const struct {
    const char* mode;
    bool trusted;
    bool stale;  // a stale copy of the failing chunk is in the cache
    const char* reason;
  } cases[] = {
      {"ok", true, false, "404"},  // the second chunk is not served
      {"reset", true, false, "Connection reset by peer"},
      {"reset", true, true, "Connection reset by peer"},
      {"stall", true, false, "timed out"},
      {"flood", true, false, "more than the expected"},
      {"badlength", true, false, "Invalid Content-Length"},
      {"redirect-http", true, false, "Protocol \"http\" not supported"},
      {"ok", false, false, "SSL certificate problem"},  // the server's certificate is not trusted
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.trusted ? "" : " untrusted") + (c.stale ? " stale" : ""));
    fs::remove_all(manager().chunks_dir);
    fs::remove_all(server_->root().toStdString());
    write_metadata(model.metadata());
    if (std::string(c.reason) == "404")
      serve(model, {1});
    else
      serve(model);
    // The first chunk is cached already, so only the second one is fetched.
    write_file(manager().chunks_dir / model.names[0], model.chunks[0]);
    if (c.stale) write_file(manager().chunks_dir / model.names[1], "stale");
    // Trusted cases point the CA bundle at the server's own certificate; unsetting it makes that
    // certificate fail verification.
    if (c.trusted)
      setenv(bs::CA_BUNDLE_ENV, server_->certificate().toUtf8().constData(), 1);
    else
      unsetenv(bs::CA_BUNDLE_ENV);
    use_server(c.mode);

    // Only the stalled server needs a short time-out; the others must not race one.
    const bool stall = std::string(c.mode) == "stall";
    // The 30 seconds set right after the run is the same value the late-server test restores.
    if (stall) bs::set_download_timeout_for_testing(std::chrono::seconds(1));
    bool ok = true;
    const std::string out = capture([&] { ok = manager()._download_chunks(); });
    if (stall) bs::set_download_timeout_for_testing(std::chrono::seconds(30));
    EXPECT_FALSE(ok);
    // The reason is searched for only after the last failure line, so text printed earlier in the
    // run cannot match it.
    const std::size_t failed = out.rfind("Failed to download model chunks: ");
    ASSERT_NE(failed, std::string::npos) << out;
    EXPECT_NE(out.find(c.reason, failed), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("\n"));
    // Only the verified first chunk stays, plus the untouched stale copy when one was planted
    // before the run.
    std::vector<std::string> expected = {model.names[0]};
    if (c.stale) expected.push_back(model.names[1]);
    EXPECT_EQ(tree(manager().chunks_dir), expected);
    if (c.stale) {
      EXPECT_EQ(read_file(manager().chunks_dir / model.names[1]), "stale");
    }
  }
}
