/*
 * Builds a model file from chunks listed in a JSON metadata file, verifying each chunk's MD5 and
 * then the whole file's size and MD5. ModelFileManager loads the metadata from the package's
 * model/chunks folder and looks for a folder holding every listed chunk, trying the package folder
 * first and then the user cache. If neither holds the set and downloads are allowed, it fetches
 * missing chunks over HTTPS into the cache. It appends the chunks in listed order into a
 * replacement file, which is committed only after verification. Each download runs through libcurl
 * callbacks that share one Transfer record and write to a ".part" file, which is renamed to the
 * chunk name on success. The entry points that reassemble hold the class's static mutex, and the
 * single instance fixes its paths the first time it is used.
 */
#include "varnel_ext_scan_studio/utils/blob_stitcher.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QStringDecoder>
#include <QUrl>

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "host/core/LibraryFolder.h"
#include "host/core/ReplacingFile.h"

namespace fs = std::filesystem;

namespace scan_studio::blob_stitcher {

namespace {

// 1 MiB. Progress divides byte counts by it, so 52428800 bytes print as 50.0 MB.
constexpr std::uint64_t kMegabyte = 1048576;
// Progress step when the server announces no length.
constexpr std::uint64_t kUnknownLengthStep = 20971520;
// Read block of the MD5 pass and of the copy fallback: fixed memory whatever the file size.
constexpr std::size_t kIoBlock = 262144;
// Sent as the User-Agent header of every download.
constexpr char kUserAgent[] = "varnel-ext-scan-studio";

// Read time-out in seconds. It is atomic so the testing setter may change it from any thread; each
// download copies it when it starts, so a change affects only later downloads.
std::atomic<long> g_download_timeout_s{120};

// Guards g_package_root, which set_package_root may write while package_root reads it.
std::mutex g_package_root_mutex;
// Empty until set_package_root is called; once set, it overrides the library-folder lookup.
std::optional<fs::path> g_package_root;

// Whole lines on standard output, flushed at once so they interleave with
// other output in order.
void write_console(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void print_line(const std::string& text) { write_console(text + '\n'); }

std::string utf8(const QString& text) { return text.toStdString(); }

fs::path path_of(const QString& name) { return fs::path(name.toStdString()); }

// Returns nullopt only for an unset variable. A variable that is set but empty comes back as an
// empty string, which callers test separately.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

fs::path home_folder() {
  // An unset or empty HOME falls back to the file-system root.
  if (auto home = environment("HOME"); home && !home->empty()) return fs::path(*home);
  return fs::path("/");
}

// Reads a JSON document of any top-level kind from UTF-8 text; throws
// std::runtime_error describing why the file cannot be read or parsed.
QJsonValue read_json_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + file.string() + ": " + std::strerror(errno));
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot read " + file.string());
  QStringDecoder decoder(QStringDecoder::Utf8);
  const QString text = decoder.decode(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
  // Bad byte sequences raise an error here instead of reaching the parser as replacement
  // characters.
  if (decoder.hasError()) throw std::runtime_error(file.string() + " is not valid UTF-8 text");
  // QJsonDocument takes only objects and arrays at the top level: wrap the text
  // in an array so that null and scalars parse too.
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(("[" + text + "\n]").toUtf8(), &error);
  // The size test rejects text that parses to zero or several values. An empty file gives [] and
  // "1, 2" gives [1, 2], so both are refused.
  if (error.error != QJsonParseError::NoError || doc.array().size() != 1)
    throw std::runtime_error(file.string() + " is not valid JSON" +
                             (error.error != QJsonParseError::NoError ? ": " + utf8(error.errorString()) : ""));
  return doc.array().at(0);
}

// --- Typed access to the chunk metadata -------------------------------------

QJsonValue require(const QJsonObject& object, const char* key) {
  // Every lookup failure raises MetadataError naming the key, so a malformed metadata file reports
  // which field is wrong.
  const auto it = object.constFind(QLatin1String(key));
  if (it == object.constEnd()) throw MetadataError(std::string("chunk metadata has no \"") + key + "\"");
  return *it;
}

QString require_string(const QJsonObject& object, const char* key) {
  const QJsonValue value = require(object, key);
  if (!value.isString()) throw MetadataError(std::string("chunk metadata \"") + key + "\" is not a string");
  return value.toString();
}

qint64 require_integer(const QJsonObject& object, const char* key) {
  const QJsonValue value = require(object, key);
  constexpr qint64 kNotIntegral = std::numeric_limits<qint64>::min();
  // toInteger returns the sentinel for numbers with a fraction or outside the qint64 range, and
  // non-numbers never reach it. So both 3.5 and "3" are refused.
  const qint64 number = value.isDouble() ? value.toInteger(kNotIntegral) : kNotIntegral;
  if (number == kNotIntegral) throw MetadataError(std::string("chunk metadata \"") + key + "\" is not an integer");
  return number;
}

std::vector<QJsonObject> chunk_records(const QJsonObject& metadata) {
  // Records keep their listed order, which is later the assembly order; any record that is not an
  // object aborts the whole list.
  const QJsonValue chunks = require(metadata, "chunks");
  if (!chunks.isArray()) throw MetadataError("chunk metadata \"chunks\" is not a list");
  std::vector<QJsonObject> records;
  for (const QJsonValue& record : chunks.toArray()) {
    if (!record.isObject()) throw MetadataError("chunk metadata lists a chunk record that is not an object");
    records.push_back(record.toObject());
  }
  return records;
}

std::vector<QString> chunk_names(const QJsonObject& metadata) {
  std::vector<QString> names;
  // Throws at the first record lacking a string "filename".
  for (const QJsonObject& record : chunk_records(metadata)) names.push_back(require_string(record, "filename"));
  return names;
}

// A folder holds a chunk set when every name is a regular file in it.
bool holds_all(const fs::path& folder, const std::vector<QString>& names) {
  std::error_code ec;
  // The error code swallows file-system errors, so an unreadable folder counts as not holding the
  // set.
  if (!fs::is_directory(folder, ec)) return false;
  return std::all_of(names.begin(), names.end(), [&](const QString& name) {
    // Names with separators are refused before joining, so a name cannot point outside the folder.
    // An empty names list makes all_of return true for any existing folder.
    return _is_bare_file_name(name) && fs::is_regular_file(folder / path_of(name), ec);
  });
}

// A list of names as the console shows it: ['a.bin', 'b.bin'].
std::string quoted_list(const std::vector<QString>& names) {
  // Backslash and quote are escaped, control bytes become hex and other bytes, UTF-8 included,
  // pass unchanged. For example, the names a'b and x<tab>y print as ['a\'b', 'x\x09y'].
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '\'';
    for (const char c : utf8(names[i])) {
      const auto byte = static_cast<unsigned char>(c);
      if (c == '\\' || c == '\'') {
        out += '\\';
        out += c;
      } else if (byte < 0x20 || byte == 0x7f) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
        out += escaped;
      } else {
        out += c;
      }
    }
    out += '\'';
  }
  return out + "]";
}

