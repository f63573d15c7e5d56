// The one-state interface of SHA-256 (kept by OpenSSL 3 beside EVP): its context is a plain
// struct, so that Sha256State copies without the provider's allocations. The switch must stand
// before the first OpenSSL header this unit includes.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "crypto/sha.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/secret.hpp"

namespace tesmir::crypto {

namespace {

[[noreturn]] void openssl_broken(const char* what) {
  std::fprintf(stderr, "fatal: OpenSSL %s failed\n", what);
  std::abort();
}

// The algorithm objects are fetched once; fetching per call costs a provider lookup.
const EVP_MD* md_of(HashAlgorithm a) {
  static const EVP_MD* const table[] = {
      EVP_MD_fetch(nullptr, "SHA2-256", nullptr),
      EVP_MD_fetch(nullptr, "SHA2-512", nullptr),
      EVP_MD_fetch(nullptr, "SHA3-256", nullptr),
      EVP_MD_fetch(nullptr, "RIPEMD-160", nullptr),
  };
  const EVP_MD* md = table[static_cast<std::size_t>(a)];
  if (!md) openssl_broken("digest fetch");
  return md;
}

const EVP_MD* md_of(ShakeAlgorithm a) {
  static const EVP_MD* const table[] = {
      EVP_MD_fetch(nullptr, "SHAKE-128", nullptr),
      EVP_MD_fetch(nullptr, "SHAKE-256", nullptr),
  };
  const EVP_MD* md = table[static_cast<std::size_t>(a)];
  if (!md) openssl_broken("XOF fetch");
  return md;
}

EVP_MD_CTX* raw(const detail::EvpCtx& c) { return static_cast<EVP_MD_CTX*>(c.get()); }

detail::EvpCtx new_ctx(const EVP_MD* md) {
  detail::EvpCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(raw(ctx), md, nullptr) != 1) openssl_broken("digest init");
  return ctx;
}

detail::EvpCtx copy_ctx(const detail::EvpCtx& from) {
  detail::EvpCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_MD_CTX_copy_ex(raw(ctx), raw(from)) != 1) openssl_broken("digest copy");
  return ctx;
}

template <std::size_t N>
std::array<std::uint8_t, N> one_shot(HashAlgorithm a, std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md_of(a), nullptr) != 1 || len != N)
    openssl_broken("digest");
  return out;
}

std::vector<std::uint8_t> xof(ShakeAlgorithm a, std::span<const std::uint8_t> data, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  if (n == 0) return out;
  auto ctx = new_ctx(md_of(a));
  if (EVP_DigestUpdate(raw(ctx), data.data(), data.size()) != 1 ||
      EVP_DigestFinalXOF(raw(ctx), out.data(), out.size()) != 1)
    openssl_broken("XOF");
  return out;
}

}  // namespace

void detail::EvpCtxDeleter::operator()(void* ctx) const noexcept { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx)); }

Hash32 sha256(std::span<const std::uint8_t> data) { return one_shot<32>(HashAlgorithm::Sha256, data); }
Hash32 sha256(std::string_view data) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}
Hash64 sha512(std::span<const std::uint8_t> data) { return one_shot<64>(HashAlgorithm::Sha512, data); }
Hash32 sha3_256(std::span<const std::uint8_t> data) { return one_shot<32>(HashAlgorithm::Sha3_256, data); }
Hash20 ripemd160(std::span<const std::uint8_t> data) { return one_shot<20>(HashAlgorithm::Ripemd160, data); }
Hash20 hash160(std::span<const std::uint8_t> data) { return ripemd160(sha256(data)); }

bool sha256_matches(std::span<const std::uint8_t> preimage, std::span<const std::uint8_t> lock) {
  return lock.size() == 32 && constant_time_equal(sha256(preimage), lock);
}

std::vector<std::uint8_t> shake128(std::span<const std::uint8_t> data, std::size_t out_len) {
  return xof(ShakeAlgorithm::Shake128, data, out_len);
}
std::vector<std::uint8_t> shake256(std::span<const std::uint8_t> data, std::size_t out_len) {
  return xof(ShakeAlgorithm::Shake256, data, out_len);
}

