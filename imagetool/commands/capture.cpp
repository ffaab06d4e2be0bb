// plxce-image capture: a unit's disk in a reader captured as plxce -imgcopy
// (or -flatcopy) captures it, with the same copy-on-write changes (the
// capture date stamped into IMAGE.INI, "\Documents and Settings" left out)
// laid over the disk in memory: the disk is only ever read, and held
// against other programs while it is. The compact image is made by the
// compact capture's own copy core (pack.h), the flat one sector for sector
// with the overlay laid over; both as a temporary file beside the
// destination, flushed and renamed into place with IMAGE.sha256.

#include <cstring>
#include <iostream>
#include <vector>

#include "capture/capture_source.h"
#include "capture/flat_header.h"
#include "imagetool/commands/commands.h"
#include "imagetool/engine/host_disk.h"
#include "imagetool/engine/image_writer.h"
#include "imagetool/engine/output.h"
#include "imagetool/engine/pack.h"
#include "imagetool/engine/progress.h"
#include "imagetool/engine/sha256.h"
#include "ondisk/le.h"
#include "workstation/clock.h"
#include "workstation/files.h"
#include "workstation/page_buffer.h"
#include "workstation/stop.h"

namespace {

constexpr uint32_t CAPTURE_READ_SECTORS = 2048;  // 1 MiB per read of the disk

// The disk's first partition as the flat capture checks it, and the
// changes of the unit's capture in the overlay.
struct FlatSource {
    VolumeStore store{};
    FatVolume volume{};
    uint8_t mbr[SECTOR_BYTES] = {};
    uint8_t bootSector[SECTOR_BYTES] = {};
    SourceOverlay overlay;
    char szList[BIOS_LIST_RESULT_BYTES] = {};
    bool fList = false;
    ~FlatSource() { ReleaseVolume(&volume); }
};

bool OpenFlatCaptureSource(const ImageReader& disk, const DiskGeometry& geometry, const SYSTEMTIME& now,
                           FlatSource* pSource, std::string* pstrError) {
    FlatSource& s = *pSource;
    s.store = VolumeStore{&disk, 0};
    s.volume.pDevice = &s.store;
    s.volume.pfnReadSectors = ReadStoreSectors;
    if (OpenVolume(&s.volume, s.mbr, s.bootSector) != IO_OK) {
        *pstrError = "the disk's first partition is not a FAT16 volume that can be read";
        return false;
    }
    // The copy takes whole cylinders: a partition that ends beyond them
    // would lose its tail.
    const uint64_t qwEnd = static_cast<uint64_t>(LeGet32(s.mbr, MBR_PART1_LBA)) + LeGet32(s.mbr, MBR_PART1_SECTORS);
    if (qwEnd > geometry.dwTotalSectors) {
        *pstrError = "the first partition ends past the last whole cylinder (sector " + std::to_string(qwEnd) + " of " +
                     std::to_string(geometry.dwTotalSectors) + "); --heads and --spt give the geometry";
        return false;
    }
    const int nList = FindBiosListSetting(&s.volume, s.szList);
    if (nList < 0) {
        *pstrError = "IMAGE.INI cannot be read (its PLXBIOS list goes into the header)";
        return false;
    }
    s.fList = nList == SETTING_FOUND;
    if (!ReserveSourceOverlay(&s.volume, &s.overlay)) {
        *pstrError = "not enough memory for the copy-on-write layer";
        return false;
    }
    switch (ChangeCaptureSource(&s.volume, &s.overlay, now)) {
        case SOURCE_CHANGED:
            return true;
        case SOURCE_STAMP_FAILED:
            *pstrError = "IMAGE.INI cannot be read to stamp the capture date";
            return false;
        case SOURCE_EXCLUSION_FAILED:
            break;
    }
    *pstrError = "\"\\Documents and Settings\" cannot be left out";
    return false;
}

// The flat image: the final header, then every sector of the whole
// cylinders with the overlay laid over, hashed as it is written (the
// writer keeps the header from the file until the sectors are flushed).
// False with the failure: the disk's, or the image's with its cause.
bool CaptureFlat(const ImageReader& disk, const DiskGeometry& geometry, const SYSTEMTIME& now,
                 const CaptureOptions& options, std::string* pstrHex, PackFailure* pFailure) {
    FlatSource source;
    pFailure->strFile = options.strDisk;
    if (!OpenFlatCaptureSource(disk, geometry, now, &source, &pFailure->strText)) return false;
    uint8_t header[IMAGE_HEADER_BYTES];
    BuildFlatPlaceholderHeader(header, geometry.dwBytesPerSector, geometry.dwSectorsPerTrack, geometry.dwHeads,
                               geometry.dwCylinders, source.fList ? source.szList : nullptr);
    CompleteFlatHeader(header, geometry.dwTotalSectors);
    ImageWriter writer;
    const auto imageFailed = [&](const std::string& strText) {
        *pFailure = {options.strImage, strText + "; nothing was replaced"};
        return false;
    };
    std::string strError;
    if (!writer.Create(options.strImage, false, &strError)) {
        *pFailure = {options.strImage, strError};
        return false;
    }
    const ByteStore& sink = *writer.Sink();
    const uint64_t qwLength = IMAGE_HEADER_BYTES + static_cast<uint64_t>(geometry.dwTotalSectors) * SECTOR_BYTES;
    ws::PageBuffer room;
    if (!room.Allocate(static_cast<size_t>(CAPTURE_READ_SECTORS) * SECTOR_BYTES)) return imageFailed("out of memory");
    uint8_t* const buffer = room.Data();
    memset(buffer, 0, room.Size());
    const auto writeFailed = [&] {
        return imageFailed(std::string("the destination cannot be written: ") + strerror(writer.WriteErrno()));
    };
    // The layout pass: the header, and the length (the data as a hole).
    if (StoreWriteAt(sink, 0, header, IMAGE_HEADER_BYTES) != 0 ||
        (qwLength > IMAGE_HEADER_BYTES &&
         StoreWriteAt(sink, qwLength - SECTOR_BYTES, buffer, SECTOR_BYTES) != 0)) {
        return writeFailed();
    }
    Progress progress(ProgressWanted(options.fQuiet, options.fJson));
    if (!writer.BeginDataPass(&progress, &strError)) return imageFailed(strError);
    for (uint32_t dwNext = 0; dwNext < geometry.dwTotalSectors;) {
        const uint32_t n = std::min(CAPTURE_READ_SECTORS, geometry.dwTotalSectors - dwNext);
        const size_t cb = static_cast<size_t>(n) * SECTOR_BYTES;
        if (!disk.Read(static_cast<uint64_t>(dwNext) * SECTOR_BYTES, buffer, cb)) {
            *pFailure = {options.strDisk, "the disk's sector " + std::to_string(dwNext) +
                                              " cannot be read: " + strerror(disk.LastErrno())};
            return false;
        }
        ApplyOverlay(source.overlay.overlay, dwNext, n, buffer);
        const uint64_t qwOffset = IMAGE_HEADER_BYTES + static_cast<uint64_t>(dwNext) * SECTOR_BYTES;
        if (StoreWriteAt(sink, qwOffset, buffer, cb) != 0) {
            return writeFailed();
        }
        dwNext += n;
    }
    pFailure->strFile = options.strImage;
    if (!writer.Finish(pstrHex, &strError)) return imageFailed(strError);
    return writer.Commit(*pstrHex, &pFailure->strText);
}

std::string DateText(const SYSTEMTIME& now) {
    char sz[32];
    snprintf(sz, sizeof(sz), "%02u/%02u/%04u %02u:%02u", now.wMonth, now.wDay, now.wYear, now.wHour, now.wMinute);
    return sz;
}

// The disk, held and read only, with the geometry plxce sees on it.
bool OpenSourceDisk(const CaptureOptions& options, HostDisk* pDisk, DiskGeometry* pGeometry, std::string* pstrError) {
    if (!pDisk->Open(options.strDisk, false, FindSystemDisks(), pstrError)) return false;
    ws::ObjectKey image;
    if (ws::IdentityOfPath(options.strImage, &image) && pDisk->IsFile(image)) {
        *pstrError = "the image would replace the disk it captures";
        return false;
    }
    GeometryOptions geometry;
    geometry.fHeadsGiven = options.heads.has_value();
    geometry.dwHeads = options.heads.value_or(0);
    geometry.fSectorsPerTrackGiven = options.sectorsPerTrack.has_value();
    geometry.dwSectorsPerTrack = options.sectorsPerTrack.value_or(0);
    if (!pDisk->PlxceGeometry(geometry, pGeometry, pstrError)) return false;
    if (pGeometry->dwBytesPerSector != SECTOR_BYTES) {
        *pstrError = "its sectors are " + std::to_string(pGeometry->dwBytesPerSector) + " bytes: a unit's are 512";
        return false;
    }
    return true;
}

// The disk as the capture reads it, read only and in sequence (the disk's
// byte store, host_disk.h: after a stop signal every read fails, so that
// the capture ends at its next read and leaves no image behind).
void OpenDiskReader(HostDisk& disk, const std::string& strDisk, ImageReader* pReader) {
    pReader->OpenVirtual(strDisk, disk.Bytes(), disk.ReadStore());
    pReader->StreamSequentialReads();
}

// What a finished capture made, as text or JSON.
void PrintCaptured(const CaptureOptions& options, const SYSTEMTIME& now, const std::string& strHex) {
    if (options.fJson) {
        PrintJson(Json{{"disk", options.strDisk},
                       {"image", options.strImage},
                       {"kind", options.fFlat ? "flat" : "compact"},
                       {"captureDate", DateText(now)},
                       {"sha256", strHex},
                       {"sumFile", SumFilePath(options.strImage)}});
    } else {
        std::cout << "captured " << options.strDisk << " -> " << options.strImage << " ("
                  << (options.fFlat ? "flat" : "compact") << ", capture date " << DateText(now) << "); its SHA-256 in "
                  << SumFilePath(options.strImage) << "\n";
    }
}

}  // namespace

