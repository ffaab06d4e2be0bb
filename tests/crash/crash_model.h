// The power-cut model: what a folder can hold after a power cut at any
// moment of a program's run, from the writes, flushes, creates, renames and
// removals the record shim saw (record_shim.cpp).
//
// The model, as a journaling file system behaves: a cut after the first k
// operations keeps every write to a file that a later flush of that file
// (fsync, fdatasync) among the k made durable, and any subset of the other
// writes to it, piece by piece (4 KiB of the file at a time, a page); names
// (creates, renames, removals, new folders) are kept in the order they were
// made: everything up to a flush of a folder (or a sync) is kept, and of
// the rest any first few. A name whose create was not kept is gone, with its
// bytes.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace testsupport {

// What a cut keeps of the writes not yet durable.
constexpr int CUT_NONE = 0;
constexpr int CUT_ALL = 1;
constexpr int CUT_SHARE = 2;        // each piece with one random chance
constexpr int CUT_FIRST = 3;        // the first ones, in the order written
constexpr int CUT_ALL_BUT_ONE = 4;  // a page the disk never got while every other arrived
constexpr int CUT_MODES = 5;

struct RecordedOp {
    char cKind = 0;         // W T F D C R U M S (record_shim.cpp)
    uint64_t qwInode = 0;   // W T F C
    uint64_t qwOffset = 0;  // W: where; T: the length
    uint64_t qwLength = 0;  // W
    uint64_t qwData = 0;    // W: where its bytes lie in the data file
    std::string strA;       // D C R U M: the name (R: the old one)
    std::string strB;       // R: the new name
    bool IsName() const { return cKind == 'C' || cKind == 'R' || cKind == 'U' || cKind == 'M'; }
};

// Reads LOG and LOG.data. False when the log cannot be read or a line is
// not one the shim writes.
bool ReadRecording(const std::string& strLog, std::vector<RecordedOp>* pOps, std::string* pstrData);

// The folder before the run: the inode of every regular file below it by
// name, and the folders.
struct FolderBefore {
    std::map<std::string, uint64_t> files;
    std::set<std::string> folders;
};
FolderBefore LookAtFolder(const std::string& strDir);

// A folder as a cut left it: each name and its bytes (folders as names
// with fFolder). Files nothing was written to hold the bytes they had (read
// from the folder given to the model, where nothing changes them
// afterwards: the model is made after the run from copies of those files).
struct CutFile {
    bool fFolder = false;
    bool fUnchanged = false;  // a file of the folder before that nothing wrote to: its bytes not loaded
    uint64_t qwInode = 0;
    std::string strBytes;
};
using CutFolder = std::map<std::string, CutFile>;

class CrashModel {
  public:
    // before: the folder as it was; strBeforeDir: a copy of its files made
    // before the run (their bytes); the recording of the run.
    CrashModel(const FolderBefore& before, const std::string& strBeforeDir, std::vector<RecordedOp> ops,
               std::string strData);
    size_t Operations() const { return m_ops.size(); }
    const RecordedOp& Op(size_t i) const { return m_ops[i]; }
    // The folder after a cut after the first nIssued operations, the
    // writes and names not yet durable kept as nMode says (CUT_...; -1: one
    // rng chooses), the names kept a first few in order.
    CutFolder Cut(size_t nIssued, std::mt19937& rng, int nMode = -1) const;
    // Every operation issued and kept: the folder as the run left it.
    CutFolder Finished() const { return Build(m_ops.size(), std::vector<bool>(m_ops.size(), true)); }

  private:
    // kept[i]: operation i is kept; pieces[i], for a write, which of its
    // pieces (WritePieces) are (empty: all).
    CutFolder Build(size_t nIssued, const std::vector<bool>& kept,
                    const std::vector<std::vector<bool>>& pieces = {}) const;
    std::string BytesBefore(uint64_t qwInode) const;

    FolderBefore m_before;
    std::string m_strBeforeDir;
    std::map<uint64_t, std::string> m_namesBefore;  // inode -> a name it had before
    std::vector<RecordedOp> m_ops;
    std::string m_strData;
};

// The pieces of a write (4 KiB of the file each) whose keeping is chosen
// apart: [start, end) offsets within the write.
std::vector<std::pair<uint64_t, uint64_t>> WritePieces(const RecordedOp& op);

}  // namespace testsupport
