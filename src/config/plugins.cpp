#include "config/plugins.h"

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "config/definition.h"
#include "config/processors.h"
#include "config/section.h"
#include "runtime/log.h"

namespace {

constexpr char MODULE_EXTENSION[] = ".so";
constexpr char MODULE_PREFIX[] = "lib";

using LoadFn = bool (*)();

struct DirClose {
  void operator()(DIR* dir) const { closedir(dir); }
};

// The registries a load function fills, as they stood before it ran. A
// plug-in whose load fails is closed again, so whatever it registered
// (a section, a processor, a hook) is taken out: it would point into code
// that is no longer mapped. A section it made replacing a built-in one of
// the same name gives the built-in its place back.
class RegistrySnapshot {
 public:
  RegistrySnapshot()
      : sections_(Section::map), processors_(processors.list), hooks_(hooks.list) {}

  void restore() const {
    Section::map = sections_;
    processors.list = processors_;
    hooks.list = hooks_;
  }

 private:
  std::map<std::string, Section*> sections_;
  std::vector<Processor> processors_;
  std::vector<Hook> hooks_;
};

// The plug-in's definition document stands in for the main one for as
// long as this lives.
class DefinitionSwap {
 public:
  explicit DefinitionSwap(TiXmlDocument* doc) : saved_(sectionxml) { sectionxml = doc; }
  ~DefinitionSwap() { sectionxml = saved_; }
  DefinitionSwap(const DefinitionSwap&) = delete;
  DefinitionSwap& operator=(const DefinitionSwap&) = delete;

 private:
  TiXmlDocument* saved_;
};

const char* loader_error() {
  const char* error = dlerror();
  return error != nullptr ? error : "";
}

// Runs the load function; an exception that leaves it is a failed load,
// not the end of the proxy.
bool load_call(LoadFn load) {
  try {
    return load();
  } catch (...) {
    return false;
  }
}

bool trusted(const std::string& path, const struct stat& st) {
  const char* problem = module_trust_problem(st, geteuid());
  if (problem == nullptr)
    return true;
  putlog(LOG_MODULE, "error: refusing %s: %s", path.c_str(), problem);
  return false;
}

}  // namespace

std::string module_name_get(const std::string& file_name) {
  const size_t dot = file_name.rfind('.');
  if (dot == std::string::npos || file_name.compare(dot, std::string::npos, MODULE_EXTENSION) != 0)
    return "";
  std::string name = file_name.substr(0, dot);
  if (name.compare(0, strlen(MODULE_PREFIX), MODULE_PREFIX) == 0)
    name.erase(0, strlen(MODULE_PREFIX));
  return name;
}

const char* module_trust_problem(const struct stat& st, uid_t own_uid) {
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return "writable by group or others";
  if (st.st_uid != 0 && st.st_uid != own_uid)
    return "owned by a user other than root or the proxy's own";
  return nullptr;
}

bool module_load(const std::string& name, const std::string& path, const std::string& xmlpath) {
  // Bound at once: a symbol the library needs and the daemon lacks fails
  // here, not in a worker at the first request that reaches it.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) {
    putlog(LOG_MODULE, "error: %s failed to load %s", loader_error(), path.c_str());
    return false;
  }
  dlerror();
  const std::string symbol = name + "_load";
  void* found = dlsym(handle, symbol.c_str());
  const char* error = dlerror();
  if (error != nullptr || found == nullptr) {
    putlog(LOG_MODULE, "error: %s loading %s ", error != nullptr ? error : "", path.c_str());
    dlclose(handle);
    return false;
  }

  std::string parse_error;
  std::unique_ptr<TiXmlDocument> definition = definition_read(xmlpath, parse_error);
  if (definition == nullptr) {
    putlog(LOG_ERROR, "module: Error: %s when parsing %s", parse_error.c_str(), xmlpath.c_str());
    dlclose(handle);
    return false;
  }

  const RegistrySnapshot before;
  bool loaded;
  {
    DefinitionSwap swap(definition.get());
    loaded = load_call(reinterpret_cast<LoadFn>(found));
  }
  if (loaded) {
    putlog(LOG_MODULE, "loaded %s", path.c_str());
    return true;
  }
  putlog(LOG_MODULE, "error: failed to load %s", path.c_str());
  before.restore();
  dlclose(handle);
  return false;
}

void modules_load(const std::string& moduledir) {
  std::unique_ptr<DIR, DirClose> dir(opendir(moduledir.c_str()));
  if (!dir) {
    putlog(LOG_MODULE, "error: cannot read module directory %s", moduledir.c_str());
    return;
  }
  struct stat st;
  if (fstat(dirfd(dir.get()), &st) != 0 || !trusted(moduledir, st))
    return;

  while (const struct dirent* entry = readdir(dir.get())) {
    const std::string file = entry->d_name;
    if (file == "." || file == "..")
      continue;
    const std::string name = module_name_get(file);
    if (name.empty())
      continue;
    const std::string path = moduledir + file;
    // Symbolic links are followed: what counts is the file that loads.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !trusted(path, st))
      continue;
    module_load(name, path, moduledir + name + ".xml");
  }
}
