/*
 * Shared fixtures for model-store tests: file helpers, a random chunked model with its matching
 * metadata, and suites that point the process-wide ModelFileManager at temporary folders.
 * ModelStoreTest::SetUpTestSuite fixes the package root and cache directory once, before the
 * manager singleton is first built. Its SetUp then empties both folders and clears the URL and CA
 * overrides for each test. ModelDownloadTest adds one HTTPS server per suite, trusted through the
 * CA-bundle variable, and resets its files, request log and delay per test. serve places chunks
 * where base_url points.
 */
#include "ModelStoreFixture.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace bs = scan_studio::blob_stitcher;

// Owned for the whole download suite and destroyed in TearDownTestSuite.
std::unique_ptr<HttpsTestServer> ModelDownloadTest::server_;

namespace {

// A function-local static, so the folder is made on first use and stays for the rest of the
// process, shared by both suites.
QTemporaryDir& store_folder() {
  static QTemporaryDir dir;
  return dir;
}

fs::path cache_root() { return fs::path(store_folder().filePath(QStringLiteral("cache")).toStdString()); }

// Remove, then recreate, so the folder exists and is empty whether or not it existed before.
void empty_folder(const fs::path& folder) {
  fs::remove_all(folder);
  fs::create_directories(folder);
}

}  // namespace

std::string md5_hex(const QByteArray& bytes) {
  return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex().toStdString();
}

void write_file(const fs::path& file, const QByteArray& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.constData(), bytes.size());
  // ASSERT in a void helper ends only this helper; the calling test carries on after the failure
  // is recorded.
  ASSERT_TRUE(out.good()) << file;
}

QByteArray read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return QByteArray(bytes.data(), qsizetype(bytes.size()));
}

std::vector<std::string> tree(const fs::path& folder) {
  std::vector<std::string> entries;
  std::error_code ec;
  // The error_code form turns a missing folder into an empty list instead of an exception, and the
  // loop stops at the first error.
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
    entries.push_back(fs::relative(it->path(), folder).string());
  std::sort(entries.begin(), entries.end());
  return entries;
}

ChunkedModel::ChunkedModel(const std::vector<int>& chunk_sizes) {
  for (std::size_t i = 0; i < chunk_sizes.size(); ++i) {
    QByteArray chunk(chunk_sizes[i], Qt::Uninitialized);
    // Whole 32-bit words are filled at random, and the 0 to 3 trailing bytes get their own index.
    // For size 10, bytes 0-7 are random and bytes 8 and 9 hold 8 and 9.
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(chunk.data()), chunk.size() / 4);
    for (qsizetype j = chunk.size() / 4 * 4; j < chunk.size(); ++j) chunk[j] = char(j);
    char name[48];
    // A three-digit zero-padded index, e.g. chunk 7 becomes "stratamodel.enc.007".
    std::snprintf(name, sizeof name, "stratamodel.enc.%03zu", i);
    names.emplace_back(name);
    chunks.push_back(chunk);
    model += chunk;
  }
}

QJsonObject ChunkedModel::metadata() const {
  QJsonArray records;
  for (std::size_t i = 0; i < chunks.size(); ++i)
    records.append(QJsonObject{{"filename", QString::fromStdString(names[i])},
                               {"md5", QString::fromStdString(md5_hex(chunks[i]))}});
  return QJsonObject{{"original_filename", "stratamodel.enc"},
                     {"original_size", qint64(model.size())},
                     {"original_md5", QString::fromStdString(md5_hex(model))},
                     {"total_chunks", qint64(chunks.size())},
                     {"chunks", records}};
}

void ModelStoreTest::SetUpTestSuite() {
  // The static lambda runs once per process, although both suites call this. Calling instance()
  // here builds the singleton only after the package root and cache variable are set.
  static const bool ready = [] {
    bs::set_package_root(store_folder().filePath(QStringLiteral("varnel_ext_scan_studio")).toStdString());
    setenv(bs::MODEL_CACHE_DIR_ENV, cache_root().c_str(), 1);
    bs::ModelFileManager::instance();
    return true;
  }();
  (void)ready;
}

