#pragma once
// minisign signature verification (Ed25519 through libsodium).
//
// Public key: the key file's text ("untrusted comment: ..." line, then the
// Base64 key line), the bare Base64 key line, or the Base64 form of the whole
// key file (152 characters). The key line decodes to "Ed", an 8-byte key id
// and the 32-byte Ed25519 key.
//
// Signature: the text of a .minisig file: an untrusted comment line, the
// Base64 signature line ("Ed" legacy: Ed25519 over the file; "ED" prehashed:
// Ed25519 over the BLAKE2b-512 hash of the file; then the key id and the
// 64-byte signature), the "trusted comment: " line and the Base64 global
// signature over the signature bytes followed by the trusted comment.
// verify() accepts a file only when the key ids match and both signatures
// verify. Plain values, no state, never blocks.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vqt::platform::update {

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
    bool prehashed = false;  // "ED"
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);
std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text);

// Success, or the reason the data is refused.
std::expected<void, std::string> minisign_verify(const MinisignPublicKey& key, std::string_view signature_text,
                                                 std::span<const std::uint8_t> data);

}  // namespace vqt::platform::update