bool is_https_url(const std::string& url) {
  const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
  return parsed.isValid() && parsed.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 &&
         !parsed.host().isEmpty();
}

// --- Files -------------------------------------------------------------------

varnel::UniqueFd open_for_reading(const fs::path& file) {
  // O_CLOEXEC keeps the descriptor from passing into programs started by exec.
  varnel::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
  return fd;
}

std::size_t read_some(int fd, char* buffer, std::size_t size, const fs::path& file) {
  // Retries reads interrupted by a signal. A return of 0 means end of file and ends the callers'
  // while loops; any other failure throws with the file name.
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return std::size_t(n);
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "cannot read " + file.string());
  }
}

// --- HTTPS download ------------------------------------------------------------

void init_curl_once() {
  // libcurl's global initialisation must precede any easy handle; call_once runs it exactly once
  // even when several threads start downloads together.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one download, reached by all four libcurl callbacks through their userdata pointer. A
// callback reports failure by filling error and returning its abort value, and transfer rethrows
// that text.
struct Transfer {
  std::string description;
  fs::path part;
  std::FILE* file = nullptr;
  // Caller's upper bound on body bytes, combined with content_length in on_body.
  std::optional<std::uint64_t> max_bytes;
  std::optional<std::uint64_t> content_length;  // of the response being received
  // Length of the body being written, or 0 when the server gave none. It chooses between
  // percentage and fixed-step progress.
  std::uint64_t total = 0;
  std::uint64_t received = 0;  // bytes that arrived
  std::vector<char> pending;   // arrived, not yet written as one read
  std::uint64_t done = 0;      // bytes written as reads
  // Percentage printed last; percentage progress advances in steps of at least 5.
  std::uint64_t last_pct = 0;
  // Next byte count to report when the length is unknown; it moves forward 20 MiB each time.
  std::uint64_t next_mark = kUnknownLengthStep;
  bool body_started = false;
  std::string error;  // why a callback stopped the transfer
  CURL* curl = nullptr;
  std::chrono::seconds timeout{120};
  // The read clock runs once a connection stands; connecting has its own time-out.
  bool connected = false;
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  // Received byte count seen at the previous tick, compared to detect a stall.
  curl_off_t last_received = 0;
};

// The max with 1 avoids dividing by zero. For example, 52428800 of 104857600 gives 50.
std::uint64_t percent(std::uint64_t done, std::uint64_t total) { return done * 100 / std::max<std::uint64_t>(total, 1); }

std::optional<std::uint64_t> parse_length(std::string_view text) {
  // At most 18 digits always fit in uint64, so stoull cannot throw. Signs, inner spaces or 19 or
  // more digits give nullopt.
  if (text.empty() || text.size() > 18 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoull(std::string(text));
}

size_t on_header(char* data, size_t size, size_t count, void* userdata) {
  auto& t = *static_cast<Transfer*>(userdata);
  const std::size_t n = size * count;
  // Any header bytes count as activity for the read time-out.
  t.last_activity = std::chrono::steady_clock::now();
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
  // Each redirect hop and interim response starts with a status line. Resetting here drops the
  // previous hop's length, so only the final response's length counts.
  if (line.starts_with("HTTP/")) {  // a new response of a redirect chain
    t.content_length.reset();
    return n;
  }
  constexpr std::string_view kName = "content-length:";
  if (line.size() < kName.size() ||
      !std::equal(kName.begin(), kName.end(), line.begin(), [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); }))
    return n;
  std::string_view value = line.substr(kName.size());
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  if (t.content_length) return n;  // the first one counts
  // An empty value leaves the length unknown instead of failing.
  if (value.empty()) return n;
  t.content_length = parse_length(value);
  if (!t.content_length) {
    t.error = "invalid Content-Length: " + std::string(value);
    // Returning fewer bytes than were given makes libcurl abort, and transfer then throws the
    // stored error.
    return 0;
  }
  return n;
}

// Runs once the headers of the final response have arrived.
bool start_body(Transfer& t) {
  long status = 0;
  // The status is read at the first body byte. By then libcurl has processed the final response
  // after any redirects.
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    t.error = "HTTP status " + std::to_string(status);
    return false;
  }
  // A missing length becomes 0, which selects fixed-step progress and drops the length bound in
  // on_body.
  t.total = t.content_length.value_or(0);
  // The part file is created only once a 2xx response starts its body, so a refused request leaves
  // no file behind.
  t.file = std::fopen(t.part.c_str(), "wb");
  if (t.file == nullptr) {
    t.error = "cannot open " + t.part.string() + ": " + std::strerror(errno);
    return false;
  }
  t.pending.reserve(DOWNLOAD_CHUNK);
  t.body_started = true;
  return true;
}

