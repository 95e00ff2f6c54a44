#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace scan_studio {

// A sealed model file (.enc):
//   magic "SSMODEL\0" (8 bytes) | version (1 byte, = 1) | salt (16) | nonce (12) | ciphertext | tag (16)
// Version 1: AES-256-GCM over the ONNX bytes with the 37 header bytes as
// associated data; the key is PBKDF2-HMAC-SHA256 of the model key and the
// salt, 200000 iterations.
inline constexpr char kModelMagic[8] = {'S', 'S', 'M', 'O', 'D', 'E', 'L', '\0'};
inline constexpr std::uint8_t kModelFormatVersion = 1;

// A model file that cannot be opened: not ours, truncated, damaged or sealed with another key.
class ModelFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Salt and nonce are derived from the content and the key, so sealing the same
// model twice gives the same file (reproducible builds) while two different
// models never share a nonce.
std::vector<std::uint8_t> sealModel(const std::vector<std::uint8_t>& onnx, const std::string& modelKey);
std::vector<std::uint8_t> openModel(const std::vector<std::uint8_t>& sealed, const std::string& modelKey);

// A buffer length as OpenSSL takes it (an int). Throws ModelFileError for a
// length that does not fit, rather than letting it wrap.
int cipherLength(std::size_t bytes, const char* what);

// The model key: the environment variable VARNEL_EXT_MODEL_KEY when set and
// not blank, else "model_key" of the package manifest extension.json. Throws
// std::runtime_error when neither gives one. The key is never logged.
inline constexpr const char* kModelKeyEnv = "VARNEL_EXT_MODEL_KEY";
std::string resolveModelKey(const std::filesystem::path& manifest);

}  // namespace scan_studio
