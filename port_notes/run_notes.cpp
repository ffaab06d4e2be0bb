#include "port_notes/run_notes.h"

#include <cstring>

#include "capture/image_output.h"
#include "ondisk/le.h"
#include "port_notes/disk_notes.h"
#include "port_notes/option_notes.h"
#include "restore/image_file.h"
#include "restore/restore.h"

namespace {

void Write(const NoteServices& services, const NoteText& line) {
    if (!line.empty()) services.pfnWriteLine(line);
}

void OnIgnoredOption(void* pContext, LPCWSTR pszToken) {
    Write(*static_cast<const NoteServices*>(pContext), IgnoredOptionLine(pszToken));
}

bool WritesDisk(RunMode mode) { return mode == MODE_RESTORE || mode == MODE_WRITEFLAT; }

const char* OperationName(RunMode mode) {
    switch (mode) {
        case MODE_RESTORE:
            return "restore";
        case MODE_WRITEFLAT:
            return "flat write";
        case MODE_FLATCOPY:
            return "flat capture";
        case MODE_IMGCOPY:
            return "compact capture";
    }
    return "run";
}

// DSKn: as the device layer names it: the low 8 bits of the number.
int DeviceNumber(const RunNotes& notes) { return notes.command.nDevice & 0xFF; }

// The disk as the port describes it, and the geometry the tool's DiskDevice
// will work out from it: from the device's answer and its sector 0, read
// as DiskDevice::Open reads it (one sector into a 512-byte buffer).
bool LearnDisk(const NoteServices& services, RunNotes* pNotes, uint8_t* pSector0, bool* pfSector0) {
    const int nDevice = DeviceNumber(*pNotes);
    if (!services.pfnDescribeDisk(nDevice, &pNotes->disk)) return false;
    const DWORD dwSectorBytes = pNotes->disk.info.di_bytes_per_sect;
    memset(pSector0, 0, SECTOR_BYTES);
    *pfSector0 = dwSectorBytes != 0 && dwSectorBytes <= SECTOR_BYTES &&
                 services.pfnReadDisk(nDevice, 0, pSector0, dwSectorBytes);
    DeriveDiskGeometry(pNotes->disk.info, *pfSector0 ? pSector0 : nullptr, &pNotes->geometry);
    return true;
}

// Runs the restore's and the flat write's own plans over the image and the
// disk, without the BIOS family check (which reads the unit's firmware).
void PlanTheRun(RunNotes* pNotes) {
    ImageFile file;
    uint64_t qwLength = 0;
    if (!IsPlainFile(pNotes->command.szImageFile) || !file.Open(pNotes->command.szImageFile) ||
        !file.Length(&qwLength)) {
        return;
    }
    const ByteStore image = file.Store();
    const DiskGeometry& g = pNotes->geometry;
    pNotes->fPlanned = true;
    pNotes->restore = PLAN_FLAT;
    if (pNotes->command.mode == MODE_RESTORE) {
        const RestoreTarget target{g.dwSectorsPerTrack, g.dwHeads, g.dwCylinders, g.dwBytesPerSector};
        const PlanHooks hooks{nullptr, nullptr, nullptr};
        pNotes->restore = PlanRestore(image, qwLength, target, hooks, &pNotes->restorePlan, &pNotes->restoreRefusal);
    }
    if (pNotes->restore == PLAN_FLAT) {
        const FlatPlanHooks hooks{nullptr, nullptr, nullptr};
        pNotes->fFlatAccepted = PlanFlatWrite(image, qwLength, FlatTarget{g.dwBytesPerSector, g.dwTotalSectors}, hooks,
                                              &pNotes->flatPlan, &pNotes->flatRefusal);
    }
}

// Before a restore or a flat write: the image and the disk it is about to
// overwrite, or the image's full path when it is missing.
void NoteDiskWrite(const NoteServices& services, RunNotes* pNotes) {
    const CommandLine& command = pNotes->command;
    const NoteText operation = Ascii(OperationName(command.mode));
    const NoteText strImage = services.pfnFullPath(command.szImageFile);
    if (GetFileAttributesW(command.szImageFile) == INVALID_FILE_ATTRIBUTES) {
        Write(services, Ascii("the image file ") + strImage + Ascii(" does not exist"));
        return;
    }
    const bool fFlatWrite = command.mode == MODE_WRITEFLAT;
    pNotes->fImage = ReadImageFacts(command.szImageFile, fFlatWrite, &pNotes->image);
    if (pNotes->fImage) {
        Write(services,
              operation + Ascii(" from ") + strImage + Ascii(": ") + DescribeImage(pNotes->image, fFlatWrite));
    }
    if (pNotes->fDisk) {
        Write(services, operation + Ascii(" onto ") + DescribeDisk(DeviceNumber(*pNotes), pNotes->disk) +
                            Ascii(": everything on it is overwritten"));
        PlanTheRun(pNotes);
    }
}

// Before a capture: the disk it reads and the file it makes, and what it
// replaces there.
void NoteCapture(const NoteServices& services, RunNotes* pNotes) {
    const CommandLine& command = pNotes->command;
    const NoteText operation = Ascii(OperationName(command.mode));
    if (pNotes->fDisk) {
        Write(services, operation + Ascii(" of ") + DescribeDisk(DeviceNumber(*pNotes), pNotes->disk));
    }
    NoteText line = operation + Ascii(" into ") + services.pfnFullPath(command.szImageFile);
    pNotes->fImage = ReadImageFacts(command.szImageFile, false, &pNotes->image);
    if (pNotes->fImage) {
        line += Ascii(", which it replaces once complete (now ") + DescribeImage(pNotes->image, false) + Ascii(")");
    }
    Write(services, line);
}

// After a successful restore: the partition as the disk now says it is,
// and where it goes beyond what the unit would have done.
void NoteRestoredDisk(const NoteServices& services, const RunNotes& notes) {
    const int nDevice = DeviceNumber(notes);
    uint8_t mbr[SECTOR_BYTES];
    uint8_t boot[SECTOR_BYTES];
    RestoredPartition partition{};
    if (!services.pfnReadDisk(nDevice, 0, mbr, SECTOR_BYTES)) return;
    const uint64_t qwBoot = static_cast<uint64_t>(LeGet32(mbr, MBR_PART1_LBA)) * SECTOR_BYTES;
    if (!services.pfnReadDisk(nDevice, qwBoot, boot, SECTOR_BYTES) || !ReadRestoredPartition(mbr, boot, &partition)) {
        return;
    }
    const RestorePlan& plan = notes.restorePlan;
    Write(services, RestoredLayoutLine(nDevice, partition, notes.disk.qwBytes, notes.geometry, plan));
    // Said only of the layout the plan foresaw, which the disk shows.
    const bool fAsPlanned = partition.dwStart == notes.geometry.dwSectorsPerTrack &&
                            partition.dwSectors == plan.layout.dwPartitionSectors &&
                            partition.bSecPerClus == plan.layout.bSecPerClus;
    if (fAsPlanned && plan.layout.nRow < 0) Write(services, UnitRuleLine(nDevice, notes.geometry, plan));
}

// After a capture a stop cut short: no image, and what is left of it.
void NoteStoppedCapture(const NoteServices& services, const RunNotes& notes, const char* pszCause) {
    const CommandLine& command = notes.command;
    NoteText line = Ascii("the ") + Ascii(OperationName(command.mode)) + Ascii(" was stopped by ") + Ascii(pszCause) +
                    Ascii(": no image was made at ") + services.pfnFullPath(command.szImageFile);
    if (notes.fImage) line += Ascii(" (the file there is as it was)");
    const NoteText strPartial = NoteText(command.szImageFile) + szPartialSuffix;
    if (GetFileAttributesW(strPartial.c_str()) != INVALID_FILE_ATTRIBUTES) {
        line += Ascii("; ") + services.pfnFullPath(strPartial.c_str()) +
                Ascii(" is left, incomplete, and no reader takes it: delete it");
    } else {
        line += Ascii("; nothing of it is left");
    }
    Write(services, line);
}

}  // namespace