// One read of the body stream: written to the part file, with throttled progress.
bool take_read(Transfer& t, const char* data, std::size_t n) {
  if (std::fwrite(data, 1, n, t.file) != n) {
    t.error = "cannot write " + t.part.string() + ": " + std::strerror(errno);
    return false;
  }
  t.done += n;
  if (t.total > 0) {
    const std::uint64_t pct = percent(t.done, t.total);
    // Example: with total 1000 and last_pct 0, done 40 gives 4% and prints nothing, while done 50
    // gives 5% and prints. The done >= total clause forces the final report.
    if (pct >= t.last_pct + 5 || t.done >= t.total) {
      _report_progress(t.description, t.done, t.total);
      t.last_pct = pct;
    }
  } else if (t.done >= t.next_mark) {
    _report_progress(t.description, t.done, 0);
    t.next_mark += kUnknownLengthStep;
  }
  return true;
}

// libcurl hands over the body in pieces of any size; they are regrouped into
// reads of DOWNLOAD_CHUNK bytes so that progress advances in whole reads.
size_t on_body(char* data, size_t size, size_t count, void* userdata) {
  auto& t = *static_cast<Transfer*>(userdata);
  const std::size_t n = size * count;
  // The first body piece triggers the status check and file creation.
  if (!t.body_started && !start_body(t)) return 0;
  std::optional<std::uint64_t> limit = t.max_bytes;
  // With both bounds present the smaller one wins. For example, max_bytes 1000 and a
  // Content-Length of 600 give a limit of 600, so byte 601 aborts.
  if (t.total > 0) limit = std::min(t.total, limit.value_or(t.total));
  // received counts bytes before regrouping, so the limit covers bytes still held in pending.
  t.received += n;
  if (limit && t.received > *limit) {
    t.error = "the server sent more than the expected " + std::to_string(*limit) + " bytes";
    return 0;
  }
  for (std::size_t used = 0; used < n;) {
    // Takes only what fits in the current read. If pending holds DOWNLOAD_CHUNK minus 10 bytes and
    // 25 arrive, 10 complete a read and 15 start the next one.
    const std::size_t take = std::min(n - used, DOWNLOAD_CHUNK - t.pending.size());
    t.pending.insert(t.pending.end(), data + used, data + used + take);
    used += take;
    if (t.pending.size() == DOWNLOAD_CHUNK) {
      if (!take_read(t, t.pending.data(), t.pending.size())) return 0;
      t.pending.clear();
    }
  }
  // Returning n tells libcurl every byte was consumed, including bytes still held in pending.
  return n;
}

