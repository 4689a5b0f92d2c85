/*
 * Guards one library index with a re-entrant read/write lock and keeps beside it a map from entry
 * id to slot, the next label and the configured settings. An index comes in through clear,
 * clearRecorded or set, and PostSet then rebuilds the map and label from it and copies freshly
 * read settings into it. Lookups and searches run under a read lock, changes under the write lock,
 * and an id is turned into a slot under the same lock that covers the slot's use. Adding,
 * replacing and deleting call the library first and touch the map only after it reports success,
 * so the two stay in step.
 */
#include "core/ivf.h"

#include <errno.h>
#include <libgen.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/config2.h"
#include "src/ivf/ivf_add.h"
#include "src/ivf/ivf_opts.h"
#include "src/ivf/ivf_read.h"
#include "src/ivf/ivf_recover.h"
#include "tools/log.h"

namespace vimo4 {

namespace {

const char* const kSectionClear = "vimo4::Ivf::clear";
const char* const kSectionSet = "vimo4::Ivf::set";
const char* const kSectionGet = "vimo4::Ivf::get";
// Shared by add and replace, so both log under one section.
const char* const kSectionAdd = "ivf_add";
const char* const kSectionDel = "ivf_del";
const char* const kSectionQuery = "vimo4::Ivf::query";

}  // namespace

Ivf::Ivf(Config2* config, Repository2* repository, bool withIndex) : config(config), repository(repository) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // Recursive because locked methods call each other: clear holds the write lock while PostSet,
  // and inside it updateIds, take it again. A plain mutex would block the thread on itself.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mut_ivf, &attr);
  pthread_mutexattr_destroy(&attr);
  if (withIndex)
    clear();
  else
    updateParams();
}

// Takes no lock, so no other thread may still be using the wrapper when it is destroyed.
Ivf::~Ivf() {
  ivf_delete(ivf);
  ivf = nullptr;
  ids.clear();
  pthread_mutex_destroy(&mut_ivf);
}

// ---------------------------------------------------------------- the lock

int32_t Ivf::lockRO() {
  const std::thread::id me = std::this_thread::get_id();
  {
    // Held only for the lookup and released before waiting on mut_ivf below. lockRW takes mut_ivf
    // first and stateMutex second, so waiting here with stateMutex held could deadlock.
    std::lock_guard<std::mutex> state(stateMutex);
    auto it = locked_threads.find(me);
    if (it != locked_threads.end()) {
      // Already a reader: never waits, not even for a writer that waits.
      it->second++;
      return 1;
    }
  }
  // A thread that holds the write lock passes at once, since the mutex is recursive; this is how
  // add can call getVimoid.
  pthread_mutex_lock(&mut_ivf);  // waits while another thread writes
  {
    std::lock_guard<std::mutex> state(stateMutex);
    locked_threads[me] = 1;
    nb_ro_threads++;
  }
  // Released only after the reader is counted. From here the count alone keeps writers out;
  // released earlier, a writer could slip in and see no reader.
  pthread_mutex_unlock(&mut_ivf);
  return 1;
}

void Ivf::unlockRO() {
  std::lock_guard<std::mutex> state(stateMutex);
  auto it = locked_threads.find(std::this_thread::get_id());
  // A thread that holds no read lock changes nothing here.
  if (it == locked_threads.end()) return;
  // Only the outermost release ends the reading: at depth 2 the count drops to 1 and the thread
  // stays a reader, at depth 1 it is removed and writers are woken.
  if (it->second > 1) {
    it->second--;
    return;
  }
  locked_threads.erase(it);
  nb_ro_threads--;
  readerLeft.notify_all();
}

