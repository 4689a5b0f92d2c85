// The instance's local state: the one Ivf wrapper and the one codebook, and
// the working store, a directory tree of image, descriptor and visual-word
// files that the batch index build fills, with the maps between an image's
// dense number and its image address.
//
// Image number n is stored at <root>/<g1>/<g2>/<g3>.<ext> with
// g1 = (n / 1000000) % 1000, g2 = (n / 1000) % 1000, g3 = n % 1000, each
// printed with three digits; the roots are <global_temp_dir_path>/img, /dsc
// and /vws. While a working store is in use its process holds an exclusive
// lock on a lock file inside it, so two processes never share one.
#ifndef VIMO_CORE_REPOSITORY2_H
#define VIMO_CORE_REPOSITORY2_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/dir_lock.h"
#include "src/codebook/codebook.h"

namespace vimo4 {

class Config2;
class Ivf;
class RawData;

// Creates every missing directory along dir with mode 0700 whatever the
// umask (a relative dir stays relative to the working directory); whether dir
// is a directory afterwards.
bool makeDirPath(const std::string& dir);

class Repository2 {
 public:
  // Paths from global_temp_dir_path ("/tmp/vimo_manager" when unanswered), no
  // codebook, an Ivf wrapper with an empty index, whose descriptor directory
  // (beside global_local_ivf_copy) is created at once. Without withIndex the
  // wrapper holds no index and nothing is created on disk: a program builds
  // its index only once the directories it writes to are checked.
  explicit Repository2(Config2* config, bool withIndex = true);
  ~Repository2();
  Repository2(const Repository2&) = delete;
  Repository2& operator=(const Repository2&) = delete;

  // Re-reads global_temp_dir_path, creates the store's directory, takes the
  // working store's lock (held until the Repository2 goes), empties the
  // store (its lock file excepted) and creates img, dsc and vws; drops the
  // codebook and replaces the Ivf wrapper by one with an empty index (with
  // no index when withIndex is false, as for a run that only reads an
  // index into the store). The number maps stay. False, with the reason in
  // error (one line naming the directory), when the store is locked by
  // another process, is the root directory or a symbolic link, or cannot be
  // created or emptied; the codebook and the index are not changed then,
  // and nothing is removed unless the lock was taken. create() logs the
  // reason at level 3.
  bool create();
  bool create(std::string& error, bool withIndex = true);

  // The current wrapper: fetch it at every use, create replaces it.
  Ivf* getIvf();
  // The current codebook, possibly null; lent to every Quelt.
  codebook_t* getCodebook();
  // Installs the codebook parsed from the bytes (none when they do not
  // parse). True.
  bool setCodebook(RawData* data);

  // n = next dense number; records n <-> imageUri; writes the bytes (when
  // data is not null) as n's image file.
  bool addImage(RawData* data, const std::string& imageUri, int32_t& n);
  // The bytes of n's image file; false when it cannot be read.
  bool getImage(int32_t n, RawData& out);
  bool getImageList(std::vector<int32_t>& out);
  // False for n outside 0 .. count-1.
  bool getUuidFromVimoId(int32_t n, std::string& out);
  bool isImageInDatabase(const std::string& imageUri);
  bool getImageNameFromVimoId(int32_t n, std::string& out);
  bool getDescNameFromVimoId(int32_t n, std::string& out);
  bool getVwsNameFromVimoId(int32_t n, std::string& out);
  bool getImageDirNameFromVimoId(int32_t n, std::string& out);
  bool getDescDirNameFromVimoId(int32_t n, std::string& out);
  bool getVwsDirNameFromVimoId(int32_t n, std::string& out);
  bool setDesc(int32_t n, RawData& data);
  bool getDesc(int32_t n, RawData& data);  // does nothing; true

  // Directory helpers. makeDir creates every missing directory along dir
  // (mode 0700 whatever the umask; a relative dir stays relative) and says
  // whether dir is a directory afterwards; removeDir removes path and
  // everything under it without following symbolic links (a link is removed,
  // never its target); emptyDir removes every entry of dir (not itself a
  // symbolic link), keeping the lock file of the store this object holds.
  bool makeDir(const std::string& dir);
  bool listDir(const std::string& dir, std::vector<std::string>& out);
  bool removeDir(const std::string& path);
  bool emptyDir(const std::string& dir);

  const std::string& getProjectPath() const { return projectPath; }

 private:
  Config2* config;
  Ivf* ivf = nullptr;
  codebook_t* codebook = nullptr;
  std::string projectPath;
  std::string imgPath;
  std::string dscPath;
  std::string vwsPath;
  std::map<int32_t, std::string> vimoIdVsUuidList;
  std::map<std::string, int32_t> uuidVsVimoIdList;
  DirLock storeLock;  // the working store's lock, held while in use
};

}  // namespace vimo4

#endif
