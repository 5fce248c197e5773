/*
 * Turns bytes into Base64 text and back, handing long runs to base64Vectors and doing the rest
 * with lookup tables built at compile time. The decoder keeps its state between pieces: whole
 * groups go through the fast loop in feed, while line breaks, padding, errors and groups split
 * across pieces go through step, one character at a time. Call finish after the last piece, since
 * only then does an incomplete group show.
 */
#include "base/base64.h"

#include <array>
#include <cstring>

#include "base/base64_vectors.h"

namespace ferrypost {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> makeValues() {
  std::array<int8_t, 256> v{};
  // Zero is the value of "A", so characters outside the alphabet need a negative mark.
  for (auto& x : v) x = -1;
  for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return v;
}
constexpr auto kValues = makeValues();

// A character's six bits already in place for one position of a group, so a
// group of four is four lookups and three ORs. Characters outside the alphabet
// set a bit above the 24 that a group fills.
constexpr uint32_t kNotInAlphabet = 1u << 24;
constexpr std::array<uint32_t, 256> makePlaced(int shift) {
  std::array<uint32_t, 256> v{};
  for (size_t c = 0; c < 256; ++c) {
    v[c] = kValues[c] < 0 ? kNotInAlphabet : static_cast<uint32_t>(kValues[c]) << shift;
  }
  return v;
}
constexpr auto kFirst = makePlaced(18);
constexpr auto kSecond = makePlaced(12);
constexpr auto kThird = makePlaced(6);
constexpr auto kFourth = makePlaced(0);

// The two characters of every 12-bit value: a group of three bytes is two lookups.
constexpr std::array<std::array<char, 2>, 4096> makePairs() {
  std::array<std::array<char, 2>, 4096> v{};
  // Index 1638 is 25 * 64 + 38, which gives "Zm".
  for (size_t i = 0; i < v.size(); ++i) v[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  return v;
}
constexpr auto kPairs = makePairs();

bool isLineBreak(char c) { return c == '\r' || c == '\n'; }

unsigned char byteAt(const char* p) { return static_cast<unsigned char>(*p); }

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  appendBase64(out, bytes);
  return out;
}

void appendBase64(std::string& out, std::string_view bytes) {
  size_t start = out.size();
  out.resize(start + base64Size(bytes.size()));
  writeBase64(bytes, out.data() + start);
}

char* writeBase64(std::string_view bytes, char* to) {
  // The count taken is a multiple of three, so the loop below resumes on a group boundary.
  const size_t vectored = base64Vectors::encode(bytes.data(), bytes.size(), to);
  to += vectored / 3 * 4;
  const char* p = bytes.data() + vectored;
  const char* end = bytes.data() + bytes.size();
  for (; end - p >= 3; p += 3, to += 4) {
    uint32_t n = (uint32_t{byteAt(p)} << 16) | (uint32_t{byteAt(p + 1)} << 8) | byteAt(p + 2);
    std::memcpy(to, kPairs[n >> 12].data(), 2);
    std::memcpy(to + 2, kPairs[n & 0xFFF].data(), 2);
  }
  if (p == end) return to;
  const bool two = end - p == 2;
  // One or two bytes are left, and the missing ones count as zero bits. The single byte 0x66 gives
  // the values 25 and 32, hence "Zg==".
  uint32_t n = (uint32_t{byteAt(p)} << 16) | (two ? uint32_t{byteAt(p + 1)} << 8 : 0);
  to[0] = kAlphabet[n >> 18];
  to[1] = kAlphabet[(n >> 12) & 63];
  to[2] = two ? kAlphabet[(n >> 6) & 63] : '=';
  to[3] = '=';
  return to + 4;
}

char* writeBase64Lines(std::string_view bytes, char* to) {
  const size_t lines = bytes.size() / 57;
  // All lines are done or none, so the loop below never starts halfway.
  if (base64Vectors::encodeLines(bytes.data(), lines, to) == lines) return to + 78 * lines;
  for (size_t i = 0; i < lines; ++i) {
    *to++ = '\r';
    *to++ = '\n';
    to = writeBase64(bytes.substr(57 * i, 57), to);
  }
  return to;
}

void Base64Decoder::feed(std::string_view piece, std::string& out) {
  // Room for every group the piece can complete, written in place.
  const size_t written = out.size();
  // Up to three characters can be carried over from the previous piece, so even one character may
  // complete three bytes.
  out.resize(written + maxDecodedSize(piece.size()));
  char* end = feed(piece, out.data() + written);
  out.resize(static_cast<size_t>(end - out.data()));
}

char* Base64Decoder::feed(std::string_view piece, char* to) {
  // Offsets count from the start of the whole text, so step needs the value from before this piece
  // was added.
  const uint64_t start = offset_;
  offset_ += piece.size();
  if (failure_) return to;
  const char* p = piece.data();
  const char* end = p + piece.size();
  while (p < end) {
    // With a group half read, step must take characters until it is complete; the fast loop would
    // misalign them.
    if (state_ == State::Groups && count_ == 0) {
      // Whole groups of four alphabet characters: nearly all of any text.
      const size_t vectored = base64Vectors::decode(p, static_cast<size_t>(end - p), to);
      p += vectored;
      to += vectored / 4 * 3;
      for (; end - p >= 4; p += 4, to += 3) {
        uint32_t n = kFirst[byteAt(p)] | kSecond[byteAt(p + 1)] | kThird[byteAt(p + 2)] |
                     kFourth[byteAt(p + 3)];
        // Nothing of this group is written yet; step rereads it and finds the exact character that
        // stops it.
        if (n & kNotInAlphabet) break;
        to[0] = static_cast<char>(n >> 16);
        to[1] = static_cast<char>(n >> 8);
        to[2] = static_cast<char>(n);
      }
      if (p == end) break;
    }
    if (!step(*p, start + static_cast<uint64_t>(p - piece.data()), to)) break;
    ++p;
  }
  return to;
}

// One character by the rules: line breaks, padding, groups cut by either, errors.
bool Base64Decoder::step(char c, uint64_t at, char*& to) {
  // Tested before the state, so a break is accepted inside a group, between two pads and after the
  // padding.
  if (isLineBreak(c)) return true;
  switch (state_) {
    case State::Padded: fail(at); return false;
    case State::SecondPad:
      if (c != '=') {
        // The error is placed at the lone pad, not at the character that followed it.
        fail(firstPad_);
        return false;
      }
      *to++ = static_cast<char>(group_ >> 10);
      state_ = State::Padded;
      return true;
    case State::Groups: break;
  }
  int8_t value = kValues[static_cast<unsigned char>(c)];
  if (value >= 0) {
    group_ = (group_ << 6) | static_cast<uint32_t>(value);
    if (++count_ == 4) {
      *to++ = static_cast<char>(group_ >> 16);
      *to++ = static_cast<char>(group_ >> 8);
      *to++ = static_cast<char>(group_);
      group_ = 0;
      count_ = 0;
    }
  } else if (c == '=' && count_ == 2) {
    firstPad_ = at;
    // Two characters hold 12 bits, 18 after this shift, so the byte is the top eight: "Zg" gives
    // 1632, then 104448, and shifted right by 10 that is 102, or "f".
    group_ <<= 6;
    state_ = State::SecondPad;
  } else if (c == '=' && count_ == 3) {
    group_ <<= 6;
    *to++ = static_cast<char>(group_ >> 16);
    *to++ = static_cast<char>(group_ >> 8);
    state_ = State::Padded;
  } else {
    fail(at);
    return false;
  }
  return true;
}

std::optional<uint64_t> Base64Decoder::finish() {
  if (!failure_) {
    if (state_ == State::SecondPad) {
      fail(offset_);
    } else if (state_ == State::Groups && count_ > 0) {
      // Steps back over the characters of the unfinished group: "Zm9vZg" ends at offset 6 with two
      // pending, so it fails at 4.
      fail(offset_ - static_cast<uint64_t>(count_));
    }
  }
  return failure_;
}

std::optional<std::string> base64Decode(std::string_view text, uint64_t* failureOffset) {
  Base64Decoder decoder;
  std::string out;
  decoder.feed(text, out);
  // Bytes decoded before the failure are dropped, and failureOffset is written only on this path.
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