int32_t Ivf::lockRW() {
  const std::thread::id me = std::this_thread::get_id();
  // No other thread reads, or the caller is the only reader.
  auto mayWrite = [this, &me]() {
    // Reads locked_threads, so stateMutex must be held; wait_for also holds it whenever it calls
    // this. With n = 1 and the caller in the map the caller may write; with n = 2 it waits until
    // the other reader leaves.
    int32_t n = nb_ro_threads;
    return n == 0 || (n == 1 && locked_threads.count(me) != 0);
  };
  // A nested call by the writing thread gets through without waiting: while it holds the mutex no
  // other thread can become a reader, so mayWrite stays true.
  pthread_mutex_lock(&mut_ivf);
  for (;;) {
    std::unique_lock<std::mutex> state(stateMutex);
    // Leaves the loop with mut_ivf still held, which is the write lock itself; only stateMutex is
    // released at the end of the scope.
    if (mayWrite()) break;
    // Let the readers in and out while waiting: no writer preference.
    pthread_mutex_unlock(&mut_ivf);
    readerLeft.wait_for(state, std::chrono::seconds(1), mayWrite);
    // Dropped before mut_ivf is taken again, to keep the order mut_ivf, then stateMutex. A new
    // reader may enter in between, so the loop tests mayWrite once more.
    state.unlock();
    pthread_mutex_lock(&mut_ivf);
  }
  nb_rw_threads++;
  return 1;
}

void Ivf::unlockRW() {
  nb_rw_threads--;
  pthread_mutex_unlock(&mut_ivf);
}

int32_t Ivf::getNbRO() { return nb_ro_threads; }
// Counts nested holds, not threads: inside clear, PostSet and updateIds it is 3. getNbRO counts a
// reading thread once, whatever its depth.
int32_t Ivf::getNbRW() { return nb_rw_threads; }

// ---------------------------------------------------------------- the index

bool Ivf::clear() {
  WriteLock lock(*this);
  vimo4_log(5, kSectionClear, __FILE__, __LINE__, "ivf clear start");
  // The old index goes before the new one is made, so if ivf_new fails the wrapper is left with a
  // null index and an empty map. clearRecorded keeps the old index in that case.
  ivf_delete(ivf);
  ivf = nullptr;
  idx = 0;
  ids.clear();
  // Must come before ivf_new, which takes nbvw, queryType and the geometry divisions from these
  // settings.
  updateParams();
  ivf = ivf_new(nbvw, maxn, queryType, geoDivX, geoDivY, getdescpath().c_str());
  if (ivf == nullptr) return false;
  vimo4_log(5, kSectionClear, __FILE__, __LINE__, "ivf clear end");
  PostSet();
  return true;
}

bool Ivf::clearRecorded(int* logError) {
  WriteLock lock(*this);
  *logError = 0;
  updateParams();
  ivf_t* empty = ivf_new(nbvw, maxn, queryType, geoDivX, geoDivY, getdescpath().c_str());
  if (empty == nullptr) return false;
  // The new log is written against the empty index before the index goes:
  // after a restart the clear is still there, with what followed it.
  if (!ivf_recover_start_log(empty)) {
    *logError = errno != 0 ? errno : EIO;
    // Only the unused empty index is freed; the served one has not been touched yet. The errno was
    // saved above because this call and the logging may change it.
    ivf_delete(empty);
    vimo4_log(3, kSectionClear, __FILE__, __LINE__,
              "Not cleared: a new commit log cannot take the current one's place (%s); the log and the index "
              "are as they were",
              strerror(*logError));
    return false;
  }
  ivf_delete(ivf);
  ivf = empty;
  idx = 0;
  ids.clear();
  PostSet();
  vimo4_log(5, kSectionClear, __FILE__, __LINE__, "ivf cleared");
  return true;
}

bool Ivf::set(ivf_t* index) {
  if (index == nullptr) {
    vimo4_log(3, kSectionSet, __FILE__, __LINE__, "No index to set, the current one stays");
    return false;
  }
  WriteLock lock(*this);
  vimo4_log(5, kSectionSet, __FILE__, __LINE__, "Setting new ivf from existing structure");
  // Setting the index that is already installed must not free it, as the pointer is kept and used
  // below.
  if (index != ivf) ivf_delete(ivf);
  ivf = index;
  PostSet();
  // Compared after PostSet, which has just reloaded nbvw from the configuration. A difference is
  // only logged; the index stays installed.
  if (ivf->nbvw != nbvw)
    vimo4_log(3, kSectionSet, __FILE__, __LINE__,
              "The index has %d visual words, the configuration %d: words beyond the index's are "
              "not indexed or searched",
              ivf->nbvw, nbvw);
  return true;
}

