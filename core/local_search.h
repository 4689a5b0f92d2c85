// The searches of a scoring run: one SEARCH task per item on the engine, at
// most global_nb_threads at once, each query image downloaded from the data
// server (one download at a time), then a report of the average phase times
// on standard output.
#ifndef VIMO_CORE_LOCAL_SEARCH_H
#define VIMO_CORE_LOCAL_SEARCH_H

#include <list>
#include <string>
#include <vector>

#include "src/ivf/ivf_query.h"

namespace vimo4 {

class Config2;
class Repository2;
class Core;

class LocalSearchItem {
 public:
  LocalSearchItem() = default;
  ~LocalSearchItem() = default;  // the result list is the caller's

  void setImageUri(const std::string& uri) { imageUri = uri; }
  const std::string& getImageUri() const { return imageUri; }
  void appendMatch(int vimoid, int rank) {
    matchVimoid.push_back(vimoid);
    matchRank.push_back(rank);
  }
  const std::vector<int>& getVimoid() const { return matchVimoid; }
  const std::vector<int>& getRank() const { return matchRank; }
  void setResult(ivf_result_list_t* res) { result = res; }
  ivf_result_list_t* getResult() const { return result; }

 private:
  std::string imageUri;
  std::vector<int> matchVimoid;
  std::vector<int> matchRank;
  ivf_result_list_t* result = nullptr;
};

class LocalSearch {
 public:
  LocalSearch(Config2* config, Repository2* repository, Core* core);
  ~LocalSearch() = default;

  // Runs one search per item, fills each item's result (null when the search
  // answered none) and prints the timing report. Once the engine is asked to
  // stop no further search (nor its download) starts; the run then prints no
  // report and answers false, as it does when no search thread can be
  // started.
  bool processImageList(std::list<LocalSearchItem>& searchList);

 private:
  int nb_threads = 1;
  Core* core;
  Config2* config;
  Repository2* repository;
};

}  // namespace vimo4

#endif
