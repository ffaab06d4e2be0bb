/*
 * Keeps a compact image, laid out for another cluster size, in memory and serves reads of it, with
 * file data taken from the source image. Build runs the copy pass with SinkWrite and SinkLength as
 * its output, which fills m_pieces and m_qwLength. MapFileData then opens that layout, walks it
 * beside the source's tree and records in m_runs where each file's data lies in both. ReadAt joins
 * pieces and runs, and Reading::Store wraps it as the byte store that Open gives to an image
 * reader. Build has to succeed before the other calls are of use.
 */
#include "imagetool/engine/repacked_image.h"

#include <algorithm>
#include <cstring>

#include "imagetool/engine/pack.h"
#include "imagetool/engine/tree.h"
#include "io/io_result.h"
#include "workstation/files.h"

namespace {

// Compares the buffer with itself shifted by one byte: once the first byte is zero, equality makes
// all later ones zero too. The cb == 0 test also keeps pb[0] from being read in an empty buffer.
bool IsZero(const uint8_t* pb, size_t cb) { return cb == 0 || (pb[0] == 0 && memcmp(pb, pb + 1, cb - 1) == 0); }

// A file's data as the restore reads the image: its first cluster and size.
struct FileData {
    std::string strPath;
    uint16_t wFirst;
    uint32_t dwSize;
};

bool CollectFiles(FatVolume* pVolume, std::vector<FileData>* pFiles) {
    class Collector : public TreeVisitor {
      public:
        explicit Collector(std::vector<FileData>* pFiles) : m_pFiles(pFiles) {}
        TreeStep Item(const TreeEntry& e) override {
            // Empty files have no data to map. Both trees are collected by this same rule, so the
            // two lists still pair index by index.
            if (!e.fFolder && e.Size() != 0) m_pFiles->push_back(FileData{e.strPath, e.FirstCluster(), e.Size()});
            return TREE_CONTINUE;
        }

      private:
        std::vector<FileData>* m_pFiles;
    } collector(pFiles);
    return WalkTree(pVolume, nullptr, true, collector) == TREE_WALKED;
}

uint64_t ClusterOffset(const ImageVolume& v, uint16_t wCluster) {
    return v.store.qwBase + static_cast<uint64_t>(ClusterToSector(&v.volume, wCluster)) * SECTOR_BYTES;
}

}  // namespace

bool ReopenImage(const OpenedImage& from, OpenedImage* pTo, std::string* pstrError) {
    const ws::FileHandle fd = ws::DuplicateFile(from.reader.Handle());
    if (fd == ws::NO_FILE) {
        *pstrError = strerror(errno);
        return false;
    }
    if (!pTo->reader.OpenDescriptor(fd, from.reader.Path(), pstrError) || !ReadImageHeader(pTo, pstrError)) {
        return false;
    }
    pTo->kind = from.kind;
    return true;
}

int RepackedImage::SinkWrite(void* pContext, uint64_t qwOffset, const void* pBuffer, size_t cb) {
    auto* pSelf = static_cast<RepackedImage*>(pContext);
    if (IoFailed(OffsetInSinkFile(pSelf->m_fNoHeader, &qwOffset))) return IO_ERROR;
    const auto* pb = static_cast<const uint8_t*>(pBuffer);
    const uint64_t qwEnd = qwOffset + cb;
    // Raised before zeros are dropped below, so a zero write at the end still counts towards the
    // image's length.
    pSelf->m_qwLength = std::max(pSelf->m_qwLength, qwEnd);
    auto& pieces = pSelf->m_pieces;
    // The pieces this write meets or touches merge with it into one.
    auto first = pieces.upper_bound(qwOffset);
    // upper_bound gives the first piece that starts after qwOffset, so the one before may still
    // reach this write. With a 512-byte piece at 0, a write at 512 steps back to it, as 0 + 512 >=
    // 512.
    if (first != pieces.begin() && std::prev(first)->first + std::prev(first)->second.size() >= qwOffset) --first;
    auto last = first;
    bool fOverlaps = false;
    uint64_t qwStart = qwOffset, qwStop = qwEnd;
    for (; last != pieces.end() && last->first <= qwEnd; ++last) {
        const uint64_t qwPieceEnd = last->first + last->second.size();
        // Touching is not overlapping: that piece ends where the write at 512 begins, so fOverlaps
        // stays false. Zeros have to be stored only on an overlap, where they replace bytes
        // already held.
        fOverlaps = fOverlaps || (last->first < qwEnd && qwPieceEnd > qwOffset);
        qwStart = std::min(qwStart, last->first);
        qwStop = std::max(qwStop, qwPieceEnd);
    }
    // Zeros over nothing held yet are what a read gives there anyway.
    if (!fOverlaps && IsZero(pb, cb)) return IO_OK;
    std::vector<uint8_t> merged(static_cast<size_t>(qwStop - qwStart), 0);
    for (auto it = first; it != last; ++it) {
        memcpy(merged.data() + (it->first - qwStart), it->second.data(), it->second.size());
    }
    // The new bytes go in after the old pieces, so the later write wins where they overlap.
    memcpy(merged.data() + (qwOffset - qwStart), pb, cb);
    pieces.erase(first, last);
    pieces.emplace(qwStart, std::move(merged));
    return IO_OK;
}

