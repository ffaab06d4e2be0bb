// The Linux port's side of the notes a run adds on standard error
// (port_notes/run_notes.h): the disks of PLXCE_DSKn looked at read-only,
// host paths in full, the stop signal, the lines themselves.

#include <unistd.h>

#include <cstdio>
#include <string>

#include "port_linux/note_services.h"
#include "port_linux/port_internal.h"
#include "port_notes/run_notes.h"
#include "workstation/stop.h"
#include "workstation/text.h"

namespace {

bool DescribeDisk(int nDevice, NoteDisk* pDisk) {
    port_linux::DeviceDescription description;
    if (!port_linux::DescribeDevice(nDevice, &description)) return false;
    pDisk->strName = ws::Utf8ToUtf16(description.strPath);
    pDisk->strModel = ws::Utf8ToUtf16(description.strModel);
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
    const std::string strHost = port_linux::HostPath(pszPath);
    if (!strHost.empty() && strHost[0] == '/') return ws::Utf8ToUtf16(strHost);
    char szFolder[4096];
    if (getcwd(szFolder, sizeof(szFolder)) == nullptr) return ws::Utf8ToUtf16(strHost);
    return ws::Utf8ToUtf16(std::string(szFolder) + "/" + strHost);
}

void WriteLine(const NoteText& text) {
    fprintf(stderr, "plxce: %s\n", ws::Utf16ToUtf8(text).c_str());
    fflush(stderr);
}

bool Silenced() { return port_linux::GetEnvString("PLXCE_NOTES") == "0"; }

// The stop signal that ended the run ("SIGINT"), nullptr while none has arrived.
const char* StopCause() { return ws::StopRequested() ? ws::StopSignalName(ws::StopSignal()) : nullptr; }

}  // namespace

namespace port_linux {

const NoteServices& HostNoteServices() {
    static const NoteServices services{DescribeDisk, ReadDeviceBytes, FullPath, StopCause, WriteLine, Silenced};
    return services;
}

}  // namespace port_linux
