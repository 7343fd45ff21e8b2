/*
 * Computes SHA-1 digests. Update gathers input into 64-byte blocks and passes each full one to
 * Block, which folds it into the five state words. Final pads through Update and writes the state
 * out, so it belongs after the last Update.
 */
#include "sha1.h"

#include "protocol/text.h"

namespace tracklore {
namespace {

// `n` must lie within 1 to 31, as a shift by 32 is undefined.
constexpr std::uint32_t Rotl(std::uint32_t x, int n) { return x << n | x >> (32 - n); }

} // namespace

void Sha1::Block(const std::uint8_t* block) {
    std::uint32_t w[80];
    for (int t = 0; t < 16; ++t)
        w[t] = std::uint32_t{block[4 * t]} << 24 | std::uint32_t{block[4 * t + 1]} << 16 |
               std::uint32_t{block[4 * t + 2]} << 8 | std::uint32_t{block[4 * t + 3]};
    // Each word is mixed from earlier ones, so the loop must run upwards.
    for (int t = 16; t < 80; ++t) w[t] = Rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

    std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4];
    for (int t = 0; t < 80; ++t) {
        std::uint32_t f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999u;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        const std::uint32_t next = Rotl(a, 5) + f + e + k + w[t];
        e = d;
        d = c;
        c = Rotl(b, 30);
        b = a;
        a = next;
    }
    // Added to the old state, not stored over it, so the digest depends on all earlier blocks.
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
}

Sha1& Sha1::Update(std::string_view bytes) {
    totalBytes_ += bytes.size();
    for (const char c : bytes) {
        pending_[pendingBytes_++] = static_cast<std::uint8_t>(c);
        if (pendingBytes_ == pending_.size()) {
            Block(pending_.data());
            pendingBytes_ = 0;
        }
    }
    return *this;
}

Sha1::Digest Sha1::Final() {
    // Taken before Update(padding), which adds the padding to totalBytes_.
    const std::uint64_t bits = totalBytes_ * 8;
    // 0x80, zeros up to 56 bytes into a block, then the length in bits, big-endian.
    std::string padding(1, '\x80');
    // The padding ends exactly on a block: 3 pending bytes get 52 zeros (3 + 1 + 52 + 8 = 64),
    // while 60 get 59 and fill two blocks (60 + 1 + 59 + 8 = 128).
    padding.append((pendingBytes_ < 56 ? 55 : 119) - pendingBytes_, '\0');
    for (int i = 7; i >= 0; --i) padding += static_cast<char>(bits >> (8 * i) & 0xFF);
    Update(padding);

    Digest digest{};
    for (std::size_t i = 0; i < 5; ++i)
        for (std::size_t j = 0; j < 4; ++j)
            digest[4 * i + j] = static_cast<std::uint8_t>(state_[i] >> (24 - 8 * j) & 0xFF);
    return digest;
}

std::string Sha1::Hex(const Digest& digest) {
    std::string text;
    for (const std::uint8_t byte : digest) AppendHex(text, byte, 2);
    return text;
}

} // namespace tracklore