// Runs when a connection (TLS included) is established or reused, just
// before the request goes out: the first read's clock starts here.
int on_connected(void* userdata, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(userdata);
  t.connected = true;
  t.last_activity = std::chrono::steady_clock::now();
  // Lets the request go out.
  return CURL_PREREQFUNC_OK;
}

// Enforces the per-read time-out: no byte for `timeout` ends the transfer.
int on_tick(void* userdata, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(userdata);
  if (!t.connected) return 0;  // CURLOPT_CONNECTTIMEOUT governs this phase
  const auto now = std::chrono::steady_clock::now();
  if (received != t.last_received) {
    t.last_received = received;
    t.last_activity = now;
  } else if (now - t.last_activity >= t.timeout) {
    t.error = "the read timed out after " + std::to_string(t.timeout.count()) + " s";
    return 1;
  }
  return 0;
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

void configure(CURL* curl, const std::string& url, Transfer& t, char* error_buffer) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  // Both the first request and every redirect are limited to https, so a redirect to plain http
  // fails.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // HTTP statuses of 400 and above end the transfer without any body reaching on_body.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  // Stops libcurl from using signals for its time-outs, which matters when downloads run off the
  // main thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // An empty CA bundle variable is ignored, and libcurl's default store is used.
  if (auto bundle = environment(CA_BUNDLE_ENV); bundle && !bundle->empty())
    curl_easy_setopt(curl, CURLOPT_CAINFO, bundle->c_str());
  // The same number of seconds bounds connecting here and stalled reads in on_tick.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, long(t.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, long(DOWNLOAD_CHUNK));
  // libcurl writes into this buffer during curl_easy_perform, so it must outlive that call;
  // transfer keeps it on its stack.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_tick);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &on_connected);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &t);
}

// Receives the body into t.part; throws std::runtime_error on any failure.
void transfer(const std::string& url, Transfer& t) {
  init_curl_once();
  // The handle is cleaned up when this function leaves, by return or by throw.
  CurlHandle curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) throw std::runtime_error("cannot start an HTTPS request");
  t.curl = curl.get();
  char error_buffer[CURL_ERROR_SIZE] = {};
  configure(curl.get(), url, t, error_buffer);
  const CURLcode rc = curl_easy_perform(curl.get());
  // Callback errors are checked first because a callback abort gives libcurl only a generic code,
  // while the stored text says why.
  if (!t.error.empty()) throw std::runtime_error(t.error);
  // A body that ends before the announced length is kept: its MD5 rejects it.
  if (rc != CURLE_OK && rc != CURLE_PARTIAL_FILE)
    throw std::runtime_error(error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc));
  // A 2xx response with an empty body never calls on_body, so the status check and part-file
  // creation run here, leaving an empty part file.
  if (!t.body_started && !start_body(t)) throw std::runtime_error(t.error);
  // The last, shorter read is flushed after the stream ends.
  if (!t.pending.empty() && !take_read(t, t.pending.data(), t.pending.size())) throw std::runtime_error(t.error);
}

}  // namespace

// --- Package root, cache root, base URL ------------------------------------------

fs::path package_root() {
  std::lock_guard guard(g_package_root_mutex);
  // An override from set_package_root wins.
  if (g_package_root) return *g_package_root;
  // Looks up the folder of the binary that contains this function; if the lookup fails, the
  // current directory is used.
  const auto folder = varnel::libraryFolderOf(reinterpret_cast<const void*>(&package_root));
  return folder.value_or(fs::current_path()) / "varnel_ext_scan_studio";
}

void set_package_root(const fs::path& root) {
  std::lock_guard guard(g_package_root_mutex);
  // absolute resolves against the current directory at this moment, so later directory changes do
  // not move the root.
  g_package_root = fs::absolute(root);
}