void Ivf::PostSet() {
  WriteLock lock(*this);
  if (ivf == nullptr) return;
  // The next label follows the index's own count, whatever idx held before.
  idx = ivf->nbvec_real;
  updateIds();
  // Has to run before applyIndexSettings, which receives this object's IndexSettings base.
  updateParams();
  applyIndexSettings(ivf, *this);
}

void Ivf::updateParams() {
  WriteLock lock(*this);
  maxn = 1000000;
  // Assigns the base part alone, replacing all index settings in one step and leaving the map,
  // label and index pointer as they are.
  static_cast<IndexSettings&>(*this) = IndexSettings::read(config);
}

void Ivf::updateIds() {
  WriteLock lock(*this);
  ids.clear();
  if (ivf == nullptr) return;
  // Slots without an id are skipped. If an id occurs twice the higher slot wins: "a" in slots 0
  // and 2 maps to 2.
  for (int32_t slot = 0; slot < ivf->nbvec; slot++)
    if (ivf->ids[slot] != nullptr) ids[ivf->ids[slot]] = slot;
}

bool Ivf::get(ivf_t** out) {
  ReadLock lock(*this);
  *out = ivf;
  if (ivf == nullptr) vimo4_log(4, kSectionGet, __FILE__, __LINE__, "Getting null ivf");
  // True even for a null index, so callers must test the pointer and not the result.
  return true;
}

std::string Ivf::getdescpath() {
  std::string copy;
  if (config == nullptr || !config->getParam("global_local_ivf_copy", copy)) copy.clear();
  // dirname may write into its argument, so it gets a writable, terminated copy. For example,
  // "/data/x/copy.ivf" gives "/data/x/descs".
  std::vector<char> buffer(copy.begin(), copy.end());
  buffer.push_back('\0');
  return std::string(dirname(buffer.data())) + "/descs";
}

void Ivf::setRecording(bool on) {
  WriteLock lock(*this);
  // The library calls take this inverted as their last argument: 0 while recording, 1 when not.
  recording = on;
}

int32_t Ivf::getVimoid(const std::string& id) {
  ReadLock lock(*this);
  auto it = ids.find(id);
  return it == ids.end() ? -1 : it->second;
}

bool Ivf::add(local_desc_list_t* list, const std::string& id, const std::string& summary,
              unsigned char* md5, bool verbose, int* logError) {
  WriteLock lock(*this);
  // Stands in for a missing logError, so the code below can write through the pointer without
  // testing it.
  int unused = 0;
  if (logError == nullptr) logError = &unused;
  *logError = 0;
  if (ivf == nullptr) {
    vimo4_log(3, kSectionAdd, __FILE__, __LINE__, "No index to add to: %s", vimo4_log_text(id).c_str());
    free(md5);
    return false;
  }
  // Looked up under the write lock already held, so the slot cannot change before it is used.
  const int32_t slot = getVimoid(id);
  if (slot < 0 && list == nullptr) {
    if (verbose)
      vimo4_log(4, kSectionAdd, __FILE__, __LINE__, "Trying to update not existing data: %s",
                vimo4_log_text(id).c_str());
    free(md5);
    return false;
  }
  if (slot < 0) {
    if (verbose) vimo4_log(5, kSectionAdd, __FILE__, __LINE__, "Add entry start: %s", vimo4_log_text(id).c_str());
    const int32_t label = idx++;
    // The index takes the digest over, and frees it when it refuses.
    const int added = ivf_add(ivf, list, label, id.c_str(), summary.c_str(), md5, recording ? 0 : 1);
    // errno is read before the logging can change it, and 0 becomes EIO, so a caller can tell a
    // log failure from other refusals, which leave *logError at 0.
    if (added == IVF_NOT_RECORDED) {
      *logError = errno != 0 ? errno : EIO;
      idx--;  // nothing was added: the label is free again
      vimo4_log(3, kSectionAdd, __FILE__, __LINE__, "Not added, the commit log cannot be written: %s",
                vimo4_log_text(id).c_str());
      return false;
    }
    // Unlike the case above, idx is not taken back, so this label is skipped.
    if (added < 0) {
      vimo4_log(3, kSectionAdd, __FILE__, __LINE__, "Nothing indexed: %s", vimo4_log_text(id).c_str());
      return false;
    }
    // The map holds the slot the library returned, not the label passed to it.
    ids[id] = added;
    if (verbose) vimo4_log(5, kSectionAdd, __FILE__, __LINE__, "Add entry end: %s", vimo4_log_text(id).c_str());
    return true;
  }
  if (list == nullptr) {
    // Without a list the digest is not passed on, so the entry keeps the one it has.
    free(md5);
    const char* stored = ivf->summaries[slot];
    // A missing stored summary counts as "", so setting "" on such an entry makes no library call
    // and no log record.
    if (summary != (stored != nullptr ? stored : "")) {
      vimo4_log(5, kSectionAdd, __FILE__, __LINE__, "Update summary start: %s", vimo4_log_text(id).c_str());
      if (ivf_lock_rw(ivf)) {
        const int updated = ivf_update_summary(ivf, slot, summary.c_str(), recording ? 0 : 1);
        // Saved before ivf_unlock_rw, which may change errno.
        const int err = errno;
        ivf_unlock_rw(ivf);
        if (updated == IVF_NOT_RECORDED) {
          *logError = err != 0 ? err : EIO;
          vimo4_log(3, kSectionAdd, __FILE__, __LINE__, "Summary not changed, the commit log cannot be written: %s",
                    vimo4_log_text(id).c_str());
          return false;
        }
      }
      vimo4_log(5, kSectionAdd, __FILE__, __LINE__, "Update summary end: %s", vimo4_log_text(id).c_str());
    } else {
      vimo4_log(5, kSectionAdd, __FILE__, __LINE__, "Nothing to do: %s", vimo4_log_text(id).c_str());
    }
    return true;
  }
  return replace(list, id, slot, summary, md5, logError);
}

