#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HttpsTestServer.h"
#include "varnel_ext_scan_studio/utils/blob_stitcher.h"

namespace fs = std::filesystem;

std::string md5_hex(const QByteArray& bytes);
void write_file(const fs::path& file, const QByteArray& bytes);
QByteArray read_file(const fs::path& file);
// Every entry of a folder tree, as paths relative to it, sorted.
std::vector<std::string> tree(const fs::path& folder);

// A random model cut into chunks "stratamodel.enc.000", ".001", ...
struct ChunkedModel {
  explicit ChunkedModel(const std::vector<int>& chunk_sizes);
  QByteArray model;
  std::vector<std::string> names;
  std::vector<QByteArray> chunks;
  // The chunk metadata that describes it, exactly as the package ships it.
  QJsonObject metadata() const;
};

// The process has one ModelFileManager; its package root and cache root are
// temporary folders fixed before its first use. Every test starts with both
// emptied, no manifest, no base-URL override and the trusted system CAs only.
class ModelStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;

  static scan_studio::blob_stitcher::ModelFileManager& manager();
  static fs::path package_root();
  void write_metadata(const QJsonObject& metadata) const;
  void write_metadata_text(const QByteArray& text) const;
  void write_manifest(const QByteArray& text) const;
  // Writes the chunk files of model into folder.
  static void write_chunks(const fs::path& folder, const ChunkedModel& model);
  // The standard output that f produces.
  static std::string capture(const std::function<void()>& f);
};

// The same, with a real HTTPS server on 127.0.0.1 whose certificate the
// download trusts through the CA-bundle variable.
class ModelDownloadTest : public ModelStoreTest {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  // Serves the chunks of model (all, or all but the listed indices) in the model's folder.
  static void serve(const ChunkedModel& model, const std::vector<std::size_t>& except = {});
  // The model's folder on the server, answered in the given mode.
  static std::string base_url(const QString& mode);
  // Points the download at base_url(mode).
  static void use_server(const QString& mode);
  // The chunk file names requested from the server since the test began.
  static std::vector<std::string> requested_chunks();

  static std::unique_ptr<HttpsTestServer> server_;
};
