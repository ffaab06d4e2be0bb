// Physical memory on the host: address-space reservations (VirtualAlloc) and
// the one piece of physical memory the tool reads, the 64 KiB BIOS window at
// 0xF0000 (VirtualCopy). The window comes from the file named by PLXCE_BIOS,
// else from /dev/mem.
//
// Every reservation is surrounded by one inaccessible guard page on each
// side, so a read that runs off either end of a mapped window faults instead
// of landing in some neighbouring mapping.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>

#include "platform/ce.h"
#include "port_linux/test_controls.h"

namespace {

constexpr uintptr_t BIOS_PHYS_START = 0xF0000;
constexpr uintptr_t BIOS_PHYS_BYTES = 0x10000;
// With PAGE_PHYSICAL the source address is the physical address / 256.
constexpr unsigned PHYSICAL_ADDRESS_SHIFT = 8;
constexpr const char* BIOS_FILE_VARIABLE = "PLXCE_BIOS";
constexpr const char* PHYSICAL_MEMORY_DEVICE = "/dev/mem";

std::mutex g_reservationLock;
// Reservations made by VirtualAlloc: usable start -> usable bytes (a whole
// number of pages; the guard pages lie outside).
std::map<uintptr_t, size_t> g_reservations;

size_t PageBytes() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

size_t RoundUpToPages(size_t cb) {
    size_t cbPage = PageBytes();
    return (cb + cbPage - 1) / cbPage * cbPage;
}

// True when [uStart, uStart + cb) lies inside one reservation. Caller holds
// g_reservationLock.
bool InsideReservation(uintptr_t uStart, size_t cb) {
    auto it = g_reservations.upper_bound(uStart);
    if (it == g_reservations.begin()) return false;
    it = std::prev(it);
    uintptr_t uEnd = it->first + it->second;
    return uStart >= it->first && uStart < uEnd && cb <= uEnd - uStart;
}

// Reads up to cb bytes at byte offset llOffset of fd into pDest; returns the
// bytes read (short at the end of the file) or -1 on an I/O error.
ssize_t ReadAt(int fd, BYTE* pDest, size_t cb, off_t llOffset) {
    size_t cbDone = 0;
    while (cbDone < cb) {
        ssize_t n = pread(fd, pDest + cbDone, cb - cbDone, llOffset + static_cast<off_t>(cbDone));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        cbDone += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(cbDone);
}

// Fills pDest (cb bytes, already zero) with the BIOS window image from the
// file pszPath, starting at physical uPhys. A short file leaves the rest
// zero. Returns ERROR_SUCCESS or the error to report.
DWORD ReadWindowFile(const char* pszPath, BYTE* pDest, size_t cb, uintptr_t uPhys) {
    int fd = open(pszPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
    DWORD dwError = ERROR_SUCCESS;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        dwError = ERROR_ACCESS_DENIED;
    } else if (ReadAt(fd, pDest, cb, static_cast<off_t>(uPhys - BIOS_PHYS_START)) < 0) {
        dwError = ERROR_READ_FAULT;
    }
    close(fd);
    return dwError;
}

// Fills pDest with cb bytes of physical memory at uPhys from /dev/mem.
// Returns ERROR_SUCCESS, or ERROR_ACCESS_DENIED when they cannot all be read.
DWORD ReadPhysicalMemory(BYTE* pDest, size_t cb, uintptr_t uPhys) {
    int fd = open(PHYSICAL_MEMORY_DEVICE, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ERROR_ACCESS_DENIED;
    ssize_t n = ReadAt(fd, pDest, cb, static_cast<off_t>(uPhys));
    close(fd);
    return n == static_cast<ssize_t>(cb) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// Gives [pStart, pStart + cb) fresh zero pages with the given protection,
// inside an existing reservation. Returns false when the kernel refuses.
bool ReplacePages(void* pStart, size_t cb, int nProtection) {
    void* p = mmap(pStart, cb, nProtection, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
    return p != MAP_FAILED;
}

}  // namespace

void* VirtualAlloc(void* pAddress, DWORD dwSize, DWORD flAllocationType, DWORD flProtect) {
    // The host supports what the tool asks for: a reservation anywhere.
    bool fProtectionKnown = flProtect == PAGE_NOACCESS || flProtect == PAGE_READONLY || flProtect == PAGE_READWRITE;
    if (pAddress != nullptr || dwSize == 0 || flAllocationType != MEM_RESERVE || !fProtectionKnown) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    size_t cbUsable = RoundUpToPages(dwSize);
    size_t cbGuard = PageBytes();
    void* pBase = mmap(nullptr, cbUsable + 2 * cbGuard, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (pBase == MAP_FAILED) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    uintptr_t uStart = reinterpret_cast<uintptr_t>(pBase) + cbGuard;
    std::lock_guard<std::mutex> lock(g_reservationLock);
    g_reservations[uStart] = cbUsable;
    return reinterpret_cast<void*>(uStart);
}

BOOL VirtualCopy(void* pDest, void* pSource, DWORD dwSize, DWORD flProtect) {
    uintptr_t uDest = reinterpret_cast<uintptr_t>(pDest);
    uintptr_t uPhys = reinterpret_cast<uintptr_t>(pSource) << PHYSICAL_ADDRESS_SHIFT;
    // Physical memory is read-only on the host; caching makes no difference.
    bool fProtectionOk =
        (flProtect & PAGE_PHYSICAL) != 0 && (flProtect & ~(PAGE_PHYSICAL | PAGE_NOCACHE)) == PAGE_READONLY;
    bool fSourceOk = (reinterpret_cast<uintptr_t>(pSource) >> (sizeof(uintptr_t) * 8 - PHYSICAL_ADDRESS_SHIFT)) == 0 &&
                     uPhys >= BIOS_PHYS_START && uPhys < BIOS_PHYS_START + BIOS_PHYS_BYTES &&
                     dwSize <= BIOS_PHYS_START + BIOS_PHYS_BYTES - uPhys;
    if (!fProtectionOk || !fSourceOk || dwSize == 0 || uDest % PageBytes() != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    std::lock_guard<std::mutex> lock(g_reservationLock);
    size_t cbPages = RoundUpToPages(dwSize);
    if (!InsideReservation(uDest, cbPages)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!ReplacePages(pDest, cbPages, PROT_READ | PROT_WRITE)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    BYTE* pbyDest = static_cast<BYTE*>(pDest);
    const char* pszFile = getenv(BIOS_FILE_VARIABLE);
    DWORD dwError = (pszFile != nullptr && pszFile[0] != 0) ? ReadWindowFile(pszFile, pbyDest, dwSize, uPhys)
                                                            : ReadPhysicalMemory(pbyDest, dwSize, uPhys);
    if (dwError != ERROR_SUCCESS || mprotect(pDest, cbPages, PROT_READ) != 0) {
        // Leave the region reserved and inaccessible, as before the call.
        ReplacePages(pDest, cbPages, PROT_NONE);
        SetLastError(dwError != ERROR_SUCCESS ? dwError : ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

void port_linux::ReleaseReservations() {
    std::lock_guard<std::mutex> lock(g_reservationLock);
    const size_t cbGuard = PageBytes();
    for (const auto& [uStart, cbUsable] : g_reservations) {
        munmap(reinterpret_cast<void*>(uStart - cbGuard), cbUsable + 2 * cbGuard);
    }
    g_reservations.clear();
}
