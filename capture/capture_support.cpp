#include "capture/capture_support.h"

#include <cstdarg>
#include <new>

#include "capture/date_stamp.h"
#include "fat/fat_exclusion.h"
#include "fat/fat_walker.h"
#include "ondisk/fat_layout.h"
#include "ondisk/le.h"

namespace {

// Room for directory clusters the exclusion marks beyond those counted
// before the volume went off line (the OS may have added some since).
constexpr uint32_t SPARE_FOLDER_CLUSTERS = 16;

// Counts the clusters of every folder chain inside the target (itself
// included): the directory clusters its exclusion will mark.
struct FolderCount {
    const char16_t* pszTarget;
    uint64_t qwClusters = 0;
};

int CountFoldersVisitor(FatVolume* pVolume, char16_t* pszPath, void* pUser, uint8_t* pEntries, int nIndex, int nRun) {
    auto* pCount = static_cast<FolderCount*>(pUser);
    const uint8_t* pShort = pEntries + static_cast<size_t>(nIndex + nRun) * DIR_ENTRY_BYTES;
    if (!IsItemEntry(pShort) || !(pShort[DIR_Attr] & ATTR_DIRECTORY)) return VISIT_CONTINUE;
    const int nRelation = ComparePath(pCount->pszTarget, pszPath);
    if (nRelation != PATH_SAME && nRelation != PATH_BELOW) return VISIT_CONTINUE;
    const uint16_t wFirst = LeGet16(pShort, DIR_FstClusLO);
    const int32_t nChain = CountChain(pVolume, wFirst);
    if (nChain < 0) return nChain;
    pCount->qwClusters += static_cast<uint32_t>(nChain);
    return WalkDirectory(pVolume, pszPath, wFirst, pUser, CountFoldersVisitor);
}

}  // namespace

bool IsPathOnCapturedDisk(LPCWSTR pszPath) {
    auto isSeparator = [](WCHAR c) { return c == TEXT('\\') || c == TEXT('/'); };
    // "DSKn:" names a block device, whatever n is.
    if (_wcsnicmp(pszPath, TEXT("DSK"), 3) == 0) {
        size_t i = 3;
        while (pszPath[i] >= TEXT('0') && pszPath[i] <= TEXT('9')) ++i;
        if (i > 3 && pszPath[i] == TEXT(':')) return true;
    }
    static const WCHAR szMount[] = TEXT("Hard Disk");
    constexpr size_t cchMount = sizeof(szMount) / sizeof(szMount[0]) - 1;
    size_t i = 0;
    while (isSeparator(pszPath[i])) ++i;
    if (i == 0 || _wcsnicmp(pszPath + i, szMount, cchMount) != 0) return false;
    const WCHAR cAfter = pszPath[i + cchMount];
    return cAfter == 0 || isSeparator(cAfter);
}

void DeferredReport::Keep(bool fError, LPCWSTR pszFormat, va_list args) {
    if (m_fPending) return;
    m_szText[REPORT_CHARS - 1] = 0;
    _vsnwprintf(m_szText, REPORT_CHARS - 1, pszFormat, args);
    m_fError = fError;
    m_fPending = true;
}

void DeferredReport::Info(LPCWSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    Keep(false, pszFormat, args);
    va_end(args);
}

void DeferredReport::Error(LPCWSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    Keep(true, pszFormat, args);
    va_end(args);
}

void DeferredReport::Emit(HWND hWnd) {
    if (!m_fPending) return;
    m_fPending = false;
    if (m_fError) {
        ReportError(hWnd, TEXT("%s"), m_szText);
    } else {
        ReportInfo(hWnd, TEXT("%s"), m_szText);
    }
}

bool UnitOffline::TakeOffline() {
    // A store with no volume on line (no partition table, say) has nothing
    // to take off line, and nothing to mount again afterwards.
    if (!m_pDevice->IsMounted()) return true;
    m_fOffline = true;
    return m_pDevice->Dismount() != 0;
}

bool UnitOffline::BringBack() {
    if (!m_fOffline) return true;
    m_fOffline = false;
    return m_pDevice->Remount() != 0;
}

bool ReserveSourceOverlay(FatVolume* pVolume, SourceOverlay* pSource) {
    FolderCount count{szExcludedFolder};
    char16_t szPath[FAT_PATH_CHARS] = {0};
    // A tree that cannot be walked now is refused by the exclusion later,
    // when the folder is there; the room reserved then does not matter.
    (void)WalkDirectory(pVolume, szPath, 0, &count, CountFoldersVisitor);
    const uint64_t qwClusters = 1 + 2 * count.qwClusters + SPARE_FOLDER_CLUSTERS;
    const uint64_t qwSectors =
        2ull * pVolume->wFatSectors + pVolume->wRootSectors + qwClusters * pVolume->wSectorsPerCluster;
    if (qwSectors > UINT32_MAX / SECTOR_BYTES) return false;
    pSource->pCluster.reset(new (std::nothrow) uint8_t[pVolume->dwBytesPerCluster]);
    return pSource->pCluster && OverlayReserve(&pSource->overlay, static_cast<uint32_t>(qwSectors));
}

SourceChangeFailure ChangeCaptureSource(FatVolume* pVolume, SourceOverlay* pSource, const SYSTEMTIME* pNow) {
    InstallOverlay(pVolume, &pSource->overlay);
    SYSTEMTIME now;
    if (pNow) {
        now = *pNow;
    } else {
        GetLocalTime(&now);
    }
    if (WriteModDate(pVolume, now, pSource->pCluster.get()) < 0) return SOURCE_STAMP_FAILED;
    try {
        FolderExclusion exclusion;
        if (BeginFolderExclusion(pVolume, &exclusion) != IO_OK) return SOURCE_EXCLUSION_FAILED;
    } catch (const std::bad_alloc&) {
        // The plan's memory: a failure like any other, never the end of the
        // process while the unit's volume is off line.
        return SOURCE_EXCLUSION_FAILED;
    }
    return SOURCE_CHANGED;
}
