// Standard base64 for the credentials of Basic and NTLM authentication.
#include "runtime/base64.h"

namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr unsigned char kBad = 255;

// The reverse of kAlphabet over 7-bit characters; kBad marks a character
// that is not in it ('=' included: padding is recognised by position).
struct ReverseTable {
  unsigned char value[128];
  constexpr ReverseTable() : value() {
    for (unsigned char& v : value)
      v = kBad;
    for (int i = 0; i < 64; i++)
      value[static_cast<unsigned char>(kAlphabet[i])] =
          static_cast<unsigned char>(i);
  }
};
constexpr ReverseTable kReverse;

unsigned char decode_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 128 ? kReverse.value[u] : kBad;
}

}  // namespace

void to64frombits(unsigned char* out, const unsigned char* in, int length) {
  for (; length >= 3; length -= 3, in += 3) {
    *out++ = kAlphabet[in[0] >> 2];
    *out++ = kAlphabet[((in[0] << 4) & 0x30) | (in[1] >> 4)];
    *out++ = kAlphabet[((in[1] << 2) & 0x3c) | (in[2] >> 6)];
    *out++ = kAlphabet[in[2] & 0x3f];
  }
  if (length > 0) {
    const unsigned char second = length > 1 ? in[1] : 0;
    *out++ = kAlphabet[in[0] >> 2];
    *out++ = kAlphabet[((in[0] << 4) & 0x30) | (second >> 4)];
    *out++ = length > 1 ? kAlphabet[(second << 2) & 0x3c] : '=';
    *out++ = '=';
  }
  *out = '\0';
}

int from64tobits(char* out, const char* in, size_t outsize) {
  if (in[0] == '+' && in[1] == ' ')
    in += 2;
  if (*in == '\r')
    return 0;

  size_t written = 0;
  auto put = [&](unsigned value) {
    if (written >= outsize)
      return false;
    out[written++] = static_cast<char>(value & 0xff);
    return true;
  };
  char fourth;
  do {
    // Each character is checked before the next is read, so a group cut
    // short by the terminator never reads past it.
    const unsigned char d1 = decode_char(in[0]);
    if (d1 == kBad)
      return -1;
    const unsigned char d2 = decode_char(in[1]);
    if (d2 == kBad)
      return -1;
    const char third = in[2];
    const unsigned char d3 = decode_char(third);
    if (third != '=' && d3 == kBad)
      return -1;
    fourth = in[3];
    const unsigned char d4 = decode_char(fourth);
    if (fourth != '=' && d4 == kBad)
      return -1;
    in += 4;

    if (!put(d1 << 2 | d2 >> 4))
      return -1;
    if (third != '=') {
      if (!put(d2 << 4 | d3 >> 2))
        return -1;
      if (fourth != '=' && !put(d3 << 6 | d4))
        return -1;
    }
  } while (*in != '\0' && *in != '\r' && fourth != '=');
  return static_cast<int>(written);
}
