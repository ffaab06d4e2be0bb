// The Linux port's side of the notes a run adds on standard error
// (port_notes/run_notes.h): the disks of PLXCE_DSKn looked at read-only,
// host paths in full, the stop signal, the lines themselves.

#include <unistd.h>

#include <cstdio>
#include <string>

#include "port_notes/run_notes.h"
#include "unit_os_linux/host_internal.h"
#include "unit_os_linux/host_notes.h"
#include "unit_os_linux/host_stop.h"

namespace {

bool DescribeDisk(int nDevice, NoteDisk* pDisk) {
    host::DeviceDescription description;
    if (!host::DescribeDevice(nDevice, &description)) return false;
    pDisk->strName = host::Utf8ToUtf16(description.strPath);
    pDisk->strModel = host::Utf8ToUtf16(description.strModel);
    pDisk->qwBytes = description.qwBytes;
    pDisk->info = description.info;
    return true;
}

// A host path relative to the working folder made absolute; a path of the
// unit's flash volume ("\Hard Disk\...") and an absolute one as they stand.
NoteText FullPath(LPCWSTR pszPath) {
    const std::u16string path(pszPath);
    constexpr char16_t FLASH_VOLUME[] = u"\\Hard Disk";
    if (_wcsnicmp(pszPath, FLASH_VOLUME, std::char_traits<char16_t>::length(FLASH_VOLUME)) == 0) return path;
    const std::string strHost = host::HostPath(pszPath);
    if (!strHost.empty() && strHost[0] == '/') return host::Utf8ToUtf16(strHost);
    char szFolder[4096];
    if (getcwd(szFolder, sizeof(szFolder)) == nullptr) return host::Utf8ToUtf16(strHost);
    return host::Utf8ToUtf16(std::string(szFolder) + "/" + strHost);
}

void WriteLine(const NoteText& text) {
    fprintf(stderr, "plxce: %s\n", host::Utf16ToUtf8(text).c_str());
    fflush(stderr);
}

bool Silenced() { return host::GetEnvString("PLXCE_NOTES") == "0"; }

// The stop signal that ended the run ("SIGINT"), nullptr while none has arrived.
const char* StopCause() { return host::StopRequested() ? host::StopSignalName(host::StopSignal()) : nullptr; }

}  // namespace

namespace host {

const NoteServices& HostNoteServices() {
    static const NoteServices services{DescribeDisk, ReadDeviceBytes, FullPath, StopCause, WriteLine, Silenced};
    return services;
}

}  // namespace host
