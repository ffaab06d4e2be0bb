// The compact images plxce-image makes with the compact capture's own copy
// core (convert, repack, capture, and the repack on the fly of write): the
// source of one copy, opened afresh for each pass, and the two passes of
// image_writer.h that make an image with its IMAGE.sha256.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "capture/capture_support.h"
#include "capture/compact_copy.h"
#include "disk/disk_geometry.h"
#include "fat/fat_exclusion.h"
#include "imagetool/engine/image_open.h"
#include "settings/image_ini.h"

// One copy of a source into an image: made afresh for each pass.
struct Pass {
    std::unique_ptr<CopyContext> pContext = std::make_unique<CopyContext>();
    VolumeStore store{};
    SourceOverlay overlay;  // convert, capture: the changes the unit's capture makes, in this layer
    FolderExclusion exclusion;
    DataMask mask;
    FatVolume layout{};  // the image volume's layout
    CompactHeaderFields fields{};
    char szList[BIOS_LIST_RESULT_BYTES] = {};
};

// Why a pass could not be made: the file it is about, and the reason.
struct PackFailure {
    std::string strFile;
    std::string strText;
};

// The sources. Each opens pass's source volume, checks it as the compact
// capture does, and sets up the image's MBR, boot record, layout and header
// fields; with fLayout, file data then reads as zeros (the layout pass).
// False with the reason.
//
// convert: a flat image's first partition, "\Documents and Settings" left
// out in a copy-on-write layer.
bool OpenFlatSource(const OpenedImage& image, const std::string& strFrom, bool fLayout, Pass& pass,
                    PackFailure* pFailure);
// capture: a unit's disk, with the capture date `now` stamped and the
// folder left out in the layer (ChangeCaptureSource, as plxce -imgcopy),
// the header's geometry the disk's as plxce sees it.
bool OpenCaptureSource(const ImageReader& disk, const DiskGeometry& geometry, const SYSTEMTIME& now, bool fLayout,
                       Pass& pass, PackFailure* pFailure);
// repack: a compact image read as the restore reads it, re-laid for dwSpc
// sectors per cluster; the header kept but for its sectorCount.
bool OpenCompactSource(const OpenedImage& image, const std::string& strFrom, uint32_t dwSpc, bool fLayout, Pass& pass,
                       PackFailure* pFailure);

// The copy of one pass into *pSink: the image volume set up, the tree
// copied, the fixed structures and the header written.
bool CopyPass(Pass& pass, const ByteStore* pSink, const std::string& strFrom, const std::string& strTo,
              PackFailure* pFailure);

struct PackResult {
    std::string strHex;
    uint32_t dwSectorsPerCluster = 0;
    uint32_t cbCluster = 0;
    uint32_t dwClustersUsed = 0;
};

// Both passes into a new image at strTo (fNoHeader: it has no header),
// its sum beside it and the image in place; the data pass's progress on
// standard error when fProgress. open(fLayout, pass, pFailure) opens a
// pass's source.
using PassOpener = std::function<bool(bool fLayout, Pass& pass, PackFailure* pFailure)>;
bool Pack(const PassOpener& open, const std::string& strFrom, const std::string& strTo, bool fNoHeader, bool fProgress,
          PackResult* pResult, PackFailure* pFailure);
// Reports a failure of Pack (or of a capture's own writing) on standard
// error and in JSON: its text, or, after a stop signal, that the run was
// stopped, no image was made, and strSource was only read. Returns false.
bool ReportPackFailure(const PackFailure& failure, const std::string& strSource, bool fJson);
