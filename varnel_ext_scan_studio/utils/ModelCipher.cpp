/*
 * Seals an ONNX model into header, AES-256-GCM ciphertext and tag, and opens it again, with
 * OpenSSL doing key derivation, MAC and encryption. sealModel takes the salt from a SHA-256 of the
 * model and the nonce from an HMAC of the model under the derived key, so the same model and key
 * give the same bytes. openModel checks magic, version and length, then derives the key from the
 * stored salt. Both feed the whole header as associated data.
 */
#include "varnel_ext_scan_studio/utils/ModelCipher.h"

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace scan_studio {

namespace {

constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// 8 + 1 + 16 + 12 = 37 bytes, with the salt at offset 9 and the nonce at 25.
constexpr std::size_t kHeaderSize = sizeof(kModelMagic) + 1 + kSaltSize + kNonceSize;
constexpr int kIterations = 200000;

using Key = std::array<std::uint8_t, 32>;
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

Key deriveKey(const std::string& modelKey, const std::uint8_t* salt) {
  // An empty key is rejected before derivation.
  if (modelKey.empty()) throw ModelFileError("no model key given");
  Key key{};
  if (PKCS5_PBKDF2_HMAC(modelKey.data(), cipherLength(modelKey.size(), "the model key"), salt, kSaltSize, kIterations,
                        EVP_sha256(), static_cast<int>(key.size()), key.data()) != 1)
    throw ModelFileError("key derivation failed");
  return key;
}

CipherContext newContext() {
  // The deleter frees the context on every exit, throws included.
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) throw ModelFileError("cannot create a cipher context");
  return ctx;
}

void check(int result, const char* what) {
  // OpenSSL's EVP calls return 1 on success.
  if (result != 1) throw ModelFileError(std::string("AES-256-GCM ") + what + " failed");
}

}  // namespace

int cipherLength(std::size_t bytes, const char* what) {
  // For example, 2^31 bytes throws, while INT_MAX passes.
  if (bytes > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw ModelFileError(std::string(what) + " is too large: " + std::to_string(bytes) + " bytes (at most " +
                         std::to_string(std::numeric_limits<int>::max()) + ")");
  return static_cast<int>(bytes);
}

std::vector<std::uint8_t> sealModel(const std::vector<std::uint8_t>& onnx, const std::string& modelKey) {
  // The size is checked before anything is written.
  const int onnxLength = cipherLength(onnx.size(), "the model");
  std::vector<std::uint8_t> out(kHeaderSize);
  std::memcpy(out.data(), kModelMagic, sizeof(kModelMagic));
  out[sizeof(kModelMagic)] = kModelFormatVersion;
  std::uint8_t* salt = out.data() + sizeof(kModelMagic) + 1;
  std::uint8_t* nonce = salt + kSaltSize;

  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(onnx.data(), onnx.size(), digest.data());
  // Keeps the first 16 of the digest's 32 bytes.
  std::copy_n(digest.begin(), kSaltSize, salt);
  const Key key = deriveKey(modelKey, salt);
  unsigned int macSize = 0;
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
  // The HMAC key comes from the salt, so the salt must be in place first; its first 12 bytes
  // become the nonce.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), onnx.data(), onnx.size(), mac.data(), &macSize);
  std::copy_n(mac.begin(), kNonceSize, nonce);

  CipherContext ctx = newContext();
  // GCM takes the IV length before the key and nonce, hence three steps.
  check(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr), "set-up");
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr), "set-up");
  check(EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce), "set-up");
  int len = 0;
  // A null output makes this pass the header as associated data, so any change to a header byte
  // makes opening fail.
  check(EVP_EncryptUpdate(ctx.get(), nullptr, &len, out.data(), static_cast<int>(kHeaderSize)), "header");
  // GCM ciphertext is as long as the plaintext, so the tag goes right after onnx.size() bytes.
  out.resize(kHeaderSize + onnx.size() + kTagSize);
  check(EVP_EncryptUpdate(ctx.get(), out.data() + kHeaderSize, &len, onnx.data(), onnxLength),
        "encryption");
  int finalLen = 0;
  // GCM writes no bytes at finalisation, so finalLen stays 0.
  check(EVP_EncryptFinal_ex(ctx.get(), out.data() + kHeaderSize + len, &finalLen), "encryption");
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + kHeaderSize + onnx.size()),
        "tag");
  return out;
}

std::vector<std::uint8_t> openModel(const std::vector<std::uint8_t>& sealed, const std::string& modelKey) {
  // The checks run from most to least basic: wrong magic, then a missing or different version
  // byte, then too short for the header and tag.
  if (sealed.size() < sizeof(kModelMagic) || std::memcmp(sealed.data(), kModelMagic, sizeof(kModelMagic)) != 0)
    throw ModelFileError("not a ScanStudio model file");
  if (sealed.size() <= sizeof(kModelMagic) || sealed[sizeof(kModelMagic)] != kModelFormatVersion)
    throw ModelFileError("unsupported model file version");
  // At least 37 + 16 = 53 bytes, which is an empty model.
  if (sealed.size() < kHeaderSize + kTagSize) throw ModelFileError("the model file is truncated");

  const std::uint8_t* salt = sealed.data() + sizeof(kModelMagic) + 1;
  const std::uint8_t* nonce = salt + kSaltSize;
  // For example, a 1053-byte file holds 1000 ciphertext bytes.
  const std::size_t cipherSize = sealed.size() - kHeaderSize - kTagSize;
  const int cipherSizeLength = cipherLength(cipherSize, "the model file");
  const Key key = deriveKey(modelKey, salt);

  CipherContext ctx = newContext();
  check(EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr), "set-up");
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr), "set-up");
  check(EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce), "set-up");
  int len = 0;
  // The header must match byte for byte, since it is the associated data.
  check(EVP_DecryptUpdate(ctx.get(), nullptr, &len, sealed.data(), static_cast<int>(kHeaderSize)), "header");
  std::vector<std::uint8_t> plain(cipherSize);
  check(EVP_DecryptUpdate(ctx.get(), plain.data(), &len, sealed.data() + kHeaderSize, cipherSizeLength),
        "decryption");
  std::array<std::uint8_t, kTagSize> tag{};
  std::copy_n(sealed.data() + kHeaderSize + cipherSize, kTagSize, tag.begin());
  // The tag must be set before finalisation for it to be verified.
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()), "tag");
  int finalLen = 0;
  // Fails on a wrong key or on any changed byte of header, ciphertext or tag; the unverified
  // plaintext is dropped with the throw.
  if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &finalLen) != 1)
    throw ModelFileError("wrong model key or damaged model file");
  return plain;
}

std::string resolveModelKey(const std::filesystem::path& manifest) {
  // The environment wins over the manifest, and a blank value counts as unset.
  if (const char* env = std::getenv(kModelKeyEnv)) {
    const QString value = QString::fromUtf8(env).trimmed();
    if (!value.isEmpty()) return value.toStdString();
  }
  QFile file(QString::fromStdString(manifest.string()));
  // A missing manifest, or invalid JSON, whose document gives an empty object, falls through to
  // the error.
  if (file.open(QIODevice::ReadOnly)) {
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
    const QString value = doc.object().value(QStringLiteral("model_key")).toString().trimmed();
    if (!value.isEmpty()) return value.toStdString();
  }
  // The message names where to set the key, never its value.
  throw std::runtime_error("no model key: set \"model_key\" in " + manifest.string() + " or " + kModelKeyEnv);
}

}  // namespace scan_studio
