// An earlier form of the project store, configured through the older
// parameter tree: it lays out the project's directories and keeps nothing
// else. Its image operations do nothing.
#ifndef VIMO_CORE_REPOSITORY_H
#define VIMO_CORE_REPOSITORY_H

#include <cstdint>
#include <map>
#include <string>

#include "src/images/image.h"

namespace vimo4 {

class Config;

// What the store knows of one image.
class ImageInfo {
 public:
  int32_t getVimoid() const { return vimoid; }
  void setVimoid(int32_t id) { vimoid = id; }
  const std::string& getFname() const { return fname; }
  void setFname(const std::string& name) { fname = name; }
  int32_t getState() const { return state; }
  void setState(int32_t s) { state = s; }

 private:
  int32_t vimoid = 0;
  std::string fname;
  int32_t state = 0;
};

class Repository {
 public:
  // Sets "repository/project_path" to "titi" unless the tree already holds
  // it, prints the path and a newline on standard output, and creates the
  // directories img, dsc, vws, clusters, binsigns and ivf below it. The tree
  // is borrowed. A relative path is taken from the working directory.
  explicit Repository(Config* config);
  ~Repository();
  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;

  bool addImage(image_t* image, int32_t& vimoid);  // does nothing; true
  bool delImage(int32_t vimoid);                   // does nothing; true
  bool delAllImages();                             // does nothing; true
  int32_t getNbImages();                           // 0

  // Creates every missing directory along dir, mode 0700 whatever the umask;
  // a relative dir stays relative to the working directory. True when dir
  // is a directory afterwards.
  bool my_mkdir(const std::string& dir);

  const std::string& getProjectPath() const { return projectPath; }
  const std::string& getImgPath() const { return imgPath; }
  const std::string& getDscPath() const { return dscPath; }
  const std::string& getVwsPath() const { return vwsPath; }
  const std::string& getClustersPath() const { return clustersPath; }
  const std::string& getBinsignsPath() const { return binsignsPath; }
  const std::string& getIvfPath() const { return ivfPath; }

 private:
  Config* config;
  std::string projectPath;
  std::string imgPath;
  std::string dscPath;
  std::string vwsPath;
  std::string clustersPath;
  std::string binsignsPath;
  std::string ivfPath;
  std::map<int32_t, ImageInfo> imageInfo;
};

}  // namespace vimo4

#endif
