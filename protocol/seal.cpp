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

// Contexts are reused per thread: making one per message costs more than sealing a small
// message does.
ZSTD_DCtx* dctx() {
  thread_local std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  return ctx.get();
}
ZSTD_CCtx* cctx() {
  thread_local std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> ctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  return ctx.get();
}

// Every zstd frame to the end, refusing output beyond kMaxPlaintext.
std::optional<Bytes> decompress_all(std::span<const uint8_t> in) {
  // An empty input holds no frame; zstd decoders refuse it too.
  if (in.empty()) return std::nullopt;
  ZSTD_DCtx* d = dctx();
  if (!d) return std::nullopt;
  ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
  // The common case, one frame that states its size: decode it in one call.
  unsigned long long size = ZSTD_getFrameContentSize(in.data(), in.size());
  if (size != ZSTD_CONTENTSIZE_UNKNOWN && size != ZSTD_CONTENTSIZE_ERROR &&
      ZSTD_findFrameCompressedSize(in.data(), in.size()) == in.size()) {
    if (size > kMaxPlaintext) return std::nullopt;
    Bytes out(static_cast<size_t>(size));
    size_t n = ZSTD_decompressDCtx(d, out.data(), out.size(), in.data(), in.size());
    if (ZSTD_isError(n) || n != out.size()) return std::nullopt;
    return out;
  }
  Bytes out;
  thread_local std::vector<uint8_t> chunk(ZSTD_DStreamOutSize());
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  size_t ret = 0;
  for (;;) {
    size_t before = src.pos;
    ZSTD_outBuffer dst{chunk.data(), chunk.size(), 0};
    ret = ZSTD_decompressStream(d, &dst, &src);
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
  ZSTD_CCtx* c = cctx();
  if (!c) return CryptoError::kCompress;
  size_t n = ZSTD_compressCCtx(c, packed.data(), packed.size(), plaintext.data(), plaintext.size(), kZstdLevel);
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
