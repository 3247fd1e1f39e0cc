// The FTP protocol handler: serves an "ftp" URL as an HTTP answer. It logs
// in on the control connection (or takes a pooled one that is logged in
// already), changes to the path, and either shows the directory as a
// listing page with a small form for file operations, or retrieves the
// file over a passive or active data connection, streamed or buffered for
// the content processors, with caching and revalidation of anonymous
// downloads.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class Filebuf;
class Socket;
struct CONNECTION_T;

// One request on a connection whose control connection (conn->server) is
// set up. 1 when the request was answered; -1 when it failed (the client
// may have had an error page, and the control connection is not kept).
int protocol_ftp(CONNECTION_T* conn);

// Reads whole replies (a multi-line reply counts as one) from the control
// connection until one whose code is code1 or code2, or a final reply
// other than a greeting, and returns its code; -1 when none could be read.
// A preliminary (1xx) or greeting (220) reply that was not asked for is
// skipped: a new connection's greeting and the marks of a transfer come
// unasked. `text`, when given, gets the reply's lines.
int ftp_code_wait(CONNECTION_T* conn, int code1, int code2, std::string* text = nullptr);
// Opens a data connection (passive or active, as the ftp section says),
// sends the command formatted from `format` on the control connection and
// checks its preliminary reply. The new socket, or null (nothing is to be
// read from the server then).
Socket* ftp_transfer_setup(CONNECTION_T* conn, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// Relays length bytes (-1: until the server closes) from the data
// connection to the client, the data connection standing in for the
// server socket meanwhile. The bytes moved, or -1 when the transfer failed
// (CONN_FAILED set).
long long ftp_transfer(CONNECTION_T* conn, int from, Socket* data, long long length);
// Reads from the data connection the same way into a new buffer; a body
// cut short sets CONN_FAILED.
Filebuf* ftp_transfer_filebuf(CONNECTION_T* conn, int from, Socket* data, long long length);
// Registered on the data connection of a retrieval: feeds the cache object,
// counts the bytes and enforces the download allowance. 0 goes on, -1
// stops the transfer.
int protocol_ftp_read_callback(void* connection, int len, const char* data);

// --- Parsers of what the server and the client send, usable alone. ---

// The decimal number at the start of a reply line; 0 without one.
int ftp_reply_code(std::string_view line);
// Whether line ends a reply that began with `code`: the code followed by a
// space or the line's end (a "code-" line continues it).
bool ftp_reply_last_line(std::string_view line, int code);
// The address and port of a 227 reply: six comma-separated numbers from
// 0 to 255 after its first '('. False for any other form.
bool ftp_pasv_parse(std::string_view reply, std::string* address, int* port);
// The value of a 213 reply to SIZE (digits) or MDTM (YYYYMMDDHHMMSS, UTC,
// fractions ignored). False for any other form.
bool ftp_size_parse(std::string_view reply, uint64_t* size);
bool ftp_mdtm_parse(std::string_view reply, time_t* when);
// Percent-decoding; with plus_is_space a '+' reads as a space (form
// values), otherwise it stays (paths). NUL bytes are kept, so that the
// caller can refuse them.
std::string ftp_percent_decode(std::string_view text, bool plus_is_space);
// Whether text holds CR, LF or NUL: such a text must never reach the
// control connection, where it would end the command and start another.
bool ftp_text_unsafe(std::string_view text);
// The form arguments of a listing page's query, in order, names and
// values decoded. Within a pair the last '=' splits name from value; a '&'
// ends a pair only once the pair has an '='.
std::vector<std::pair<std::string, std::string>> ftp_form_parse(std::string_view query);
// Whether a Referer names a listing page (a path ending in '/') of the
// given FTP server.
bool ftp_listing_referer(const char* referer, const char* host, int port);
