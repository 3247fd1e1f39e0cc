// Blowfish and the login token built from it.
//
// The web interface's login cookie is the encryption of the administrator's
// credentials under themselves; it is only ever compared with a freshly
// computed token, never decrypted, so only the encrypting half of the cipher
// exists here.
#pragma once

// Number of key schedules kept between calls. A schedule costs 521 block
// encryptions to compute, and the login recomputes its token per request.
constexpr int BLOWFISH_SLOTS = 3;

// The token of text under key: twelve characters of the token alphabet per
// 8-byte block of text (the last block padded with zeros); an empty text
// gives an empty token. Allocated; the caller frees it. Safe to call from
// several threads.
char* blowfish_encrypt(const char* key, const char* text);

// Selects the cached schedule of the key's first length bytes, or computes
// it into the first empty slot (all slots filled: into `slot`). The caller
// serialises this with every other use of the selected schedule
// (blowfish_encrypt does).
void blowfish_init(const char* key, int length, int slot);

// Encrypts one 64-bit block in place with the selected schedule.
void blowfish_encipher(unsigned* left, unsigned* right);

// The slot whose schedule was computed for exactly this key, or -1.
int blowfish_cached(const char* key, int length);