template <HashAlgorithm A, std::size_t N>
EvpHasher<A, N>::EvpHasher() : ctx_(new_ctx(md_of(A))) {}

template <HashAlgorithm A, std::size_t N>
EvpHasher<A, N>::EvpHasher(const EvpHasher& other) : ctx_(copy_ctx(other.ctx_)) {}

template <HashAlgorithm A, std::size_t N>
EvpHasher<A, N>& EvpHasher<A, N>::operator=(const EvpHasher& other) {
  if (this != &other) ctx_ = copy_ctx(other.ctx_);
  return *this;
}

template <HashAlgorithm A, std::size_t N>
EvpHasher<A, N>& EvpHasher<A, N>::update(std::span<const std::uint8_t> data) {
  if (!data.empty() && EVP_DigestUpdate(raw(ctx_), data.data(), data.size()) != 1) openssl_broken("digest update");
  return *this;
}

template <HashAlgorithm A, std::size_t N>
EvpHasher<A, N>& EvpHasher<A, N>::update(std::string_view data) {
  return update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

template <HashAlgorithm A, std::size_t N>
std::array<std::uint8_t, N> EvpHasher<A, N>::finalize() const {
  auto ctx = copy_ctx(ctx_);
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(raw(ctx), out.data(), &len) != 1 || len != N) openssl_broken("digest final");
  return out;
}

template class EvpHasher<HashAlgorithm::Sha256, 32>;
template class EvpHasher<HashAlgorithm::Sha512, 64>;
template class EvpHasher<HashAlgorithm::Sha3_256, 32>;
template class EvpHasher<HashAlgorithm::Ripemd160, 20>;

static_assert(sizeof(SHA256_CTX) <= 112 && alignof(SHA256_CTX) <= 8);

Sha256State::Sha256State() {
  if (SHA256_Init(reinterpret_cast<SHA256_CTX*>(ctx_.data())) != 1) openssl_broken("SHA-256 init");
}

Sha256State& Sha256State::update(std::span<const std::uint8_t> data) {
  if (!data.empty() && SHA256_Update(reinterpret_cast<SHA256_CTX*>(ctx_.data()), data.data(), data.size()) != 1)
    openssl_broken("SHA-256 update");
  return *this;
}

Sha256State& Sha256State::update(std::string_view data) {
  return update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Hash32 Sha256State::finalize() const {
  auto ctx = ctx_;
  Hash32 out{};
  if (SHA256_Final(out.data(), reinterpret_cast<SHA256_CTX*>(ctx.data())) != 1) openssl_broken("SHA-256 final");
  return out;
}

Shake::Shake(ShakeAlgorithm algorithm) : algorithm_(algorithm), ctx_(new_ctx(md_of(algorithm))) {}

Shake::Shake(const Shake& other)
    : algorithm_(other.algorithm_),
      ctx_(copy_ctx(other.ctx_)),
      stream_(other.stream_),
      position_(other.position_),
      squeezing_(other.squeezing_) {}

Shake& Shake::operator=(const Shake& other) {
  if (this != &other) *this = Shake(other);
  return *this;
}

Shake::~Shake() = default;

Expected<void> Shake::absorb(std::span<const std::uint8_t> data) {
  if (squeezing_) return fail("SHAKE: cannot absorb after squeezing");
  if (!data.empty() && EVP_DigestUpdate(raw(ctx_), data.data(), data.size()) != 1) openssl_broken("XOF update");
  return {};
}

void Shake::squeeze(std::span<std::uint8_t> out) {
  squeezing_ = true;
  if (out.empty()) return;
  std::size_t need = position_ + out.size();
  if (need > stream_.size()) {
    // Four blocks of the wider rate at least, so that small squeezes do not re-run often.
    std::size_t len = std::max({need, stream_.size() * 2, std::size_t{672}});
    auto ctx = copy_ctx(ctx_);
    stream_.resize(len);
    if (EVP_DigestFinalXOF(raw(ctx), stream_.data(), stream_.size()) != 1) openssl_broken("XOF final");
  }
  std::memcpy(out.data(), stream_.data() + position_, out.size());
  position_ = need;
}

std::vector<std::uint8_t> Shake::squeeze(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  squeeze(std::span<std::uint8_t>(out));
  return out;
}

}  // namespace tesmir::crypto
