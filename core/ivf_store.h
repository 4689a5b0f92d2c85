// Where an instance's index is kept between runs, and in what order it gets
// there: the upload to the data server with the configuration document that
// names it, the local copy, and the reads back from either. The manager's
// sub-commands and the "/save", "/saveLocal" and "/reload" handlers all go
// through here.
//
// The ordering rules:
// - The commit log (and its recovery copies) is removed only once a save is
//   confirmed: the upload answered 200 and the document names the index (a
//   new address: once its write answered 200; the address it names
//   already: whether or not its rewrite succeeds, as the stored index then
//   holds every change of the log); for the local copy, once the renamed
//   file is in place. The index's read lock is held from the first byte written to
//   the removal, so that no change recorded meanwhile is removed with it.
// - A configuration document names a new index address only once the index
//   is stored there: a failed upload leaves the document (and the address
//   in memory) as they were.
// - Saves run one at a time; a local save writes a temporary file of its own.
//   An upload, and a read of the stored index for serving, is recorded in
//   the instance directory ("ivfUpload.txt": the address and the identity
//   of the index, its length and the SHA-256 of its bytes, with the
//   confirmation's time as its modification time), so that start knows
//   whether the stored index is the one this directory last uploaded or
//   read, or one saved elsewhere since.
// - An upload asked to stop is abandoned only while bytes of the index are
//   still to be sent; once the last byte is sent the server's answer is
//   waited for, and an index it stored is saved to the end (document,
//   record, log), as though no stop had come.
// - A load for serving replays the instance's commit log onto the index it
//   reads (a log written against another index is moved aside by the
//   replay, with a level-3 line naming where; when it cannot be moved
//   aside, the index read is not installed and the log stays as it is). A read-only load reads the
//   index in a scratch directory of its own and never reaches the
//   instance's log or recovery copies.
// - An index is installed only once it has been read in full; until then
//   the current one keeps serving.
#ifndef VIMO_CORE_IVF_STORE_H
#define VIMO_CORE_IVF_STORE_H

#include <functional>
#include <string>

#include "src/ivf/ivf.h"

namespace vimo4 {

class Config2;
class Repository2;
class VimoDataClient;
struct BodyIdentity;

class IvfStore {
 public:
  // All three are borrowed; the wrapper is fetched from the repository at
  // every use.
  IvfStore(Config2* config, Repository2* repository, VimoDataClient* client);

  enum class Read {
    Done,            // read in full and installed
    NoSource,        // nothing to read (no such local file)
    TransferFailed,  // the download failed (the client logged why)
    Unreadable,      // the bytes are not an index (the reader logged why)
  };
  // The local copy at path, its commit log replayed, into the wrapper.
  Read readLocalCopy(const std::string& path);
  // The index at address on the data server, its commit log replayed, into
  // the wrapper. The download runs while the current index serves; the
  // replay and the installation hold the wrapper's write lock, so that no
  // change recorded meanwhile is missed or replayed onto the wrong index.
  Read download(const std::string& address);
  // At start, before the engine serves: reads the index to serve from the
  // local copy (when the file exists) or the stored index at address (when
  // set). When the pending commit log names the index it was written
  // against, that one is read (or none, for a log written against an empty
  // index), so that every change it records is replayed. Otherwise the
  // stored index, unless it is the very index this instance directory last
  // uploaded or read (by its identity in the upload record) and the local
  // copy was saved after that: a stored index the directory does not know
  // was saved elsewhere later. A record of an earlier version, which names
  // no identity, is taken at its word: the later of its upload and the
  // local copy is read. The stored index is downloaded at most once. The
  // other is not touched. One level-4 line says which was read and why
  // when there was a choice. NoSource when neither exists (the log replayed
  // onto the empty index); on a failure source (and sourceIsLocal) names
  // what could not be read.
  Read loadForServing(const std::string& localCopy, const std::string& address, std::string& source);
  bool sourceIsLocal = false;
  // No stored index to read: the commit log, when there is one, is replayed
  // onto the wrapper's empty index (changes acknowledged before any save).
  // Before the engine serves. False when the log belongs to another index
  // and cannot be kept aside (it stays as it is): the empty index must not
  // serve changes then.
  bool replayOntoEmpty();
  // The index at address, read without replay with scratchDir as its
  // instance directory (descriptor files under scratchDir/descs; the word
  // probabilities of the instance directory are copied there first), into
  // the wrapper. For runs that only search.
  Read downloadReadOnly(const std::string& address, const std::string& scratchDir);

