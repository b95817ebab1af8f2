// The package header unwrap: each block's number c becomes header bytes through the raw
// RSA public operation m = c^e mod N; the first 4 bytes of m's minimal form are dropped.
#include "header_unwrap.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "builtin_key.h"

namespace {

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct DecoderFree {
    void operator()(OSSL_DECODER_CTX* c) const { OSSL_DECODER_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using DecoderCtx = std::unique_ptr<OSSL_DECODER_CTX, DecoderFree>;

constexpr int kDroppedBytes = 4;
// Room for a block's result; a key with a longer modulus counts as unreadable.
constexpr int kMaxModulusBytes = 512;

struct PublicKey {
    Bn n;
    Bn e;
};

// Reads an RSA PUBLIC KEY (PKCS#1) in PEM form. False when it cannot be read.
bool ReadPublicKey(const char* pem, PublicKey& key) {
    EVP_PKEY* raw = nullptr;
    DecoderCtx dctx(OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", "type-specific", "RSA",
                                                  EVP_PKEY_PUBLIC_KEY, nullptr, nullptr));
    if (!dctx)
        return false;
    const auto* data = reinterpret_cast<const unsigned char*>(pem);
    size_t length = std::strlen(pem);
    const int decoded = OSSL_DECODER_from_data(dctx.get(), &data, &length);
    Pkey pkey(raw);
    if (decoded != 1 || !pkey)
        return false;
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    const bool gotN = EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_N, &n) == 1;
    key.n.reset(n);
    const bool gotE = EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_E, &e) == 1;
    key.e.reset(e);
    return gotN && gotE && BN_num_bytes(key.n.get()) <= kMaxModulusBytes;
}

// What one unwrap call works with; made on the first block.
struct UnwrapContext {
    PublicKey key;
    BnCtx ctx;
    Bn c;
    Bn m;
};

bool MakeContext(const char* pem, UnwrapContext& u) {
    if (!ReadPublicKey(pem, u.key))
        return false;
    u.ctx.reset(BN_CTX_new());
    u.c.reset(BN_new());
    u.m.reset(BN_new());
    return u.ctx && u.c && u.m;
}

// m = c^e mod N for one block's bytes (least significant first); writes m's minimal
// form to out and returns its length, or -1 when the arithmetic fails.
int BlockResult(UnwrapContext& u, const uint8_t* bytes, int len, uint8_t* out) {
    if (BN_lebin2bn(bytes, len, u.c.get()) == nullptr)
        return -1;
    if (BN_mod_exp(u.m.get(), u.c.get(), u.key.e.get(), u.key.n.get(), u.ctx.get()) != 1)
        return -1;
    return BN_bn2bin(u.m.get(), out);
}

}  // namespace

int32_t UnwrapHeaderWithKey(const char* pem, const uint8_t* wrapped, uint8_t* header,
                            int32_t headerLength) {
    UnwrapContext u;
    bool contextMade = false;
    uint8_t result[kMaxModulusBytes];
    int32_t p = 0;
    int32_t w = 0;
    while (p < headerLength) {
        int32_t len = wrapped[p];
        if (len > headerLength - p - 1)
            len = headerLength - p - 1;
        if (!contextMade) {
            if (!MakeContext(pem, u))
                return -1;
            contextMade = true;
        }
        const int k = BlockResult(u, wrapped + p + 1, len, result);
        if (k < kDroppedBytes || k - kDroppedBytes > headerLength - w)
            return -1;
        std::memcpy(header + w, result + kDroppedBytes, static_cast<size_t>(k - kDroppedBytes));
        w += k - kDroppedBytes;
        p += len + 1;
    }
    return w;
}

int32_t UnwrapHeader(const uint8_t* wrapped, uint8_t* header, int32_t headerLength) {
    return UnwrapHeaderWithKey(kBuiltinKeyPem, wrapped, header, headerLength);
}