int RepackedImage::SinkLength(void* pContext, uint64_t* pqwLength) {
    const auto* pSelf = static_cast<RepackedImage*>(pContext);
    *pqwLength = pSelf->m_qwLength + (pSelf->m_fNoHeader ? IMAGE_HEADER_BYTES : 0);
    return IO_OK;
}

bool RepackedImage::Build(const OpenedImage& source, uint32_t dwSpc, std::string* pstrError) {
    m_dwSpc = dwSpc;
    m_fNoHeader = !source.fHeader;
    m_qwLength = 0;
    m_pieces.clear();
    // The runs have to be empty before MapFileData, which reads the new layout through ReadAt.
    m_runs.clear();
    const std::string& strFrom = source.reader.Path();
    Pass pass;
    PackFailure failure;
    const ByteStore sink{this, nullptr, SinkWrite, SinkLength, nullptr};
    if (!OpenCompactSource(source, strFrom, dwSpc, true, pass, &failure) ||
        !CopyPass(pass, &sink, strFrom, strFrom, &failure)) {
        *pstrError = failure.strText;
        return false;
    }
    return MapFileData(source, pstrError);
}

// Pairs the files of the repacked tree with the source's: the copy core
// copies them in walk order, so the walks list them alike.
bool RepackedImage::MapFileData(const OpenedImage& source, std::string* pstrError) {
    OpenedImage layout, from;
    ImageVolume layoutVolume, fromVolume;
    // With no runs mapped yet, ReadAt does not turn to the source, so an empty store is enough to
    // read the header and the folders.
    const Reading noData{this, ByteStore{}};
    if (!Open(&layout, source.reader.Path(), &noData, pstrError) || !OpenImageTree(&layout, &layoutVolume, pstrError) ||
        !ReopenImage(source, &from, pstrError) || !OpenImageTree(&from, &fromVolume, pstrError)) {
        return false;
    }
    std::vector<FileData> repacked, original;
    if (!CollectFiles(&layoutVolume.volume, &repacked) || !CollectFiles(&fromVolume.volume, &original)) {
        *pstrError = "the directory tree cannot be walked";
        return false;
    }
    if (repacked.size() != original.size()) {
        *pstrError = "the repacked layout does not hold the image's files";
        return false;
    }
    const uint32_t cbSource = fromVolume.volume.dwBytesPerCluster;
    // Stands as it is when no file has data; otherwise the loop lowers it to the first run in the
    // source.
    m_qwFirstSource = source.reader.Length();
    for (size_t i = 0; i < repacked.size(); ++i) {
        const FileData& r = repacked[i];
        const FileData& o = original[i];
        // Pairing by walk order holds only if path and size agree; a mismatch ends the build
        // instead of giving one file another's data.
        if (r.strPath != o.strPath || r.dwSize != o.dwSize) {
            *pstrError = "the repacked layout does not hold " + o.strPath + " where the image does";
            return false;
        }
        // Rounds up to whole source clusters: 5000 bytes in 4096-byte clusters give (5000 + 4095)
        // / 4096 = 2 clusters, 8192 bytes. The 64-bit cast keeps a size near 4 GiB from wrapping
        // in the sum.
        const uint64_t qwBytes = (static_cast<uint64_t>(o.dwSize) + cbSource - 1) / cbSource * cbSource;
        const DataRun run{ClusterOffset(layoutVolume, r.wFirst), qwBytes, ClusterOffset(fromVolume, o.wFirst)};
        // Runs must ascend without overlapping, because ReadAt finds its first one by binary
        // search.
        if (!m_runs.empty() && run.qwStart < m_runs.back().qwStart + m_runs.back().qwBytes) {
            *pstrError = "the repacked layout's files are not in ascending order";
            return false;
        }
        m_runs.push_back(run);
        m_qwFirstSource = std::min(m_qwFirstSource, run.qwSource);
    }
    return true;
}