int RunCapture(const CaptureOptions& options) {
    HostDisk disk;
    DiskGeometry geometry{};
    std::string strError;
    if (!OpenSourceDisk(options, &disk, &geometry, &strError)) {
        ReportFailure(options.strDisk, strError, options.fJson);
        return EXIT_FAILS;
    }
    ws::InstallStopHandlers();
    ImageReader reader;
    OpenDiskReader(disk, options.strDisk, &reader);
    // One capture date for everything the capture stamps: the clock's, or
    // the fixed one of PLXCE_LOCAL_TIME.
    const ws::CivilTime t = ws::LocalTime();
    const SYSTEMTIME now{t.wYear, t.wMonth, t.wDayOfWeek, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
    std::string strHex;
    PackResult packed;
    PackFailure failure{options.strDisk, ""};
    bool fCaptured = false;
    if (options.fFlat) {
        fCaptured = CaptureFlat(reader, geometry, now, options, &strHex, &failure);
    } else {
        auto open = [&](bool fLayout, Pass& pass, PackFailure* pFailure) {
            return OpenCaptureSource(reader, geometry, now, fLayout, pass, pFailure);
        };
        fCaptured = Pack(open, options.strDisk, options.strImage, false, ProgressWanted(options.fQuiet, options.fJson),
                         &packed, &failure);
        strHex = packed.strHex;
    }
    if (!fCaptured) {
        ReportPackFailure(failure, options.strDisk, options.fJson);
        return EXIT_FAILS;
    }
    PrintCaptured(options, now, strHex);
    return EXIT_GOOD;
}