void NoteBeforeRun(const NoteServices& services, LPCWSTR pszCommandLine, RunNotes* pNotes) {
    *pNotes = RunNotes{};
    pNotes->fSilenced = services.pfnSilenced();
    const ParseObserver observer{const_cast<NoteServices*>(&services), OnIgnoredOption};
    ParseCommandLine(pszCommandLine, &pNotes->command, pNotes->fSilenced ? nullptr : &observer);
    if (pNotes->fSilenced || pNotes->command.action != ACTION_RUN) return;
    uint8_t sector0[SECTOR_BYTES];
    bool fSector0 = false;
    pNotes->fDisk = LearnDisk(services, pNotes, sector0, &fSector0);
    if (WritesDisk(pNotes->command.mode)) {
        NoteDiskWrite(services, pNotes);
    } else {
        NoteCapture(services, pNotes);
    }
    if (fSector0) Write(services, PartitionStartLine(DeviceNumber(*pNotes), sector0, pNotes->geometry));
}

void NoteAfterRun(const NoteServices& services, const RunNotes& notes, int nResult) {
    if (notes.fSilenced || notes.command.action != ACTION_RUN) return;
    const int nDevice = DeviceNumber(notes);
    if (!WritesDisk(notes.command.mode)) {
        const char* pszCause = services.pfnStopCause();
        if (pszCause != nullptr && nResult != 0) NoteStoppedCapture(services, notes, pszCause);
        return;
    }
    if (!notes.fPlanned) return;
    if (notes.restore == PLAN_COMPACT && nResult == RESTORE_OK) NoteRestoredDisk(services, notes);
    // A refusal's result, not a declined confirmation's (1): the run got as
    // far as the refusal.
    if (notes.restore == PLAN_REFUSED && nResult == RESTORE_FAILED) {
        Write(services, RestoreSizeLine(nDevice, notes.geometry, notes.restorePlan, notes.restoreRefusal.pszMessage));
    }
    if (notes.restore == PLAN_FLAT && !notes.fFlatAccepted && nResult == notes.flatRefusal.nResult &&
        notes.flatRefusal.pszMessage == szFlatTargetTooSmall) {
        Write(services, FlatSizeLine(nDevice, notes.geometry, notes.flatPlan));
    }
}