int RepackedImage::ReadAt(uint64_t qwOffset, void* pBuffer, size_t cb, const ByteStore& source) const {
    // Subtracting rather than adding keeps a huge qwOffset or cb from wrapping past the check.
    if (qwOffset > m_qwLength || cb > m_qwLength - qwOffset) return IO_DAMAGED;
    auto* pb = static_cast<uint8_t*>(pBuffer);
    // Ranges that neither a piece nor a run covers, dropped zero writes among them, keep these
    // zeros.
    memset(pb, 0, cb);
    const uint64_t qwEnd = qwOffset + cb;
    auto piece = m_pieces.upper_bound(qwOffset);
    if (piece != m_pieces.begin()) --piece;
    for (; piece != m_pieces.end() && piece->first < qwEnd; ++piece) {
        const uint64_t qwFrom = std::max(qwOffset, piece->first);
        const uint64_t qwTo = std::min(qwEnd, piece->first + piece->second.size());
        if (qwFrom < qwTo)
            memcpy(pb + (qwFrom - qwOffset), piece->second.data() + (qwFrom - piece->first), qwTo - qwFrom);
    }
    // Finds the first run that ends after qwOffset. With runs from 1000 to 3000 and from 3000 to
    // 4000, a read at 3000 passes over the first, as 3000 <= 3000, and starts with the second.
    auto run = std::lower_bound(m_runs.begin(), m_runs.end(), qwOffset,
                                [](const DataRun& r, uint64_t qw) { return r.qwStart + r.qwBytes <= qw; });
    for (; run != m_runs.end() && run->qwStart < qwEnd; ++run) {
        const uint64_t qwFrom = std::max(qwOffset, run->qwStart);
        const uint64_t qwTo = std::min(qwEnd, run->qwStart + run->qwBytes);
        if (qwFrom >= qwTo) continue;
        const int nRead = StoreReadAt(source, run->qwSource + (qwFrom - run->qwStart), pb + (qwFrom - qwOffset),
                                      static_cast<size_t>(qwTo - qwFrom));
        // Part of the buffer may be filled by now, so its content means nothing after a failure.
        if (IoFailed(nRead)) return nRead;
    }
    return IO_OK;
}

namespace {

int ReadRepacked(void* pContext, uint64_t qwOffset, void* pBuffer, size_t cb) {
    const auto* pReading = static_cast<const RepackedImage::Reading*>(pContext);
    return pReading->pImage->ReadAt(qwOffset, pBuffer, cb, pReading->source);
}

int RepackedLength(void* pContext, uint64_t* pqwBytes) {
    *pqwBytes = static_cast<const RepackedImage::Reading*>(pContext)->pImage->Length();
    return IO_OK;
}

}  // namespace

ByteStore RepackedImage::Reading::Store() const {
    // The context is this Reading itself, not a copy, so it has to outlive the store. The
    // const_cast only fits the void pointer; ReadRepacked and RepackedLength cast it back to
    // const.
    return ByteStore{const_cast<Reading*>(this), ReadRepacked, nullptr, RepackedLength, nullptr};
}

bool RepackedImage::Open(OpenedImage* pImage, const std::string& strName, const Reading* pReading,
                         std::string* pstrError) const {
    // The length is passed as it stands now, so the layout must be complete; the header is then
    // read through pReading's store.
    pImage->reader.OpenVirtual(strName, m_qwLength, pReading->Store());
    return ReadImageHeader(pImage, pstrError);
}
