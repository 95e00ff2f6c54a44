#pragma once

// Provisioning of the segmentation model file "stratamodel.enc": the file is
// rebuilt in a per-user cache from MD5-checked chunks that ship in the package
// or are downloaded over HTTPS. Everything reports through whole console lines
// on standard output and through results; the few failures that are thrown are
// named on the functions below.

#include <QJsonObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace scan_studio::blob_stitcher {

inline constexpr char MODEL_NAME[] = "stratamodel";
// The chunk repository keeps every model in a folder named after package and model.
inline constexpr char DEFAULT_MODEL_DOWNLOAD_URL_PREFIX[] =
    "https://raw.githubusercontent.com/varnel-extensions/model-chunks/main/varnel_ext_scan_studio/";
inline const std::string DEFAULT_MODEL_DOWNLOAD_URL = std::string(DEFAULT_MODEL_DOWNLOAD_URL_PREFIX) + MODEL_NAME;
inline constexpr char MODEL_URL_ENV[] = "VARNEL_EXT_MODEL_URL";
inline constexpr char MODEL_CACHE_DIR_ENV[] = "VARNEL_EXT_MODEL_CACHE_DIR";
// Optional CA bundle the download trusts instead of the system store (as curl's own tools read it).
inline constexpr char CA_BUNDLE_ENV[] = "CURL_CA_BUNDLE";
inline constexpr std::size_t DOWNLOAD_CHUNK = 262144;

// Chunk metadata or package manifest whose structure is unusable: a missing
// key, a value of the wrong type, a manifest that is not a JSON object.
class MetadataError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The package root: the folder that holds "extension.json" and "model/".
// Unless set, it is the folder "varnel_ext_scan_studio" beside this library
// (the build links it there). Setting it only counts before the first
// ModelFileManager::instance() call, which fixes the paths for the process.
std::filesystem::path package_root();
void set_package_root(const std::filesystem::path& root);

// The cache root: $VARNEL_EXT_MODEL_CACHE_DIR (leading "~" expanded) or
// ~/.varnel/extensions/varnel_ext_scan_studio. Creates nothing.
std::filesystem::path _user_model_cache_dir();

// The chunk base URL, read afresh on every call: $VARNEL_EXT_MODEL_URL, else
// "model_download_url" of the package manifest, else the default; may be empty.
// Throws MetadataError when the manifest parses but is not a JSON object.
std::string _resolve_model_download_url();

// True for a plain file name that names an entry inside a folder: not empty,
// no "/" or "\", not "." or "..", no NUL.
bool _is_bare_file_name(const QString& name);

// Streams an HTTPS GET of url into dest through "<dest>.part" (replace-renamed
// at the end), printing progress. Only https is used, redirects included.
// Throws std::runtime_error on any failure, after deleting the part file; more
// body bytes than max_bytes (or than "Content-Length" announced) is a failure.
void _download_file(const std::string& url, const std::filesystem::path& dest, const std::string& description = "file",
                    std::optional<std::uint64_t> max_bytes = std::nullopt);

// One progress line, written without a line feed unless the download is complete.
void _report_progress(const std::string& description, std::uint64_t done, std::uint64_t total);

// Tests shorten the connect and per-read time-out of downloads (120 s otherwise).
void set_download_timeout_for_testing(std::chrono::seconds timeout);

// Appends the whole of source to the open file descriptor dest_fd.
// Throws std::system_error when reading or writing fails.
void _append_file(const std::filesystem::path& source, int dest_fd);

struct ReassembleOptions {
  bool force = false;           // rebuild even when the cached model file verifies
  bool allow_download = true;   // fetch the chunks when no local folder holds them all
};

// The process-wide model file manager. Its paths are fixed at the first
// instance() call from the package root and the environment of that moment.
class ModelFileManager {
 public:
  static ModelFileManager& instance();
  ModelFileManager(const ModelFileManager&) = delete;
  ModelFileManager& operator=(const ModelFileManager&) = delete;

  // Lower-case hex MD5 of the file's bytes. Throws std::system_error when it cannot be read.
  static std::string _calculate_md5(const std::filesystem::path& file_path);

  // The chunk metadata object, read afresh; no value when the file is missing
  // or holds JSON null, or (after a warning line) when it is unreadable,
  // not UTF-8, not JSON or not an object.
  std::optional<QJsonObject> _load_metadata() const;

  // True when model_file exists and matches "original_size" and "original_md5".
  // Throws MetadataError when a key it reaches is missing or of the wrong type.
  bool _verify_reassembled_file(const QJsonObject& metadata) const;

  // Presence tests of the chunk files (no hashing); a record whose name is not a
  // bare file name never counts as present. Throw MetadataError for metadata
  // without a "chunks" array or a record without a string "filename".
  bool has_bundled_chunks() const;
  std::optional<std::filesystem::path> _local_chunks_dir() const;

  // Fills chunks_dir with MD5-verified chunks. Throws MetadataError for metadata
  // without a "chunks" array or a record without a string "filename", and
  // whatever _resolve_model_download_url throws.
  bool _download_chunks() const;

  // Concatenates the verified chunks of chunks_folder into a temporary file
  // beside model_file, verifies it and renames it onto model_file; a failure
  // leaves model_file as it was. Throws MetadataError when "original_filename"
  // or "total_chunks" is unusable, std::filesystem::filesystem_error when
  // cache_dir cannot be created.
  bool _reassemble_from(const std::filesystem::path& chunks_folder, const QJsonObject& metadata) const;

  // True when a verified model_file is in place at return. Throws as the
  // operations above do.
  bool reassemble_model_file(ReassembleOptions options = {});

  // reassemble_model_file under _lock; model_file or no value.
  std::optional<std::filesystem::path> get_model_file_path(bool allow_download = true);

  // True when model_file exists (it is not verified).
  bool is_model_ready() const;

  const std::filesystem::path package_model_dir;
  const std::filesystem::path package_chunks_dir;
  const std::filesystem::path metadata_file;
  const std::filesystem::path cache_dir;
  const std::filesystem::path chunks_dir;
  const std::filesystem::path model_file;

  // Serialises provisioning runs in the process; not re-entrant.
  static std::mutex _lock;

 private:
  ModelFileManager();
  bool _verify_file(const std::filesystem::path& file, const QJsonObject& metadata) const;
};

// The path of a verified model file, provisioned on demand (downloads allowed)
// under the manager's lock; no value when it cannot be made ready. May block
// for the length of a download. Throws MetadataError for unusable metadata or
// manifest structure and std::filesystem::filesystem_error when the cache
// folder cannot be created.
std::optional<std::filesystem::path> get_model_file_path();

// As get_model_file_path, from local chunks only: never downloads.
bool ensure_model_ready();

// True when the package ships every chunk listed in its metadata.
bool has_bundled_chunks();

}  // namespace scan_studio::blob_stitcher
