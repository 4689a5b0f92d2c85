#include "core/repository.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <vector>

#include "core/config.h"
#include "tools/string.h"

namespace vimo4 {

Repository::Repository(Config* config) : config(config) {
  config->setParam("repository/project_path", "titi", false);
  projectPath = config->getStringParam("repository/project_path");
  printf("%s\n", projectPath.c_str());
  fflush(stdout);
  imgPath = projectPath + "/img";
  dscPath = projectPath + "/dsc";
  vwsPath = projectPath + "/vws";
  clustersPath = projectPath + "/clusters";
  binsignsPath = projectPath + "/binsigns";
  ivfPath = projectPath + "/ivf";
  for (const std::string* dir : {&imgPath, &dscPath, &vwsPath, &clustersPath, &binsignsPath, &ivfPath})
    my_mkdir(*dir);
}

Repository::~Repository() = default;

bool Repository::addImage(image_t*, int32_t&) { return true; }

bool Repository::delImage(int32_t) { return true; }

bool Repository::delAllImages() { return true; }

int32_t Repository::getNbImages() { return 0; }

bool Repository::my_mkdir(const std::string& dir) {
  if (dir.empty()) return false;
  std::vector<std::string> parts;
  stringSplit(dir, '/', parts);
  // Each step is taken from the root for an absolute dir, from the working
  // directory otherwise.
  std::string path = dir[0] == '/' ? "" : ".";
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    path += "/" + part;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) continue;
    if (mkdir(path.c_str(), 0755) == 0) chmod(path.c_str(), 0755);
  }
  struct stat st;
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace vimo4
