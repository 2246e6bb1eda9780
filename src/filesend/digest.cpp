#include "filesend/digest.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace filesend {

namespace {

struct Md {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Md() {
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 不可用");
  }
  ~Md() { EVP_MD_CTX_free(ctx); }
  void update(const void* p, std::size_t n) {
    if (n && EVP_DigestUpdate(ctx, p, n) != 1) throw std::runtime_error("SHA-256 计算失败");
  }
  std::string hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx, out, &len) != 1) throw std::runtime_error("SHA-256 计算失败");
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < len; ++i) {
      s += digits[out[i] >> 4];
      s += digits[out[i] & 15];
    }
    return s;
  }
};

}  // namespace

std::string sha256_hex(std::string_view data) {
  Md md;
  md.update(data.data(), data.size());
  return md.hex();
}

std::string _compute_sha256(const std::filesystem::path& file_path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(file_path.c_str(), "rbe"), &std::fclose);
  if (!f) throw std::runtime_error(file_path.string() + ": " + std::strerror(errno));
  Md md;
  std::vector<char> buf(1048576);
  for (;;) {
    std::size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
    if (n == 0) {
      if (std::ferror(f.get())) throw std::runtime_error(file_path.string() + ": 读取失败");
      break;
    }
    md.update(buf.data(), n);
  }
  return md.hex();
}

PieceDigests::PieceDigests(std::string_view bytes, std::int64_t piece_size)
    : bytes_(bytes),
      piece_(piece_size > 0 ? piece_size : 1),
      count_((bytes.size() + static_cast<std::size_t>(piece_) - 1) / static_cast<std::size_t>(piece_)),
      slots_(std::make_unique<Slot[]>(count_)) {}

const std::string& PieceDigests::at(std::size_t index) {
  Slot& slot = slots_[index];
  std::call_once(slot.once, [&] {
    const auto piece = static_cast<std::size_t>(piece_);
    slot.hex = sha256_hex(bytes_.substr(index * piece, piece));
  });
  return slot.hex;
}

}  // namespace filesend
