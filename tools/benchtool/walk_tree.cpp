// Walks the whole tree of the FAT16 volume of a unit disk file through the
// engine, descending into every folder, as the captures' walks do; prints
// what it met, how often each folder sector was read, and the walk's time.
// Usage: walk_tree <disk file>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>

#include "fat/fat_volume.h"
#include "fat/fat_walker.h"
#include "ondisk/fat_layout.h"
#include "ondisk/le.h"

namespace {

// The read callback takes nothing from the volume it is handed, so main must set this descriptor
// before OpenVolume.
int g_fd = -1;
// Keyed by a request's first sector: a read of several sectors counts once, under its start.
std::map<uint32_t, int> g_reads;

int ReadFromFile(FatVolume*, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer) {
    const size_t cb = static_cast<size_t>(dwCount) * 512;
    // A request larger than the buffer is refused before it is counted or read.
    if (cbBuffer < cb) return -1;
    ++g_reads[dwFirst];
    // A short read, as at the end of the file, fails like an error does.
    return pread(g_fd, pBuffer, cb, static_cast<off_t>(dwFirst) * 512) == static_cast<ssize_t>(cb) ? 0 : -1;
}

struct Counts {
    long lFiles = 0;
    long lFolders = 0;
};

int CountVisitor(FatVolume* pVolume, char16_t* pszPath, void* pUser, uint8_t* pEntries, int nIndex, int nRun) {
    auto* pCounts = static_cast<Counts*>(pUser);
    // The item lies nRun entries past nIndex: with nIndex 2 and nRun 3 it is entry 5, at byte 160.
    const uint8_t* pEntry = pEntries + static_cast<size_t>(nIndex + nRun) * DIR_ENTRY_BYTES;
    if (!IsItemEntry(pEntry)) return VISIT_CONTINUE;
    if ((pEntry[DIR_Attr] & ATTR_DIRECTORY) == 0) {
        ++pCounts->lFiles;
        return VISIT_CONTINUE;
    }
    ++pCounts->lFolders;
    // Recursion shares the path buffer and the counts; the inner walk's result becomes this
    // visit's answer to the outer walk.
    return WalkDirectory(pVolume, pszPath, LeGet16(pEntry, DIR_FstClusLO), pUser, CountVisitor);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: walk_tree <disk file>\n");
        return 2;
    }
    g_fd = open(argv[1], O_RDONLY);
    if (g_fd < 0) {
        perror(argv[1]);
        return 1;
    }
    FatVolume volume;
    // Zeroing must come before the callback is set, or it would wipe the pointer.
    memset(&volume, 0, sizeof(volume));
    volume.pfnReadSectors = ReadFromFile;
    uint8_t mbr[512], boot[512];
    if (OpenVolume(&volume, mbr, boot) != 0) {
        fprintf(stderr, "walk_tree: %s holds no volume the engine opens\n", argv[1]);
        return 1;
    }
    // Drops the reads made while opening, so the figures cover the walk alone.
    g_reads.clear();
    Counts counts;
    char16_t szPath[FAT_PATH_CHARS] = {0};
    const auto start = std::chrono::steady_clock::now();
    // Start cluster 0 means the root folder, which has no cluster number on FAT16.
    const int nResult = WalkDirectory(&volume, szPath, 0, &counts, CountVisitor);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    int nMostReads = 0;
    for (const auto& [dwSector, nReads] : g_reads) nMostReads = nReads > nMostReads ? nReads : nMostReads;
    printf("walk result %d: %ld files, %ld folders, %zu folder clusters read, at most %d time(s) each, %.1f ms\n",
           nResult, counts.lFiles, counts.lFolders, g_reads.size(), nMostReads,
           std::chrono::duration<double, std::milli>(elapsed).count());
    ReleaseVolume(&volume);
    close(g_fd);
    // Only a negative result fails the run; the counts are printed either way.
    return nResult < 0 ? 1 : 0;
}