fs::path _user_model_cache_dir() {
  const std::string value = environment(MODEL_CACHE_DIR_ENV).value_or("");
  // An unset or empty variable selects the default folder under the home folder.
  if (value.empty()) return home_folder() / ".varnel" / "extensions" / "varnel_ext_scan_studio";
  if (value == "~") return home_folder();
  // Only "~" alone and "~/" are expanded. "~/models" gives HOME/models, while "~user/x" is taken
  // literally as a relative path.
  if (value.starts_with("~/")) return home_folder() / value.substr(2);
  return fs::path(value);
}

std::string _resolve_model_download_url() {
  // The environment variable beats the manifest. It is decoded from the local 8-bit encoding and
  // trimmed of surrounding whitespace.
  if (auto value = environment(MODEL_URL_ENV); value && !value->empty())
    return utf8(QString::fromLocal8Bit(*value).trimmed());

  const fs::path manifest = package_root() / "extension.json";
  std::error_code ec;
  // A missing manifest gives the default, and so does an unreadable or malformed one. Valid JSON
  // that is not an object, however, throws MetadataError out of this function.
  if (!fs::is_regular_file(manifest, ec)) return DEFAULT_MODEL_DOWNLOAD_URL;
  QJsonValue root;
  try {
    root = read_json_file(manifest);
  } catch (const std::runtime_error&) {
    return DEFAULT_MODEL_DOWNLOAD_URL;
  }
  if (!root.isObject()) throw MetadataError(manifest.string() + ": the top-level JSON value is not an object");

  const QJsonValue value = root.toObject().value(QLatin1String("model_download_url"));
  QString text;
  // Only a truthy value replaces the default: missing, null, false, 0, an empty string, [] and {}
  // all fall back. true becomes "True", 5 becomes "5" and [1] becomes "[1]".
  switch (value.type()) {
    case QJsonValue::String:
      text = value.toString();
      break;
    case QJsonValue::Bool:
      if (value.toBool()) text = QStringLiteral("True");
      break;
    case QJsonValue::Double:
      if (value.toDouble() != 0) text = value.toVariant().toString();
      break;
    case QJsonValue::Array:
      if (!value.toArray().isEmpty()) text = QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
      break;
    case QJsonValue::Object:
      if (!value.toObject().isEmpty())
        text = QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
      break;
    default:
      break;
  }
  if (text.isEmpty()) return DEFAULT_MODEL_DOWNLOAD_URL;
  // A value of only whitespace trims to empty and is returned empty, which _download_chunks
  // reports as no URL configured.
  return utf8(text.trimmed());
}

bool _is_bare_file_name(const QString& name) {
  // Rejects "", ".", "..", both kinds of separator and NUL, so a metadata name always names a file
  // directly inside the folder it is joined to.
  return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
         !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QChar(0));
}

// --- Download --------------------------------------------------------------------

void _report_progress(const std::string& description, std::uint64_t done, std::uint64_t total) {
  char numbers[64];
  if (total > 0) {
    // Example: done 52428800 and total 104857600 print "   50.0 /   100.0 MB ( 50%)".
    std::snprintf(numbers, sizeof numbers, "%7.1f / %7.1f MB (%3llu%%)", double(done) / kMegabyte,
                  double(total) / kMegabyte, static_cast<unsigned long long>(percent(done, total)));
  } else {
    std::snprintf(numbers, sizeof numbers, "%7.1f MB", double(done) / kMegabyte);
  }
  // The leading carriage return redraws the same console line each time. The newline comes only
  // once done reaches total, so an unknown-length download leaves the cursor on its line.
  std::string line = "\r  " + description + ": " + numbers;
  if (total > 0 && done >= total) line += '\n';
  write_console(line);
}

// Only downloads started after this call use the new value.
void set_download_timeout_for_testing(std::chrono::seconds timeout) { g_download_timeout_s = long(timeout.count()); }

