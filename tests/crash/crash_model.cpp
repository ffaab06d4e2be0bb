/*
 * Works out what a folder could hold if the machine stopped after some of a recorded series of
 * file operations. ReadRecording loads the operations and the bytes written, LookAtFolder notes
 * the names and inodes found before the run, and CrashModel joins the two. Cut decides which names
 * and pieces of data survive, from the flushes issued and random draws, and Build replays the
 * survivors over the old folder. The old bytes are read from the before folder at each cut, so
 * that folder must stay unchanged while the model is in use.
 */
#include "tests/crash/crash_model.h"

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace testsupport {

namespace {

constexpr uint64_t PIECE_BYTES = 4096;
// Inode numbers of files from before the run must lie below this value, or two files would share
// an id.
constexpr uint64_t FIRST_NEW_FILE = uint64_t{1} << 62;  // ids of files made during the run

// An empty line gives no fields, and an empty field at the end is dropped: "U" followed by a tab
// gives just "U".
std::vector<std::string> Fields(const std::string& strLine) {
    std::vector<std::string> fields;
    std::string strField;
    std::istringstream in(strLine);
    while (std::getline(in, strField, '\t')) fields.push_back(strField);
    return fields;
}

// Paths are relative to the root, without a leading slash. A folder that can't be opened or an
// entry that can't be examined is skipped without an error.
void WalkFolder(const std::string& strRoot, const std::string& strRel, FolderBefore* pBefore) {
    DIR* pDir = opendir((strRoot + (strRel.empty() ? "" : "/" + strRel)).c_str());
    if (!pDir) return;
    while (dirent* pEntry = readdir(pDir)) {
        const std::string strName = pEntry->d_name;
        if (strName == "." || strName == "..") continue;
        const std::string strPath = strRel.empty() ? strName : strRel + "/" + strName;
        struct stat st;
        // lstat does not follow links, so a link to a parent folder can't cause endless recursion;
        // links are not recorded at all.
        if (lstat((strRoot + "/" + strPath).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            pBefore->folders.insert(strPath);
            WalkFolder(strRoot, strPath, pBefore);
        } else if (S_ISREG(st.st_mode)) {
            pBefore->files[strPath] = st.st_ino;
        }
    }
    closedir(pDir);
}

// A file that can't be opened gives an empty string, the same as an empty file.
std::string ReadWhole(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A gap between the old end and the offset is filled with zeros: 4 bytes at offset 100 of a
// 10-byte string make 104 bytes, with 10 to 99 zero.
void WriteAt(std::string* pstr, uint64_t qwOffset, const char* pc, uint64_t cb) {
    if (pstr->size() < qwOffset + cb) pstr->resize(qwOffset + cb, '\0');
    pstr->replace(qwOffset, cb, pc, cb);
}

}  // namespace

// Returns false for a log that can't be opened, a blank line or an unknown letter; operations read
// up to then stay in pOps.
bool ReadRecording(const std::string& strLog, std::vector<RecordedOp>* pOps, std::string* pstrData) {
    std::ifstream in(strLog);
    if (!in) return false;
    std::string strLine;
    while (std::getline(in, strLine)) {
        const std::vector<std::string> f = Fields(strLine);
        if (f.empty() || f[0].size() != 1) return false;
        RecordedOp op;
        op.cKind = f[0][0];
        // A missing number counts as 0, but text that is not a number makes stoull throw, as at()
        // does for a missing name.
        const auto number = [&](size_t i) { return i < f.size() ? std::stoull(f[i]) : 0ull; };
        switch (op.cKind) {
            case 'W':
                // qwData is where the bytes of this write start in the data file, not in the file
                // written to.
                op.qwInode = number(1), op.qwOffset = number(2), op.qwLength = number(3), op.qwData = number(4);
                break;
            case 'T':
                // For a truncation qwOffset holds the new length.
                op.qwInode = number(1), op.qwOffset = number(2);
                break;
            case 'F':
                op.qwInode = number(1);
                break;
            case 'C':
                op.strA = f.at(1), op.qwInode = number(2);
                break;
            case 'R':
                op.strA = f.at(1), op.strB = f.at(2);
                break;
            case 'D':
            case 'U':
            case 'M':
                op.strA = f.at(1);
                break;
            case 'S':
                break;
            default:
                return false;
        }
        pOps->push_back(op);
    }
    *pstrData = ReadWhole(strLog + ".data");
    return true;
}

FolderBefore LookAtFolder(const std::string& strDir) {
    FolderBefore before;
    WalkFolder(strDir, "", &before);
    return before;
}

// Cuts a write at multiples of 4096 in the file, and returns ranges relative to the start of the
// write. Offset 4000 with length 5000 gives 0-96, 96-4192 and 4192-5000.
std::vector<std::pair<uint64_t, uint64_t>> WritePieces(const RecordedOp& op) {
    std::vector<std::pair<uint64_t, uint64_t>> pieces;
    for (uint64_t qw = op.qwOffset; qw < op.qwOffset + op.qwLength;) {
        const uint64_t qwEnd = std::min(op.qwOffset + op.qwLength, (qw / PIECE_BYTES + 1) * PIECE_BYTES);
        pieces.push_back({qw - op.qwOffset, qwEnd - op.qwOffset});
        qw = qwEnd;
    }
    return pieces;
}

CrashModel::CrashModel(const FolderBefore& before, const std::string& strBeforeDir, std::vector<RecordedOp> ops,
                       std::string strData)
    : m_before(before), m_strBeforeDir(strBeforeDir), m_ops(std::move(ops)), m_strData(std::move(strData)) {
    // With several hard links to one inode the first name is kept, which is enough to find the
    // bytes.
    for (const auto& [strName, qwInode] : m_before.files) m_namesBefore.emplace(qwInode, strName);
    // An inode number may come again for a file made after another was
    // removed: each file made gets an id of its own.
    std::map<uint64_t, uint64_t> current;
    uint64_t qwNext = FIRST_NEW_FILE;
    // If inode 12 is created, removed and created again, its operations get ids 2^62 and then 2^62
    // + 1. An inode with no creation so far belongs to a file from before the run and keeps its
    // number.
    for (RecordedOp& op : m_ops) {
        if (op.cKind == 'C') {
            current[op.qwInode] = qwNext;
            op.qwInode = qwNext++;
        } else if (op.cKind == 'W' || op.cKind == 'T' || op.cKind == 'F') {
            const auto it = current.find(op.qwInode);
            if (it != current.end()) op.qwInode = it->second;
        }
    }
}

// Looks up the name the file had before the run, so a later rename doesn't matter. A file made
// during the run has no such name and starts empty.
std::string CrashModel::BytesBefore(uint64_t qwInode) const {
    const auto it = m_namesBefore.find(qwInode);
    return it == m_namesBefore.end() ? std::string() : ReadWhole(m_strBeforeDir + "/" + it->second);
}

// Covers the first nIssued operations, which must not exceed the number recorded. An nMode out of
// range picks a mode at random.
CutFolder CrashModel::Cut(size_t nIssued, std::mt19937& rng, int nMode) const {
    std::vector<bool> kept(nIssued, false);
    std::vector<std::vector<bool>> pieces(nIssued);
    // What a later flush made durable: a file's writes by its flush, the
    // names by a folder's flush; a sync everything.
    std::set<uint64_t> flushed;
    bool fNamesFlushed = false, fSynced = false;
    std::vector<size_t> volatileNames, volatileData;
    // Going backwards, the flags at each step tell which flushes came later. In write, flush,
    // write on one file, the first write is durable and the second is not.
    for (size_t i = nIssued; i-- > 0;) {
        const RecordedOp& op = m_ops[i];
        if (op.cKind == 'F') flushed.insert(op.qwInode);
        // A flush of any folder counts for all earlier names, whichever folder they are in.
        if (op.cKind == 'D') fNamesFlushed = true;
        if (op.cKind == 'S') fSynced = true;
        if (op.IsName()) {
            kept[i] = fSynced || fNamesFlushed;
            // Inserting at the front restores the order of issue, which the choice of the first
            // few depends on.
            if (!kept[i]) volatileNames.insert(volatileNames.begin(), i);
        } else if (op.cKind == 'W' || op.cKind == 'T') {
            kept[i] = fSynced || flushed.count(op.qwInode) != 0;
            if (!kept[i]) volatileData.insert(volatileData.begin(), i);
        } else {
            kept[i] = true;
        }
    }
    if (nMode < 0 || nMode >= CUT_MODES) nMode = std::uniform_int_distribution<int>(0, CUT_MODES - 1)(rng);
    // Names are kept in order: the first few of those not yet durable (all
    // of them when one page alone is lost: the file it belongs to is there).
    const size_t nNames = nMode == CUT_ALL_BUT_ONE
                              ? volatileNames.size()
                              : std::uniform_int_distribution<size_t>(0, volatileNames.size())(rng);
    for (size_t n = 0; n < nNames; ++n) kept[volatileNames[n]] = true;
    // Data: none, all, a random share of the pieces, the first ones in
    // order, or all but one (a page the disk never got while every later
    // one arrived).
    const double dShare = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    size_t nTotalPieces = 0;
    for (size_t i : volatileData) nTotalPieces += m_ops[i].cKind == 'W' ? WritePieces(m_ops[i]).size() : 1;
    const size_t nFirst = std::uniform_int_distribution<size_t>(0, nTotalPieces)(rng);
    // Without the test for zero, nTotalPieces - 1 would wrap round to a huge bound.
    const size_t nLost = nTotalPieces ? std::uniform_int_distribution<size_t>(0, nTotalPieces - 1)(rng) : 0;
    size_t nSeen = 0;
    std::bernoulli_distribution coin(dShare);
    // nSeen counts on across operations. With writes of 3 and 2 pieces and nFirst at 4, the first
    // write is whole and the second keeps one piece. Mode 0 matches no condition and loses
    // everything.
    for (size_t i : volatileData) {
        const size_t nPieces = m_ops[i].cKind == 'W' ? WritePieces(m_ops[i]).size() : 1;
        pieces[i].assign(nPieces, false);
        for (size_t p = 0; p < nPieces; ++p, ++nSeen) {
            pieces[i][p] = nMode == 1 || (nMode == 2 && coin(rng)) || (nMode == 3 && nSeen < nFirst) ||
                           (nMode == 4 && nSeen != nLost);
        }
        kept[i] = true;  // its pieces say what is kept
    }
    return Build(nIssued, kept, pieces);
}

// Names are replayed first and bytes after, joined by file id, so data follows its file through a
// rename. An empty entry in pieces means the operation is kept whole.
CutFolder CrashModel::Build(size_t nIssued, const std::vector<bool>& kept,
                            const std::vector<std::vector<bool>>& pieces) const {
    CutFolder folder;
    // Files from before start as unchanged with strBytes left empty, so the flag must be looked at
    // before the bytes.
    for (const auto& [strName, qwInode] : m_before.files) folder[strName] = CutFile{false, true, qwInode, ""};
    for (const std::string& strName : m_before.folders) folder[strName] = CutFile{true, false, 0, ""};
    for (size_t i = 0; i < nIssued; ++i) {
        const RecordedOp& op = m_ops[i];
        if (!kept[i] || !op.IsName()) continue;
        if (op.cKind == 'C') folder[op.strA] = CutFile{false, false, op.qwInode, ""};
        if (op.cKind == 'M') folder[op.strA] = CutFile{true, false, 0, ""};
        if (op.cKind == 'U') folder.erase(op.strA);
        // Without the check, operator[] would make an empty entry for a source that isn't there.
        // An existing target is replaced.
        if (op.cKind == 'R' && folder.count(op.strA)) {
            folder[op.strB] = folder[op.strA];
            folder.erase(op.strA);
        }
    }
    // The bytes of every file that was written to: its bytes before, and
    // the writes kept, in order.
    std::map<uint64_t, std::string> bytes;
    std::set<uint64_t> written;
    // Lost writes count here too: a file that lost all of them is reported as changed, holding its
    // old bytes.
    for (size_t i = 0; i < nIssued; ++i) {
        if (m_ops[i].cKind == 'W' || m_ops[i].cKind == 'T') written.insert(m_ops[i].qwInode);
    }
    for (const uint64_t qwInode : written) bytes[qwInode] = BytesBefore(qwInode);
    for (size_t i = 0; i < nIssued; ++i) {
        const RecordedOp& op = m_ops[i];
        if (!kept[i]) continue;
        std::string& str = bytes[op.qwInode];
        if (op.cKind == 'T') {
            const bool fKeep = i >= pieces.size() || pieces[i].empty() || pieces[i][0];
            if (fKeep) str.resize(op.qwOffset, '\0');
        } else if (op.cKind == 'W') {
            const std::vector<std::pair<uint64_t, uint64_t>> parts = WritePieces(op);
            for (size_t p = 0; p < parts.size(); ++p) {
                // A lost piece leaves what was there before, or zeros if a later piece lies beyond
                // the old end. A new file of 8192 bytes that lost its first piece reads as 4096
                // zeros and then data.
                if (i < pieces.size() && !pieces[i].empty() && !pieces[i][p]) continue;
                WriteAt(&str, op.qwOffset + parts[p].first, m_strData.data() + op.qwData + parts[p].first,
                        parts[p].second - parts[p].first);
            }
        }
    }
    for (auto& [strName, file] : folder) {
        if (file.fFolder || !written.count(file.qwInode)) continue;
        file.fUnchanged = false;
        file.strBytes = bytes[file.qwInode];
    }
    return folder;
}

}  // namespace testsupport
