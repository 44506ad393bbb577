#include "main/clipboard_routines.hpp"

#include <array>
#include <system_error>

#include "brimvale/clipboard_files/clipboard_files.hpp"

namespace brimvale::capture_agent {
namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  // The initial words with a zero key.
  std::uint64_t v0 = 0x736f6d6570736575ull;
  std::uint64_t v1 = 0x646f72616e646f6dull;
  std::uint64_t v2 = 0x6c7967656e657261ull;
  std::uint64_t v3 = 0x7465646279746573ull;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();  // one compression round
    v0 ^= m;
  }
  std::uint64_t finish(std::uint64_t last) {
    compress(last);
    v2 ^= 0xff;
    round();  // three finalisation rounds
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

// Feeds bytes to the hash eight at a time, little-endian.
class SipHasher13 {
 public:
  void write(std::span<const std::uint8_t> bytes) {
    for (const auto b : bytes) {
      tail_ |= static_cast<std::uint64_t>(b) << (8 * tail_len_);
      ++total_;
      if (++tail_len_ == 8) {
        state_.compress(tail_);
        tail_ = 0;
        tail_len_ = 0;
      }
    }
  }
  std::uint64_t finish() { return state_.finish(tail_ | (total_ << 56)); }

 private:
  SipState state_;
  std::uint64_t tail_ = 0;
  unsigned tail_len_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace

std::vector<proto::ClipboardFileEntry> collect_clipboard_file_entries(const std::vector<std::string>& paths) {
  return clipboard_files::collect_clipboard_file_entries(paths);
}

std::optional<platform::RgbaImage> read_clipboard_image(platform::Clipboard& clipboard) {
  try {
    return clipboard.read_image();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::uint64_t hash_clipboard_bytes(std::span<const std::uint8_t> bytes) {
  SipHasher13 hasher;
  std::array<std::uint8_t, 8> count{};
  const std::uint64_t n = bytes.size();
  for (std::size_t i = 0; i < count.size(); ++i) count[i] = static_cast<std::uint8_t>(n >> (8 * i));
  hasher.write(count);
  hasher.write(bytes);
  return hasher.finish();
}

std::filesystem::path clipboard_temp_root(const platform::Environment& env) {
  if (const auto profile = env.raw("USERPROFILE")) {
    return std::filesystem::path(*profile) / "AppData" / "Local" / "Temp" / kClipboardTempFolderName;
  }
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return temp / kClipboardTempFolderName;
}

Error clipboard_error_context(ClipboardFailure failure, const std::exception& e) {
  switch (failure) {
    case ClipboardFailure::SetText:
      return Error("set_text: " + describe(e));
    case ClipboardFailure::SetImage:
      return Error("set_image: " + describe(e));
    case ClipboardFailure::DecodePng:
      break;
  }
  return Error("decode clipboard png: " + describe(e));
}

}  // namespace brimvale::capture_agent