void ModelStoreTest::SetUp() {
  empty_folder(package_root());
  empty_folder(cache_root());
  unsetenv(bs::MODEL_URL_ENV);
  unsetenv(bs::CA_BUNDLE_ENV);
}

bs::ModelFileManager& ModelStoreTest::manager() { return bs::ModelFileManager::instance(); }

fs::path ModelStoreTest::package_root() { return bs::package_root(); }

void ModelStoreTest::write_metadata(const QJsonObject& metadata) const {
  write_metadata_text(QJsonDocument(metadata).toJson());
}

void ModelStoreTest::write_metadata_text(const QByteArray& text) const { write_file(manager().metadata_file, text); }

void ModelStoreTest::write_manifest(const QByteArray& text) const { write_file(package_root() / "extension.json", text); }

void ModelStoreTest::write_chunks(const fs::path& folder, const ChunkedModel& model) {
  for (std::size_t i = 0; i < model.chunks.size(); ++i) write_file(folder / model.names[i], model.chunks[i]);
}

std::string ModelStoreTest::capture(const std::function<void()>& f) {
  // On an exception, the capture is ended before rethrowing, so later output is not swallowed and
  // the next capture can start.
  testing::internal::CaptureStdout();
  try {
    f();
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  return testing::internal::GetCapturedStdout();
}

void ModelDownloadTest::SetUpTestSuite() {
  ModelStoreTest::SetUpTestSuite();
  server_ = std::make_unique<HttpsTestServer>();
  // Generous for a loaded test machine, yet far below the product's two minutes;
  // the stalled-server case shortens it further for itself.
  bs::set_download_timeout_for_testing(std::chrono::seconds(30));
}

void ModelDownloadTest::TearDownTestSuite() {
  server_.reset();
  // Restores the two-minute timeout so suites run later get the default.
  bs::set_download_timeout_for_testing(std::chrono::seconds(120));
}

void ModelDownloadTest::SetUp() {
  ASSERT_TRUE(server_ && server_->running());
  ModelStoreTest::SetUp();
  // Emptied so chunks served for an earlier test cannot answer this one.
  empty_folder(server_->root().toStdString());
  server_->clear_requests();
  server_->set_delay(0);
  // Set after the base SetUp has cleared the variable, so downloads trust the server's self-signed
  // certificate.
  setenv(bs::CA_BUNDLE_ENV, server_->certificate().toUtf8().constData(), 1);
}

// Indices listed in except are left out, so a test can have the server lack chosen chunks.
void ModelDownloadTest::serve(const ChunkedModel& model, const std::vector<std::size_t>& except) {
  const fs::path folder = fs::path(server_->root().toStdString()) / "varnel_ext_scan_studio" / "stratamodel";
  for (std::size_t i = 0; i < model.chunks.size(); ++i)
    if (std::find(except.begin(), except.end(), i) == except.end()) write_file(folder / model.names[i], model.chunks[i]);
}

std::string ModelDownloadTest::base_url(const QString& mode) {
  return server_->url(mode).toStdString() + "/varnel_ext_scan_studio/stratamodel";
}

void ModelDownloadTest::use_server(const QString& mode) { setenv(bs::MODEL_URL_ENV, base_url(mode).c_str(), 1); }

std::vector<std::string> ModelDownloadTest::requested_chunks() {
  std::vector<std::string> names;
  for (const QString& line : server_->requests()) {
    // Each logged line is "<path> <User-Agent>". The first space-separated field is the path, and
    // its last '/' segment is the chunk name.
    const QString path = line.section(QLatin1Char(' '), 0, 0);
    names.push_back(path.section(QLatin1Char('/'), -1).toStdString());
  }
  return names;
}
