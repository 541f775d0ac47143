#include <sodium.h>
#include <zstd.h>

#include <memory>

#include "protocol/protocol.h"

namespace tw::protocol {

const char* crypto_error_name(CryptoError e) {
  switch (e) {
    case CryptoError::kTooShort: return "TooShort";
    case CryptoError::kCompress: return "Compress";
    case CryptoError::kEncrypt: return "Encrypt";
    case CryptoError::kDecrypt: return "Decrypt";
    case CryptoError::kDecompress: return "Decompress";
  }
  return "?";
}

namespace {

// Every zstd frame to the end, refusing output beyond kMaxPlaintext.
std::optional<Bytes> decompress_all(std::span<const uint8_t> in) {
  // An empty input holds no frame; zstd decoders refuse it too.
  if (in.empty()) return std::nullopt;
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx) return std::nullopt;
  Bytes out;
  std::vector<uint8_t> chunk(ZSTD_DStreamOutSize());
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  size_t ret = 0;
  for (;;) {
    size_t before = src.pos;
    ZSTD_outBuffer dst{chunk.data(), chunk.size(), 0};
    ret = ZSTD_decompressStream(dctx.get(), &dst, &src);
    if (ZSTD_isError(ret)) return std::nullopt;
    if (out.size() + dst.pos > kMaxPlaintext) return std::nullopt;
    out.insert(out.end(), chunk.data(), chunk.data() + dst.pos);
    if (ret == 0 && src.pos == src.size) break;
    // No progress at all: the input ends inside a frame.
    if (dst.pos == 0 && src.pos == before) break;
  }
  if (ret != 0) return std::nullopt;  // the last frame is cut short
  return out;
}

}  // namespace

SealResult seal_payload(const SessionKey& key, std::span<const uint8_t> aad, std::span<const uint8_t> plaintext) {
  if (sodium_init() < 0) return CryptoError::kEncrypt;
  Bytes packed(ZSTD_compressBound(plaintext.size()));
  size_t n = ZSTD_compress(packed.data(), packed.size(), plaintext.data(), plaintext.size(), kZstdLevel);
  if (ZSTD_isError(n)) return CryptoError::kCompress;
  packed.resize(n);
  Bytes out(kNonceBytes + n + kTagBytes);
  randombytes_buf(out.data(), kNonceBytes);
  unsigned long long clen = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kNonceBytes, &clen, packed.data(), packed.size(),
                                                 aad.data(), aad.size(), nullptr, out.data(), key.data()) != 0) {
    return CryptoError::kEncrypt;
  }
  out.resize(kNonceBytes + clen);
  return out;
}

SealResult open_payload(const SessionKey& key, std::span<const uint8_t> aad, std::span<const uint8_t> sealed) {
  if (sealed.size() < kMinSealed) return CryptoError::kTooShort;
  if (sodium_init() < 0) return CryptoError::kDecrypt;
  Bytes packed(sealed.size() - kMinSealed);
  unsigned long long mlen = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(packed.data(), &mlen, nullptr, sealed.data() + kNonceBytes,
                                                 sealed.size() - kNonceBytes, aad.data(), aad.size(), sealed.data(),
                                                 key.data()) != 0) {
    return CryptoError::kDecrypt;
  }
  packed.resize(mlen);
  auto plain = decompress_all(packed);
  if (!plain) return CryptoError::kDecompress;
  return std::move(*plain);
}

}  // namespace tw::protocol
