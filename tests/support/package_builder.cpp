/*
 * Turns a HeaderPlan into the bytes of an update package and puts them in scratch files. The plan
 * is flattened to a little-endian header, cut into blocks, and each block is raised to the private
 * exponent of a test key that is loaded on first use and then shared. BuildPackage joins magic,
 * header length, wrapped header and module data, and its overrides replace single parts so that a
 * test can break one and keep the rest consistent. Errors while building throw, whereas file
 * writing reports failure through a bool.
 */
#include "package_builder.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>

#include "crc32.h"
#include "module_records.h"
#include "package_file.h"
#include "test_paths.h"

namespace {

// These deleters let unique_ptr own the OpenSSL objects, so they are released even when Fail
// throws halfway through a function.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free_all(b); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct EncoderFree {
    void operator()(OSSL_ENCODER_CTX* c) const { OSSL_ENCODER_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using EncoderCtx = std::unique_ptr<OSSL_ENCODER_CTX, EncoderFree>;

constexpr size_t kBlockNumberBytes = 128;
// The first byte must not be zero, or the number would lose its leading bytes when it is
// recovered. Being as small as 0x01, it also keeps a full 128-byte plaintext below any 128-byte
// modulus whose top byte is 2 or more.
constexpr uint8_t kDroppedPrefix[4] = {0x01, 0x5A, 0xA5, 0x3C};

[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error("package builder: " + what);
}

// The test private key, read once.
struct TestKey {
    // The whole key serves to export the public half; n and d are held apart for the bare
    // exponentiation in EncryptBlockNumber.
    Pkey pkey;
    Bn n;
    Bn d;
};

TestKey LoadTestKey() {
    TestKey key;
    std::unique_ptr<FILE, FileCloser> file(std::fopen(TestPrivateKeyPath(), "rb"));
    if (!file)
        Fail(std::string("cannot open ") + TestPrivateKeyPath());
    key.pkey.reset(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
    if (!key.pkey)
        Fail("cannot read the test private key");
    // The pointers must start as null: OpenSSL then allocates the number and the caller owns it.
    // Each one goes to its owner before the next step that can throw.
    BIGNUM* n = nullptr;
    BIGNUM* d = nullptr;
    if (EVP_PKEY_get_bn_param(key.pkey.get(), OSSL_PKEY_PARAM_RSA_N, &n) != 1)
        Fail("no modulus");
    key.n.reset(n);
    if (EVP_PKEY_get_bn_param(key.pkey.get(), OSSL_PKEY_PARAM_RSA_D, &d) != 1)
        Fail("no exponent");
    key.d.reset(d);
    return key;
}

const TestKey& TheTestKey() {
    // Initialised once, even with several threads calling. If loading throws, the next call tries
    // again.
    static const TestKey key = LoadTestKey();
    return key;
}

// Appends the low width bytes of value, lowest first: 5000 with width 4 gives 88 13 00 00. Width
// may be at most 8, since a shift by 64 is undefined.
void PutLe(Bytes& out, uint64_t value, int width) {
    for (int i = 0; i < width; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Writes the part that module and variant descriptors share. Their callers write what comes before
// it, because a variant has its group between id and version.
void PutDescriptorBody(Bytes& out, const ModulePlan& m) {
    PutLe(out, m.date, 8);
    PutLe(out, m.size.value_or(static_cast<uint32_t>(m.data.size())), 4);
    PutLe(out, m.scriptLength.value_or(static_cast<uint32_t>(m.script.size())), 4);
    out.insert(out.end(), m.script.begin(), m.script.end());
    // The checksum covers the module's data only, not its script or a forced size.
    PutLe(out, m.crc.value_or(CalcCRC32(m.data.data(), static_cast<int32_t>(m.data.size()))), 4);
}

// The length is a single byte, hence the limit of 255. A given lengthByte skips that check and is
// stored as it is, while the block's bytes are still written whole.
void AppendBlock(Bytes& out, const Bytes& storedC, std::optional<uint8_t> lengthByte) {
    if (!lengthByte && storedC.size() > 255)
        Fail("a block holds at most 255 bytes");
    out.push_back(lengthByte.value_or(static_cast<uint8_t>(storedC.size())));
    out.insert(out.end(), storedC.begin(), storedC.end());
}

}  // namespace

VariantPlan MakeVariant(uint8_t group, ModulePlan module) {
    VariantPlan v;
    // Assigns only the ModulePlan part of the variant; the group is not in it and is set
    // separately.
    static_cast<ModulePlan&>(v) = std::move(module);
    v.group = group;
    return v;
}

Bytes BuildHeaderBytes(const HeaderPlan& plan) {
    Bytes out;
    out.push_back(plan.headerVersion);
    PutLe(out, plan.vendor, 2);
    PutLe(out, plan.product, 2);
    PutLe(out, plan.model, 2);
    out.insert(out.end(), 8, 0);  // reserved
    // A forced count changes this byte alone; the descriptors of all planned modules still follow.
    out.push_back(plan.descriptorCount.value_or(static_cast<uint8_t>(plan.modules.size())));
    for (const ModulePlan& m : plan.modules) {
        out.push_back(m.id);
        PutLe(out, m.version, 4);
        PutDescriptorBody(out, m);
    }
    // The length is signed so that a test can store a negative one: -1 is written as FF FF FF FF.
    PutLe(out,
          static_cast<uint32_t>(plan.noteLength.value_or(static_cast<int32_t>(plan.note.size()))),
          4);
    out.insert(out.end(), plan.note.begin(), plan.note.end());
    if (plan.headerVersion >= 2) {
        PutLe(out, plan.appVersion, 4);
        out.push_back(plan.variantCount.value_or(static_cast<uint8_t>(plan.variants.size())));
        for (const VariantPlan& v : plan.variants) {
            out.push_back(v.id);
            out.push_back(v.group);
            PutLe(out, v.version, 4);
            PutDescriptorBody(out, v);
        }
    }
    return out;
}

// Goes by the data alone: forced sizes do not change it, and variant data is appended whatever the
// header version.
Bytes DefaultDataArea(const HeaderPlan& plan) {
    Bytes out;
    for (const ModulePlan& m : plan.modules)
        out.insert(out.end(), m.data.begin(), m.data.end());
    for (const VariantPlan& v : plan.variants)
        out.insert(out.end(), v.data.begin(), v.data.end());
    return out;
}

// Plain modular exponentiation without padding. Since the private exponent is used, raising the
// result to the public exponent modulo N gives m back.
Bytes EncryptBlockNumber(const Bytes& m) {
    const TestKey& key = TheTestKey();
    Bn bm(BN_bin2bn(m.data(), static_cast<int>(m.size()), nullptr));
    Bn bc(BN_new());
    BnCtx ctx(BN_CTX_new());
    if (!bm || !bc || !ctx)
        Fail("no memory");
    // Only a number below N can be recovered; a larger one would come back reduced modulo N.
    if (BN_cmp(bm.get(), key.n.get()) >= 0)
        Fail("block plaintext not below the modulus");
    if (BN_mod_exp(bc.get(), bm.get(), key.d.get(), key.n.get(), ctx.get()) != 1)
        Fail("BN_mod_exp");
    Bytes c(kBlockNumberBytes);
    // The padded form keeps leading zeros, so a small result still fills 128 bytes. Without it the
    // reversal below would work on a shorter number and leave the bytes misplaced.
    if (BN_bn2binpad(bc.get(), c.data(), static_cast<int>(c.size())) < 0)
        Fail("BN_bn2binpad");
    std::reverse(c.begin(), c.end());
    return c;
}

Bytes WrapBlocks(const std::vector<WrapBlock>& blocks) {
    Bytes out;
    for (const WrapBlock& b : blocks)
        AppendBlock(out, b.raw ? b.c : EncryptBlockNumber(b.m), b.lengthByte);
    return out;
}

Bytes WrapHeader(const Bytes& header, size_t bytesPerBlock) {
    if (bytesPerBlock == 0 || bytesPerBlock > kMaxBytesPerBlock)
        Fail("bytes per block 1 to 124");
    Bytes out;
    // With 124 bytes per block, a 300-byte header gives blocks of 124, 124 and 52 bytes. Each is
    // stored as 129 bytes, its length byte included, so the wrapped header has 387.
    for (size_t at = 0; at < header.size(); at += bytesPerBlock) {
        const size_t n = std::min(bytesPerBlock, header.size() - at);
        Bytes m(std::begin(kDroppedPrefix), std::end(kDroppedPrefix));
        m.insert(m.end(), header.begin() + static_cast<std::ptrdiff_t>(at),
                 header.begin() + static_cast<std::ptrdiff_t>(at + n));
        AppendBlock(out, EncryptBlockNumber(m), std::nullopt);
    }
    return out;
}

std::string TestPublicKeyPem() {
    const TestKey& key = TheTestKey();
    EncoderCtx enc(OSSL_ENCODER_CTX_new_for_pkey(key.pkey.get(), EVP_PKEY_PUBLIC_KEY, "PEM",
                                                 "type-specific", nullptr));
    if (!enc)
        Fail("no PEM encoder");
    // A null pointer makes the encoder allocate the buffer. The text has no terminator, so the
    // string is built from the length, and the buffer is then freed here.
    unsigned char* data = nullptr;
    size_t length = 0;
    if (OSSL_ENCODER_to_data(enc.get(), &data, &length) != 1)
        Fail("cannot encode the public key");
    std::string pem(reinterpret_cast<const char*>(data), length);
    OPENSSL_free(data);
    return pem;
}

Bytes TestModulus() {
    const TestKey& key = TheTestKey();
    Bytes n(static_cast<size_t>(BN_num_bytes(key.n.get())));
    BN_bn2bin(key.n.get(), n.data());
    return n;
}

Bytes BuildPackage(const HeaderPlan& plan, const PackageOverrides& overrides) {
    // An overriding wrapped header skips the wrapping altogether, so such a package needs no key.
    const Bytes wrapped =
        overrides.wrappedHeader ? *overrides.wrappedHeader : WrapHeader(BuildHeaderBytes(plan));
    Bytes out = overrides.magic ? *overrides.magic
                                : Bytes(std::begin(kPackageMagic), std::end(kPackageMagic));
    // Counts the wrapped bytes, not the plain header: for the 387 bytes of a 300-byte header it
    // stores 83 01 00 00.
    PutLe(out,
          static_cast<uint32_t>(
              overrides.headerLength.value_or(static_cast<int32_t>(wrapped.size()))),
          4);
    out.insert(out.end(), wrapped.begin(), wrapped.end());
    const Bytes data = overrides.dataArea ? *overrides.dataArea : DefaultDataArea(plan);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

void FillFileModulesDirect(const HeaderPlan& plan) {
    ModuleRecord& record = FileModules();
    // Clearing first keeps entries of an earlier fill from remaining behind the ones written here.
    // Modules beyond kModuleCount are left out.
    ClearModuleRecord(record);
    record.headerVersion = plan.headerVersion;
    record.vendor = plan.vendor;
    record.product = plan.product;
    record.model = plan.model;
    const size_t count = std::min<size_t>(plan.modules.size(), kModuleCount);
    for (size_t i = 0; i < count; ++i) {
        const ModulePlan& m = plan.modules[i];
        ModuleEntry& e = record.entries[i];
        e.id = m.id;
        e.group = 0;
        e.version = m.version;
        e.date = m.date;
        e.size = m.size.value_or(static_cast<uint32_t>(m.data.size()));
        SetModuleScript(e, reinterpret_cast<const uint8_t*>(m.script.data()),
                        static_cast<uint32_t>(m.script.size()));
        e.crc = m.crc.value_or(CalcCRC32(m.data.data(), static_cast<int32_t>(m.data.size())));
        e.offset = 0;
    }
}

Bytes PatternBytes(size_t length, uint32_t seed) {
    // The standard fixes this generator's sequence, so a seed gives the same words on every run.
    std::mt19937 gen(seed);
    Bytes out(length);
    size_t i = 0;
    for (; i + 4 <= length; i += 4) {
        const uint32_t word = gen();
        std::memcpy(out.data() + i, &word, 4);
    }
    // Each of the last one to three bytes takes the low byte of a fresh word: for length 10, two
    // words fill 8 bytes and two more draws give the rest.
    for (; i < length; ++i)
        out[i] = static_cast<uint8_t>(gen());
    return out;
}

bool WriteFile(const std::string& path, const Bytes& bytes) {
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
    if (!file)
        return false;
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size())
        return false;
    // Buffered data may fail to reach the disk only at close, so its result counts too. release()
    // keeps the deleter from closing the file a second time.
    return std::fclose(file.release()) == 0;
}

// The process id separates running processes, the counter separates calls within one, and the
// random salt covers a process id that is used again.
std::string UniqueScratchPath(std::string_view suffix) {
    static std::atomic<unsigned> counter{0};
    static const unsigned salt = std::random_device{}();
    return TestScratchDir() + "/vtc-test-" + std::to_string(getpid()) + "-" + std::to_string(salt) +
           "-" + std::to_string(counter++) + std::string(suffix);
}

ScratchFile::ScratchFile(const Bytes& bytes, std::string_view suffix)
    : path_(UniqueScratchPath(suffix)), ok_(WriteFile(path_, bytes)) {}

ScratchFile::~ScratchFile() {
    // Runs even when writing failed, so a partly written file is removed as well.
    std::remove(path_.c_str());
}
