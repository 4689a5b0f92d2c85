// The service's wrapper of the library's inverted file: the map from entry id
// to image slot, the next image label, the index settings taken from the
// instance configuration, and a read/write lock under which every kernel,
// request handler and manager operation reaches the index.
//
// Lock: read locks are re-entrant and counted per thread and do not keep the
// mutex; the write lock keeps the (recursive) mutex until it is released and
// waits until no other thread reads (woken when a reader leaves, re-checking
// at least once a second); a thread that is the only reader may take it. A
// thread that already reads never waits for a writer to take another read
// lock. Two threads that both read must not both ask for the write lock: each
// would wait for the other. The wrapper's lock is always taken before the
// library index's own lock.
#ifndef VIMO_CORE_IVF_H
#define VIMO_CORE_IVF_H

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "core/engine_settings.h"
#include "src/descriptors/local_desc.h"
#include "src/ivf/ivf.h"
#include "src/ivf/ivf_query.h"

namespace vimo4 {

class Config2;
class Repository2;

// The configured index settings (nbvw ... geomMinMatchAfterAffine) are the
// IndexSettings base, loaded and bounded by updateParams.
class Ivf : private IndexSettings {
 public:
  // Empty maps, counters 0; then clear() (an empty index, which lays out
  // its descriptor directory). Without withIndex there is no index until
  // one is set or cleared, and nothing is created on disk.
  Ivf(Config2* config, Repository2* repository, bool withIndex = true);
  ~Ivf();
  Ivf(const Ivf&) = delete;
  Ivf& operator=(const Ivf&) = delete;

  int32_t lockRO();   // 1
  void unlockRO();
  int32_t lockRW();   // 1, with the mutex held
  void unlockRW();
  int32_t getNbRO();
  int32_t getNbRW();

  // Scoped forms of the two locks.
  class ReadLock {
   public:
    explicit ReadLock(Ivf& ivf) : ivf(ivf) { ivf.lockRO(); }
    ~ReadLock() { ivf.unlockRO(); }
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;

   private:
    Ivf& ivf;
  };
  class WriteLock {
   public:
    explicit WriteLock(Ivf& ivf) : ivf(ivf) { ivf.lockRW(); }
    ~WriteLock() { ivf.unlockRW(); }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

   private:
    Ivf& ivf;
  };

  // Drops the index and makes a new empty one with the configured settings;
  // true when one was made.
  bool clear();
  // The same as a change of the served index: a new commit log written
  // against the empty index takes the current log's place first (the
  // current log is moved aside once the new one is in place). False, with
  // *logError the errno of the failed step (0 for other failures), when the
  // new log cannot be written or the current one cannot be kept aside: the
  // index and the log stay as they were.
  bool clearRecorded(int* logError);
  // Installs an index read in full and applies the settings (PostSet); the
  // wrapper owns it afterwards. A null index is refused: false, the current
  // index stays.
  bool set(ivf_t* ivf);
  // Under the write lock: labels, ids, settings copied into the index.
  void PostSet();
  void updateParams();
  void updateIds();
  // The current index pointer (null logs at level 4). Hold a ReadLock (or
  // WriteLock) for as long as the pointer is used.
  bool get(ivf_t** out);
  // dirname(global_local_ivf_copy) + "/descs"; "./descs" for an empty value
  // or a bare file name.
  std::string getdescpath();

  // Whether changes are recorded in the commit log (the default). A build
  // that makes a new index to upload records nothing: its entries are not
  // changes acknowledged to anyone, and the instance's pending log must stay
  // as it is until the new index is stored. Under the write lock.
  void setRecording(bool on);

  // The slot of id, or -1.
  int32_t getVimoid(const std::string& id);
  // Adds (new id), replaces (known id with a list) or updates the summary
  // (known id, null list). md5 (16 bytes, malloc'd, or null) always passes to
  // the wrapper: the index keeps it when the entry is stored with it, and it
  // is freed otherwise; the caller never frees it. True only when the index
  // holds the entry as asked afterwards: a list that indexes nothing is
  // refused (false) and never removes the existing entry (a replacement is
  // added first and the old entry deleted only once the new one is in).
  // A change whose commit-log record cannot be written is not made (false)
  // and *logError (when given; 0 otherwise) receives the errno of the write.
  bool add(local_desc_list_t* list, const std::string& id, const std::string& summary,
           unsigned char* md5, bool verbose, int* logError = nullptr);
  // True when the id is gone (also when it was never there); false when the
  // index's own deletion fails or its commit-log record cannot be written
  // (*logError as for add). *removed (when given) tells whether an entry had
  // the id and was deleted by this call.
  bool del(const std::string& id, bool verbose, int* logError = nullptr, bool* removed = nullptr);
  // Null md5: whether id is known; otherwise whether its stored digest equals
  // the 16 bytes at md5.
  bool exists(const std::string& id, const unsigned char* md5);
  // The entry's summary, or "" for an unknown id; *found (when given) tells
  // whether an entry has the id, whatever its summary.
  std::string getDisplay(const std::string& id, bool* found = nullptr);
  // out = id -> summary for every entry, in slot order (emptied first). True.
  bool getIdDisplay(std::map<std::string, std::string>& out);
  // Appends, in slot order, every id that contains text ("" matches all).
  void searchid(const std::string& text, std::list<std::string>& out);
  // Number of entries.
  int32_t size();
  // The label the next added entry receives.
  int32_t getNextLabel();
  // Under a read lock: query type 0 plain, 1 WGC (with use_geom and params),
  // any other type null. The list owns copies of ids and summaries; the
  // caller frees it (ivf_result_list_delete).
  ivf_result_list_t* query(local_desc_list_t* query, int32_t use_geom, additional_params_t* params);

 private:
  // Case 4 of add: the new entry first, then the old one goes.
  bool replace(local_desc_list_t* list, const std::string& id, int32_t oldSlot,
               const std::string& summary, unsigned char* md5, int* logError);

  pthread_mutex_t mut_ivf;                       // recursive; kept by the writer
  std::mutex stateMutex;                         // guards locked_threads
  std::condition_variable readerLeft;            // signalled when a reader leaves
  std::map<std::thread::id, int32_t> locked_threads;  // reader -> read depth
  std::atomic<int32_t> nb_ro_threads{0};         // read without a lock by the stats page
  std::atomic<int32_t> nb_rw_threads{0};
  Config2* config;
  Repository2* repository;
  ivf_t* ivf = nullptr;
  int32_t idx = 0;
  std::map<std::string, int32_t> ids;

  int32_t maxn = 1000000;
  bool recording = true;
};

}  // namespace vimo4

#endif