  // What a confirmed save does with the pending commit log: removes it (it
  // is in the saved index), or keeps it aside (a build replaced the index it
  // belongs to).
  enum class PendingLog { Remove, KeepAside };
  enum class Saved {
    Done,            // stored, the document written where needed, the log removed
    NoAddress,       // neither rsc_ivf_uri nor rsc_ressource_name_ivf_uri is set
    NoIndex,         // the wrapper holds no index
    UploadFailed,    // nothing changed: the document and the log are as they were
    DocumentFailed,  // the index is stored, the document not written: at a new
                     // address the log stays; at the address the document
                     // names already, the log goes (the index holds it)
    LogNotAside,     // the pending log of the index this one replaces cannot be
                     // kept aside (PendingLog::KeepAside): nothing uploaded, the
                     // document and the log as they were
    Abandoned,       // abandon answered true before the last byte of the index
                     // was sent: nothing stored, the document and the log as
                     // they were
  };
  // Uploads the index to rsc_ivf_uri, or to a new address in the collection
  // rsc_ressource_name_ivf_uri. Once the upload is confirmed, a new address
  // is set in the configuration, and the document is written to demoUri
  // when alwaysWriteDocument or the address is new; then the commit log goes.
  // address receives where the index went (or was to go). Saves of one
  // process (save and saveLocal) run one at a time. abandon, when given, is
  // asked before the upload and during it, until the last byte of the index
  // is sent (the transfer is cut as soon as it answers true): a run asked
  // to stop then writes nothing more. Once the last byte is sent the
  // server's answer is waited for; an index it stored is saved to the end
  // (document, record, log) and Done is answered: the caller asks abandon
  // again to know that the stop came after the index was stored.
  Saved save(const std::string& demoUri, bool alwaysWriteDocument, std::string& address,
             PendingLog pending = PendingLog::Remove, const std::function<bool()>& abandon = nullptr);

  // Writes the index to path through a temporary file of its own beside it
  // (synced, then renamed over path), then removes the commit log. False
  // when any step fails: path and the log are then as they were, and *error
  // (when given) receives the system's reason (0 when there is none).
  bool saveLocal(const std::string& path, int* error = nullptr);

 private:
  struct Source {
    bool local;         // a local copy, else an address on the data server
    std::string where;  // its path or address
  };
  // The index of source, read without replay; *out owned by the caller.
  // For the stored index, *identity receives that of the bytes read.
  Read readUnreplayed(const Source& source, ivf_t** out, BodyIdentity* identity = nullptr);
  // The same, then the log replayed onto it and installed.
  Read readForServing(const Source& source);
  // index (read from source, owned by this call) with the log replayed onto
  // it, installed; a stored index read is recorded in the upload record.
  Read install(const Source& source, ivf_t* index, const BodyIdentity& identity);

  Config2* config;
  Repository2* repository;
  VimoDataClient* client;
};

// Removes the temporary files that a process stopped during a save or a
// change left beside the local copy, the upload record, the commit log and
// the recovery copies of instanceDir (a writer's own "NAME.XXXXXX" only:
// never a link, never another name), with one level-4 line when there were
// some. For a process that holds the instance directory, before it writes
// there.
void removeLeftTemporaries(const std::string& localCopy, const std::string& instanceDir);

// Removes the commit log of index and its recovery copies when a log exists.
// The caller holds the wrapper's lock and has confirmed a save of index.
void removeCommitLog(const ivf_t* index);

}  // namespace vimo4

#endif
