/*
 * Derives the project's directories from one path parameter and creates them at construction; the
 * image operations give fixed answers.
 */
#include "core/repository.h"

#include "core/repository2.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <vector>

#include "core/config.h"
#include "tools/string.h"

namespace vimo4 {

Repository::Repository(Config* config) : config(config) {
  // Set before the read below so that a path is there to find: a tree without one gives "titi" and
  // thus "titi/img".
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
  // The project directory needs no step of its own, since makeDirPath creates missing parents.
  for (const std::string* dir : {&imgPath, &dscPath, &vwsPath, &clustersPath, &binsignsPath, &ivfPath})
    my_mkdir(*dir);
}

Repository::~Repository() = default;

bool Repository::addImage(image_t*, int32_t&) { return true; }

bool Repository::delImage(int32_t) { return true; }

bool Repository::delAllImages() { return true; }

int32_t Repository::getNbImages() { return 0; }

bool Repository::my_mkdir(const std::string& dir) { return makeDirPath(dir); }

}  // namespace vimo4
