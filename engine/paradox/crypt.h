// Paradox table encryption: the key a password stands for, and the block ciphers of the .db
// data blocks and the .mb blob blocks. The header keeps the key itself, so a password is
// checked by deriving its key and comparing; the password is never kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessaly::paradox {

// The 32-bit key stored in the header of a table encrypted with `password` (0 for "").
uint32_t password_key(std::string_view password);

// Data blocks: `block_number` is the 1-based number of the block in the .db.
void decrypt_data_block(char* block, size_t size, uint32_t key, uint32_t block_number);
void encrypt_data_block(char* block, size_t size, uint32_t key, uint32_t block_number);
// Blob file blocks (4 KiB each).
void decrypt_blob_block(char* block, size_t size, uint32_t key);
void encrypt_blob_block(char* block, size_t size, uint32_t key);

}  // namespace tessaly::paradox
