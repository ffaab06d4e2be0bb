// The Win32 port's side of the notes a run adds on standard error
// (port_notes/run_notes.h): the disks of PLXCE_DSKn looked at read-only,
// paths in full, the console event that stopped the run, the lines
// themselves.

#include <string>

#include "port_notes/run_notes.h"
#include "port_win32/note_services.h"
#include "port_win32/port_internal.h"

namespace {

bool DescribeDisk(int nDevice, NoteDisk* pDisk) {
    port_win32::DeviceDescription description;
    if (!port_win32::DescribeDevice(nDevice, &description)) return false;
    pDisk->strName = description.strPath;
    pDisk->strModel.clear();
    pDisk->qwBytes = description.qwBytes;
    pDisk->info = description.info;
    return true;
}

// A path in full as the system resolves it; a path of the unit's flash
// volume ("\Hard Disk\...") as it stands.
NoteText FullPath(LPCWSTR pszPath) {
    const wchar_t szFlashVolume[] = L"\\Hard Disk";
    if (_wcsnicmp(pszPath, szFlashVolume, wcslen(szFlashVolume)) == 0) return pszPath;
    const DWORD cch = GetFullPathNameW(pszPath, 0, nullptr, nullptr);
    if (cch == 0) return pszPath;
    std::wstring full(cch, L'\0');
    const DWORD cchFull = GetFullPathNameW(pszPath, cch, full.data(), nullptr);
    if (cchFull == 0 || cchFull >= cch) return pszPath;
    full.resize(cchFull);
    return full;
}

void WriteLine(const NoteText& text) { port_win32::ErrorLine(port_win32::Utf8(text)); }

bool Silenced() { return port_win32::GetEnvWide(L"PLXCE_NOTES") == L"0"; }

}  // namespace

namespace port_win32 {

const NoteServices& PortNoteServices() {
    static const NoteServices services{DescribeDisk, ReadDeviceBytes, FullPath, StopCauseName, WriteLine, Silenced};
    return services;
}

}  // namespace port_win32
