// The plug-in loader: scanner plug-ins are shared libraries in the module
// directory, each adding one section with its processors. At start-up,
// after the built-in sections exist and before the configuration document
// is loaded, every library "NAME.so" (or "libNAME.so") of the directory is
// opened and its function NAME_load called while the plug-in's own
// definition document "NAME.xml" (beside the library) stands in for the
// main one, so that the section it constructs reads its declaration there.
//
// A library is code run with the daemon's rights: a directory or library
// that another user could change is refused, and so is one owned by anyone
// but root or the daemon's own user. Libraries are bound at once
// (RTLD_NOW), so that a missing symbol fails the load instead of the first
// request that reaches it. A plug-in whose load fails leaves nothing
// registered: its library is closed, and a section or callback it left in
// the registries would point into unmapped code.
//
// Main thread only, before any worker or service thread exists.
#pragma once

#include <sys/stat.h>

#include <string>

// Loads every plug-in of the directory (which ends in "/"); an unreadable
// or refused directory is logged and the proxy runs without plug-ins.
void modules_load(const std::string& moduledir);

// Loads one plug-in: the library at `path`, its function `name` + "_load",
// its definition document at `xmlpath`. True when the load function
// returned true; otherwise logged, and nothing of it stays registered.
bool module_load(const std::string& name, const std::string& path, const std::string& xmlpath);

// The module name of a directory entry: the file name without a leading
// "lib" and without its extension, which must be exactly ".so" ("x.so.1"
// is no plug-in). Empty for any other entry.
std::string module_name_get(const std::string& file_name);

// Why a file or directory may not be loaded from, or null when it may:
// writable by group or others, or owned by a user other than root and
// `own_uid`.
const char* module_trust_problem(const struct stat& st, uid_t own_uid);