void _download_file(const std::string& url, const fs::path& dest, const std::string& description,
                    std::optional<std::uint64_t> max_bytes) {
  // The destination folder is created before anything is fetched.
  fs::create_directories(dest.parent_path());
  print_line("Downloading " + description + ": " + url);
  Transfer t;
  t.description = description;
  t.part = dest;
  // The body goes to dest plus ".part", so x.bin is written as x.bin.part. dest only appears
  // through the rename, once the body is complete.
  t.part += ".part";
  t.max_bytes = max_bytes;
  t.timeout = std::chrono::seconds(g_download_timeout_s.load());
  try {
    transfer(url, t);
    // exchange clears t.file first, so the catch block cannot close it a second time. fclose also
    // flushes buffered data, so write errors can surface here.
    const bool closed = std::fclose(std::exchange(t.file, nullptr)) == 0;
    if (!closed) throw std::runtime_error("cannot write " + t.part.string() + ": " + std::strerror(errno));
    // A body that ended short of its announced length never printed 100%, so its last figures are
    // printed here.
    if (t.total > 0 && t.last_pct < 100) _report_progress(description, t.done, t.total);
    // rename replaces any existing dest.
    fs::rename(t.part, dest);
  } catch (...) {
    // A part file never outlives a failed download, whether or not dest existed.
    if (t.file != nullptr) std::fclose(t.file);
    std::error_code ec;
    fs::remove(t.part, ec);
    throw;
  }
}

void _append_file(const fs::path& source, int dest_fd) {
  const varnel::UniqueFd in = open_for_reading(source);
  // In-kernel copy first; file systems that cannot do it fall back to read/write.
  for (;;) {
    // Null offsets make the kernel use and advance both files' current offsets. Each call copies
    // up to 1 GiB, and 0 means the source is at its end.
    const ssize_t n = ::copy_file_range(in.get(), nullptr, dest_fd, nullptr, 1 << 30, 0);
    if (n == 0) return;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // These errors mean the kernel cannot copy between this pair of files. The offsets already sit
    // past anything copied, so the read/write loop continues from there.
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF) break;
    throw std::system_error(errno, std::generic_category(), "cannot copy " + source.string());
  }
  std::vector<char> buffer(kIoBlock);
  while (const std::size_t n = read_some(in.get(), buffer.data(), buffer.size(), source))
    varnel::writeAll(dest_fd, buffer.data(), n);
}

// --- ModelFileManager ------------------------------------------------------------

std::mutex ModelFileManager::_lock;

ModelFileManager& ModelFileManager::instance() {
  // Created on the first call; the language runs the construction once even when several threads
  // make that first call together.
  static ModelFileManager manager;
  return manager;
}

// The paths are fixed here at first use, so a later set_package_root or a changed cache variable
// does not move this instance.
ModelFileManager::ModelFileManager()
    : package_model_dir(package_root() / "model"),
      package_chunks_dir(package_model_dir / "chunks"),
      metadata_file(package_chunks_dir / (std::string(MODEL_NAME) + ".meta.json")),
      cache_dir(_user_model_cache_dir() / MODEL_NAME),
      chunks_dir(cache_dir / "chunks"),
      model_file(cache_dir / (std::string(MODEL_NAME) + ".enc")) {}

std::string ModelFileManager::_calculate_md5(const fs::path& file_path) {
  const varnel::UniqueFd in = open_for_reading(file_path);
  ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) throw std::runtime_error("MD5 is not available");
  std::vector<char> buffer(kIoBlock);
  while (const std::size_t n = read_some(in.get(), buffer.data(), buffer.size(), file_path))
    EVP_DigestUpdate(ctx.get(), buffer.data(), n);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // Each digest byte becomes two lowercase hex digits, high nibble first, so 0x3f gives "3f" and
  // MD5 gives 32 characters. The string comparisons elsewhere are exact, so metadata hashes must
  // be lowercase to match.
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

std::optional<QJsonObject> ModelFileManager::_load_metadata() const {
  std::error_code ec;
  // A missing file gives nullopt without any warning.
  if (!fs::exists(metadata_file, ec)) return std::nullopt;
  try {
    const QJsonValue value = read_json_file(metadata_file);
    // A file containing just JSON null counts as no metadata.
    if (value.isNull()) return std::nullopt;
    if (!value.isObject()) throw std::runtime_error(metadata_file.string() + ": the top-level JSON value is not an object");
    return value.toObject();
  } catch (const std::runtime_error& e) {
    // Read and parse errors become a warning, and callers treat the metadata as missing.
    print_line(std::string("Warning: Failed to load metadata: ") + e.what());
    return std::nullopt;
  }
}