bool Ivf::replace(local_desc_list_t* list, const std::string& id, int32_t oldSlot,
                  const std::string& summary, unsigned char* md5, int* logError) {
  vimo4_log(5, kSectionAdd, __FILE__, __LINE__, "Update image start: %s", vimo4_log_text(id).c_str());
  const int32_t label = idx++;
  // The new entry and the old one's deletion are recorded as one change.
  int added;
  if (recording) {
    added = ivf_replace(ivf, list, label, id.c_str(), summary.c_str(), md5, oldSlot);
  } else {
    // The new entry goes in first and the old one is deleted only if that worked, so a refused
    // list leaves the old entry in place.
    added = ivf_add(ivf, list, label, id.c_str(), summary.c_str(), md5, 1);
    if (added >= 0) ivf_del(ivf, oldSlot, 1);
  }
  if (added == IVF_NOT_RECORDED) {
    *logError = errno != 0 ? errno : EIO;
    // Correct because the write lock has been held since idx++, so no later label was handed out.
    idx--;
    vimo4_log(3, kSectionAdd, __FILE__, __LINE__, "Not replaced, the commit log cannot be written: %s",
              vimo4_log_text(id).c_str());
    return false;
  }
  if (added < 0) {
    vimo4_log(3, kSectionAdd, __FILE__, __LINE__, "Nothing indexed, the entry stays: %s",
              vimo4_log_text(id).c_str());
    return false;
  }
  // Redirects the id from the old slot to the new one: an entry moved from slot 4 to slot 9 now
  // maps to 9.
  ids[id] = added;
  vimo4_log(5, kSectionAdd, __FILE__, __LINE__, "Update image end: %s", vimo4_log_text(id).c_str());
  return true;
}

bool Ivf::del(const std::string& id, bool verbose, int* logError, bool* removed) {
  WriteLock lock(*this);
  if (logError != nullptr) *logError = 0;
  if (removed != nullptr) *removed = false;
  const int32_t slot = getVimoid(id);
  if (slot < 0) {
    if (verbose) vimo4_log(4, kSectionDel, __FILE__, __LINE__, "id not in ivf: %s", vimo4_log_text(id).c_str());
    return true;
  }
  if (verbose) vimo4_log(5, kSectionDel, __FILE__, __LINE__, "delete entry start: %s", vimo4_log_text(id).c_str());
  const int deleted = ivf != nullptr ? ivf_del(ivf, slot, recording ? 0 : 1) : 0;
  if (deleted == IVF_NOT_RECORDED) {
    if (logError != nullptr) *logError = errno != 0 ? errno : EIO;
    vimo4_log(3, kSectionDel, __FILE__, __LINE__, "Not deleted, the commit log cannot be written: %s",
              vimo4_log_text(id).c_str());
    return false;
  }
  // The id stays in the map unless the library reports exactly one deletion.
  if (deleted != 1) return false;
  ids.erase(id);
  if (removed != nullptr) *removed = true;
  if (verbose) vimo4_log(5, kSectionDel, __FILE__, __LINE__, "delete entry end: %s", vimo4_log_text(id).c_str());
  return true;
}

