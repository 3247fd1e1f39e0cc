// Standard base64 (RFC 4648 alphabet, '=' padding) for the credentials of
// Basic and NTLM authentication.
#pragma once

#include <cstddef>

// Writes the base64 text of length bytes of in, '=' padded and terminated;
// out must hold 4 * ceil(length / 3) + 1 bytes.
void to64frombits(unsigned char* out, const unsigned char* in, int length);

// Decodes in into out, which holds outsize bytes; no terminator is written.
// A leading "+ " (a continuation prompt) is skipped, and text that then
// begins with a carriage return decodes to nothing (0). Decoding goes by
// groups of four characters and ends after a group that is followed by the
// end of the text or a carriage return, or that ends in '='. Returns the
// number of bytes written, or -1 for a character outside the alphabet
// (including a group cut short and an empty text) or when the result would
// not fit in outsize bytes. 3 * ceil(strlen(in) / 4) bytes always suffice.
int from64tobits(char* out, const char* in, size_t outsize);
