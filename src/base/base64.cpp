#include "base/base64.h"

#include <array>

namespace ferrypost {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> makeValues() {
  std::array<int8_t, 256> v{};
  for (auto& x : v) x = -1;
  for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return v;
}
constexpr auto kValues = makeValues();

bool isLineBreak(char c) { return c == '\r' || c == '\n'; }

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  appendBase64(out, bytes);
  return out;
}

void appendBase64(std::string& out, std::string_view bytes) {
  out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t n = b(i) << 16;
    if (rest == 2) n |= b(i + 1) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
}

void Base64Decoder::feed(std::string_view piece, std::string& out) {
  for (char c : piece) {
    uint64_t at = offset_++;
    if (failure_) continue;
    if (isLineBreak(c)) continue;
    switch (state_) {
      case State::Padded:
        fail(at);
        continue;
      case State::SecondPad:
        if (c == '=') {
          out.push_back(static_cast<char>(group_ >> 10));
          state_ = State::Padded;
        } else {
          fail(firstPad_);
        }
        continue;
      case State::Groups:
        break;
    }
    int8_t value = kValues[static_cast<unsigned char>(c)];
    if (value >= 0) {
      group_ = (group_ << 6) | static_cast<uint32_t>(value);
      if (++count_ == 4) {
        out.push_back(static_cast<char>(group_ >> 16));
        out.push_back(static_cast<char>(group_ >> 8));
        out.push_back(static_cast<char>(group_));
        group_ = 0;
        count_ = 0;
      }
    } else if (c == '=' && count_ == 2) {
      firstPad_ = at;
      group_ <<= 6;
      state_ = State::SecondPad;
    } else if (c == '=' && count_ == 3) {
      group_ <<= 6;
      out.push_back(static_cast<char>(group_ >> 16));
      out.push_back(static_cast<char>(group_ >> 8));
      state_ = State::Padded;
    } else {
      fail(at);
    }
  }
}

std::optional<uint64_t> Base64Decoder::finish() {
  if (!failure_) {
    if (state_ == State::SecondPad) {
      fail(offset_);
    } else if (state_ == State::Groups && count_ > 0) {
      fail(offset_ - static_cast<uint64_t>(count_));
    }
  }
  return failure_;
}

std::optional<std::string> base64Decode(std::string_view text, uint64_t* failureOffset) {
  Base64Decoder decoder;
  std::string out;
  decoder.feed(text, out);
  if (auto failed = decoder.finish()) {
    if (failureOffset) *failureOffset = *failed;
    return std::nullopt;
  }
  return out;
}

std::string base64ErrorText(uint64_t offset) {
  return "illegal base64 data at input byte " + std::to_string(offset);
}

}  // namespace ferrypost
