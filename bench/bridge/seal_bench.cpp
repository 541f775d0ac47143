// Sealing and then opening one device message of 200 B to 64 KiB (display-event JSON),
// against the same work done by calling zstd (level 3) and libsodium's XChaCha20-Poly1305
// directly. Target: ratio (ours / direct) at most 1.10 at every size.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <zstd.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "protocol/protocol.h"

namespace {

using namespace tw::protocol;

std::string message(size_t n) {
  std::string out;
  int i = 0;
  while (out.size() < n) {
    out += R"({"m":"event","taskId":42,"event":{"kind":"assistant_delta","text":"line )" + std::to_string(i++) +
           R"( of the answer, with some words in it"}})";
  }
  out.resize(n);
  return out;
}

const SessionKey& key() {
  static SessionKey k = [] {
    Key32 raw;
    random_bytes(raw);
    return SessionKey(raw);
  }();
  return k;
}

// The best plain use of the two libraries: contexts kept, one-shot calls.
void direct(const std::string& text, const Bytes& aad) {
  static ZSTD_CCtx* cctx = ZSTD_createCCtx();
  static ZSTD_DCtx* dctx = ZSTD_createDCtx();
  Bytes packed(ZSTD_compressBound(text.size()));
  packed.resize(ZSTD_compressCCtx(cctx, packed.data(), packed.size(), text.data(), text.size(), 3));
  Bytes sealed(24 + packed.size() + 16);
  randombytes_buf(sealed.data(), 24);
  unsigned long long clen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data() + 24, &clen, packed.data(), packed.size(), aad.data(),
                                             aad.size(), nullptr, sealed.data(), key().data());
  Bytes opened(packed.size());
  unsigned long long mlen = 0;
  // Checked, as the open of ours is: a seal that does not open would time nothing.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(opened.data(), &mlen, nullptr, sealed.data() + 24, clen, aad.data(),
                                                 aad.size(), sealed.data(), key().data()) != 0) {
    throw std::runtime_error("the directly sealed payload does not open");
  }
  std::string plain(ZSTD_getFrameContentSize(opened.data(), mlen), '\0');
  size_t n = ZSTD_decompressDCtx(dctx, plain.data(), plain.size(), opened.data(), mlen);
  benchmark::DoNotOptimize(n);
}

void ours(const std::string& text, const Bytes& aad) {
  auto sealed = seal_payload(key(), aad, as_bytes(text));
  auto opened = open_payload(key(), aad, std::get<Bytes>(sealed));
  benchmark::DoNotOptimize(std::get<Bytes>(opened).size());
}

void BM_SealOpenVsDirect(benchmark::State& state) {
  std::string text = message(static_cast<size_t>(state.range(0)));
  Bytes aad = envelope_aad(2, 1, std::string(43, 'b'), std::string(43, 'p'), std::string(43, 'd'), 7);
  double ref = 0, own = 0;
  constexpr int kRounds = 50;
  for (auto _ : state) {
    auto a = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) direct(text, aad);
    auto b = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) ours(text, aad);
    auto c = std::chrono::steady_clock::now();
    ref += std::chrono::duration<double>(b - a).count();
    double mine = std::chrono::duration<double>(c - b).count();
    own += mine;
    state.SetIterationTime(mine);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRounds * text.size()));
  state.counters["ours_us"] = own / static_cast<double>(state.iterations() * kRounds) * 1e6;
  state.counters["direct_us"] = ref / static_cast<double>(state.iterations() * kRounds) * 1e6;
  state.counters["ratio"] = own / ref;
}
BENCHMARK(BM_SealOpenVsDirect)->Arg(200)->Arg(1024)->Arg(4096)->Arg(16384)->Arg(65536)->UseManualTime()->MinTime(0.3);

}  // namespace

BENCHMARK_MAIN();
