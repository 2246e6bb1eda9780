// SHA-256 (FIPS 180-4) in lower-case hexadecimal, over bytes in memory or a file's content.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace filesend {

std::string sha256_hex(std::string_view data);
// Reads the file in pieces of 1 MiB; throws std::runtime_error when it cannot be read.
std::string _compute_sha256(const std::filesystem::path& file_path);

}  // namespace filesend