bool Ivf::exists(const std::string& id, const unsigned char* md5) {
  ReadLock lock(*this);
  const int32_t slot = getVimoid(id);
  if (slot < 0) return false;
  // The map alone answers here; the index is not read.
  if (md5 == nullptr) return true;
  if (ivf == nullptr || !ivf_lock_ro(ivf)) return false;
  // An entry stored without a digest (a batch-built one) matches none.
  const unsigned char* stored = slot < ivf->nbvec ? ivf->md5s[slot] : nullptr;
  const bool same = stored != nullptr && memcmp(stored, md5, 16) == 0;
  ivf_unlock_ro(ivf);
  return same;
}

std::string Ivf::getDisplay(const std::string& id, bool* found) {
  ReadLock lock(*this);
  if (found != nullptr) *found = false;
  const int32_t slot = getVimoid(id);
  std::string out;
  if (slot < 0 || ivf == nullptr || !ivf_lock_ro(ivf)) return out;
  if (found != nullptr) *found = slot < ivf->nbvec;
  // Copied into a string while the library lock is held, as the stored text may change once it is
  // released.
  if (slot < ivf->nbvec && ivf->summaries[slot] != nullptr) out = ivf->summaries[slot];
  ivf_unlock_ro(ivf);
  return out;
}

bool Ivf::getIdDisplay(std::map<std::string, std::string>& out) {
  out.clear();
  ReadLock lock(*this);
  if (ivf == nullptr || !ivf_lock_ro(ivf)) return true;
  for (int32_t slot = 0; slot < ivf->nbvec; slot++) {
    if (ivf->ids[slot] == nullptr) continue;
    // A repeated id ends with the summary of its highest slot, the same slot updateIds picks.
    out[ivf->ids[slot]] = ivf->summaries[slot] != nullptr ? ivf->summaries[slot] : "";
  }
  ivf_unlock_ro(ivf);
  return true;
}

void Ivf::searchid(const std::string& text, std::list<std::string>& out) {
  ReadLock lock(*this);
  if (ivf == nullptr || !ivf_lock_ro(ivf)) return;
  for (int32_t slot = 0; slot < ivf->nbvec; slot++) {
    const char* id = ivf->ids[slot];
    // A case-sensitive substring match: "12" finds "a123". The id is copied into the list, so it
    // outlives the lock.
    if (id != nullptr && strstr(id, text.c_str()) != nullptr) out.push_back(id);
  }
  ivf_unlock_ro(ivf);
}

int32_t Ivf::size() {
  ReadLock lock(*this);
  // Counts distinct ids, not slots, so slots without an id are left out.
  return (int32_t)ids.size();
}

int32_t Ivf::getNextLabel() {
  ReadLock lock(*this);
  // Another thread's add can use this label once the lock is released; a caller that relies on it
  // must hold the write lock over both calls.
  return idx;
}

ivf_result_list_t* Ivf::query(local_desc_list_t* query, int32_t use_geom,
                              additional_params_t* params) {
  ReadLock lock(*this);
  if (ivf == nullptr || query == nullptr) return nullptr;
  int32_t k = 10;
  // Read anew for each query, while queryType is the value from the last updateParams.
  if (config != nullptr) config->getParam("kernel_shortlist_size", k);
  // Tested before k, so type 2 with k = 0 gives null, while type 1 with k = 0 gives an empty list
  // that the caller still frees.
  if (queryType != 0 && queryType != 1) return nullptr;
  if (k < 1) {
    vimo4_log(4, kSectionQuery, __FILE__, __LINE__, "kernel_shortlist_size %d: no result", k);
    return ivf_result_list_new();
  }
  if (queryType == 0) return ivf_query(ivf, query, k);
  return ivf_query_wgc(ivf, query, k, use_geom, params);
}

}  // namespace vimo4