bool ModelFileManager::_verify_file(const fs::path& file, const QJsonObject& metadata) const {
  std::error_code ec;
  if (!fs::exists(file, ec)) return false;
  // Size is checked before MD5, so a wrong-sized file is refused without reading it all; a
  // negative expected size always mismatches. file_size without an error code throws if the size
  // cannot be read.
  const qint64 expected_size = require_integer(metadata, "original_size");
  const std::uintmax_t actual_size = fs::file_size(file);
  if (expected_size < 0 || std::uintmax_t(expected_size) != actual_size) {
    print_line("Warning: File size mismatch. Expected " + std::to_string(expected_size) + ", got " +
               std::to_string(actual_size));
    return false;
  }
  print_line("Verifying model file integrity...");
  const std::string expected_md5 = utf8(require_string(metadata, "original_md5"));
  const std::string actual_md5 = _calculate_md5(file);
  if (actual_md5 != expected_md5) {
    print_line("Warning: MD5 mismatch. Expected " + expected_md5 + ", got " + actual_md5);
    return false;
  }
  print_line("Model file verification successful!");
  return true;
}

bool ModelFileManager::_verify_reassembled_file(const QJsonObject& metadata) const {
  return _verify_file(model_file, metadata);
}

// True only when the metadata loads and every listed chunk is a regular file in the package
// folder; an empty chunks list counts as bundled.
bool ModelFileManager::has_bundled_chunks() const {
  const auto metadata = _load_metadata();
  if (!metadata) return false;
  std::error_code ec;
  if (!fs::is_directory(package_chunks_dir, ec)) return false;
  return holds_all(package_chunks_dir, chunk_names(*metadata));
}

std::optional<fs::path> ModelFileManager::_local_chunks_dir() const {
  const auto metadata = _load_metadata();
  if (!metadata) return std::nullopt;
  const std::vector<QString> names = chunk_names(*metadata);
  // The package folder is tried first, then the cache. Only presence is checked here; MD5s are
  // checked in _reassemble_from.
  for (const fs::path& folder : {package_chunks_dir, chunks_dir})
    if (holds_all(folder, names)) return folder;
  return std::nullopt;
}

bool ModelFileManager::_download_chunks() const {
  const std::string base_url = _resolve_model_download_url();
  // An empty URL from any source stops here, before the metadata is read.
  if (base_url.empty()) {
    print_line("Model chunks are not bundled and no download URL is configured.");
    return false;
  }
  if (!is_https_url(base_url)) {
    print_line("Error: the model download URL is not an https address: " + base_url);
    return false;
  }
  const auto metadata = _load_metadata();
  if (!metadata) {
    print_line("Error: metadata file not found; cannot download model chunks.");
    return false;
  }
  const std::vector<QJsonObject> records = chunk_records(*metadata);
  const QString prefix = QString::fromLatin1(MODEL_NAME) + QLatin1Char('.');
  std::vector<QString> foreign;
  for (const QJsonObject& record : records) {
    const QString name = require_string(record, "filename");
    // Each name must start with MODEL_NAME and a dot and be a bare file name. The whole list is
    // checked before any download, so one bad name prevents them all.
    if (!name.startsWith(prefix) || !_is_bare_file_name(name)) foreign.push_back(name);
  }
  if (!foreign.empty()) {
    print_line(std::string("Error: metadata lists chunks that do not belong to model '") + MODEL_NAME +
               "': " + quoted_list(foreign));
    return false;
  }

  try {
    // No chunk can be larger than the whole model.
    const qint64 original_size = require_integer(*metadata, "original_size");
    // Every chunk download is capped at original_size bytes.
    if (original_size < 0) throw MetadataError("chunk metadata \"original_size\" is negative");
    fs::create_directories(chunks_dir);
    std::string base = base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    for (const QJsonObject& record : records) {
      const QString name = require_string(record, "filename");
      const std::string expected_md5 = utf8(require_string(record, "md5"));
      const fs::path chunk = chunks_dir / path_of(name);
      std::error_code ec;
      // A cached chunk with a matching MD5 is reused; a mismatching one is downloaded again over
      // it.
      if (fs::is_regular_file(chunk, ec) && _calculate_md5(chunk) == expected_md5) {
        print_line("  already cached: " + utf8(name));
        continue;
      }
      // The name is percent-encoded, so a space becomes %20.
      const std::string url = base + "/" + QUrl::toPercentEncoding(name).toStdString();
      _download_file(url, chunk, utf8(name), std::uint64_t(original_size));
      if (_calculate_md5(chunk) != expected_md5) {
        print_line("Error: MD5 mismatch for " + utf8(name));
        // The bad chunk is removed so that a later attempt downloads it again instead of reusing
        // it.
        fs::remove(chunk, ec);
        return false;
      }
    }
    return true;
  } catch (const std::exception& e) {
    print_line(std::string("Failed to download model chunks: ") + e.what());
    return false;
  }
}

