// The pages some URL commands show in place of the answer to a request: a
// diagnosis of that very request (its HTML tree, variables, parent proxy,
// profiles, raw body, headers, cache entry and allowances).
//
// They are served under the requested host and need neither the interface
// right nor a login: whoever may use the command may see its page. Each
// builds the whole page, sends it with interface_send_response (status 200,
// text/html, not cached, with its length) and frees it; the caller then
// ends the request. Every text taken from the request, a server or the
// cache is HTML-escaped. The FTP listing page (show_dirlist) and the
// keyword score page (score_show) are built beside their handlers.
#pragma once

class Filebuf;
struct CONNECTION_T;
struct htmlstream_node;

// "htmltree": the tag tree of the connection's HTML parser, one row per
// node, children indented under their parent.
void show_htmltree(CONNECTION_T* conn);
// "variables": the request variables in name order.
void show_variables(CONNECTION_T* conn);
// "proxytest": what the HTTP parent forwards when the request is aimed back
// at the proxy. Changes the request on the way (proxy_test); frees the
// header the parent forwarded.
void show_proxytest(CONNECTION_T* conn);
// "profiles" and "mimeprofiles": the connection's profile names in order.
void show_profiles(CONNECTION_T* conn);
// "raw": the body's bytes up to its first zero byte, as text. The body is
// left as it was.
void show_filebuf(CONNECTION_T* conn, const Filebuf* body);
// "headers": the raw request and response header blocks.
void show_headers(CONNECTION_T* conn);
// "cache": the stored object of the request URL, even one kept against the
// server's wish. Takes the cache mutex only to read the object's fields.
void cache_show(CONNECTION_T* conn);
// "limits": the download and upload allowances left to the request.
void limits_show(CONNECTION_T* conn);

// The rows of the HTML tree from root, for the page and the tests. The walk
// keeps its own stack, so a document nested arbitrarily deep cannot exhaust
// the worker's.
void htmltree_rows(Filebuf* out, const htmlstream_node* root);