bool ModelFileManager::_reassemble_from(const fs::path& chunks_folder, const QJsonObject& metadata) const {
  fs::create_directories(cache_dir);
  const std::string original_filename = utf8(require_string(metadata, "original_filename"));
  // total_chunks only feeds this message; the records drive the assembly.
  print_line("Reassembling " + original_filename + " from " + std::to_string(require_integer(metadata, "total_chunks")) +
             " chunks...");
  try {
    // The model file is replaced only by a complete, verified file.
    varnel::ReplacingFile assembled(model_file, 0600);
    for (const QJsonObject& record : chunk_records(metadata)) {
      const QString name = require_string(record, "filename");
      // Checked here too because chunks from the package folder never pass through the name check
      // in _download_chunks.
      if (!_is_bare_file_name(name)) throw MetadataError("chunk file name \"" + utf8(name) + "\" is not a plain file name");
      const fs::path chunk = chunks_folder / path_of(name);
      std::error_code ec;
      if (!fs::exists(chunk, ec)) {
        print_line("Error: Chunk not found: " + chunk.string());
        return false;
      }
      // Each chunk's MD5 is checked again right before appending, so a chunk changed after
      // download never reaches the model file.
      if (_calculate_md5(chunk) != utf8(require_string(record, "md5"))) {
        print_line("Error: Chunk integrity check failed for " + utf8(name));
        return false;
      }
      _append_file(chunk, assembled.fd());
      print_line("  Assembled: " + utf8(name));
    }
    // Closed before verification so that _verify_file reads the complete file through its path.
    assembled.close();
    if (!_verify_file(assembled.path(), metadata)) {
      print_line("Error: Reassembled file verification failed");
      return false;
    }
    // Reached only after the whole file's size and MD5 have matched.
    assembled.commit();
    print_line("Successfully reassembled " + original_filename);
    print_line("File location: " + model_file.string());
    return true;
  } catch (const std::exception& e) {
    print_line(std::string("Error during reassembly: ") + e.what());
    return false;
  }
}

bool ModelFileManager::reassemble_model_file(ReassembleOptions options) {
  const auto metadata = _load_metadata();
  if (!metadata) {
    print_line("Error: Metadata file not found: " + metadata_file.string());
    return false;
  }
  std::error_code ec;
  // force skips the reuse of an existing model file.
  if (!options.force && fs::exists(model_file, ec)) {
    if (_verify_reassembled_file(*metadata)) return true;
    print_line("Existing model file failed verification, rebuilding...");
    // remove without an error code throws if the file cannot be deleted.
    fs::remove(model_file);
  }
  // Two passes happen only when downloads are allowed.
  const int attempts = options.allow_download ? 2 : 1;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    std::optional<fs::path> folder = _local_chunks_dir();
    if (!folder) {
      if (!options.allow_download || !_download_chunks()) return false;
      folder = chunks_dir;
    }
    if (_reassemble_from(*folder, *metadata)) return true;
    // A damaged cached set is fetched again, once.
    if (!(options.allow_download && *folder == chunks_dir && attempt == 0)) return false;
    // Example: attempt 0 uses the cache and a chunk fails its MD5, so the cache's chunks folder is
    // deleted. Attempt 1 then finds no local set and downloads every chunk again.
    fs::remove_all(chunks_dir, ec);
  }
  return false;
}

std::optional<fs::path> ModelFileManager::get_model_file_path(bool allow_download) {
  // Holds the class-wide mutex so that no two callers reassemble the same files at once.
  std::lock_guard guard(_lock);
  if (reassemble_model_file({.force = false, .allow_download = allow_download})) return model_file;
  return std::nullopt;
}

bool ModelFileManager::is_model_ready() const {
  std::error_code ec;
  // Checks existence only, with no size or MD5 check.
  return fs::exists(model_file, ec);
}

// --- Module entry points ---------------------------------------------------------

std::optional<fs::path> get_model_file_path() { return ModelFileManager::instance().get_model_file_path(); }

bool ensure_model_ready() {
  ModelFileManager& manager = ModelFileManager::instance();
  // Held so that it never runs alongside get_model_file_path on the same files.
  std::lock_guard guard(ModelFileManager::_lock);
  // Never downloads; only local chunks are used.
  return manager.reassemble_model_file({.force = false, .allow_download = false});
}

// Takes no lock; it only reads the metadata and the folder.
bool has_bundled_chunks() { return ModelFileManager::instance().has_bundled_chunks(); }

}  // namespace scan_studio::blob_stitcher
