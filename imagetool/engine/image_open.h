// An image file as plxce-image sees it: its header (present, valid, type),
// the kind the restore takes it for, and the FAT volume it holds, opened
// through the product's FAT engine over the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fat/fat_volume.h"
#include "image/image_header.h"
#include "imagetool/engine/image_reader.h"
#include "ondisk/fat_layout.h"

enum ImageKind {
    KIND_FLAT,     // a valid header says flat (type 2), or a headerless disk whose first partition opens
    KIND_COMPACT,  // any other header type, or a headerless compact layout
};

struct OpenedImage {
    ImageReader reader;
    bool fHeader = false;       // bytes 2..13 hold the signature
    bool fHeaderValid = false;  // and the header's size and sum are right
    uint8_t header[IMAGE_HEADER_BYTES] = {};
    ImageKind kind = KIND_COMPACT;
    // A headerless file is read only as a compact image, as plxce's restore
    // reads every headerless file, even when it also holds a disk.
    bool fHeaderlessAsCompact = false;
};

// Opens the file read-only and reads its header. False with the reason.
bool OpenImage(const std::string& strPath, OpenedImage* pImage, std::string* pstrError);
// The same for an image whose reader is open already (a virtual one, say).
bool ReadImageHeader(OpenedImage* pImage, std::string* pstrError);

// The FAT volume of an opened image. The volume's callbacks read the file
// through `store`; released when the record goes.
//
// A compact image is read the way the restore reads it: its FAT is not
// used. Its chains are laid from the directory tree by the restore's own
// post-processing (a dry run at the image's cluster size): every file and
// folder one contiguous run from its first cluster, as long as its size
// (a folder's: its entries) asks, and an empty file that names a cluster
// one cluster there, as the unit lays it (read as empty: nothing is read of
// that cluster, which the image need not hold). volume.pFat holds that FAT;
// the image's own FAT 1 is kept in imageFat for the check that compares
// them.
struct ImageVolume {
    VolumeStore store = {};
    FatVolume volume = {};
    uint8_t mbr[SECTOR_BYTES] = {};
    uint8_t bootSector[SECTOR_BYTES] = {};
    bool fCompactLayout = false;  // opened with OpenCompactVolume
    // Compact images: the chains are laid (volume.pFat is the restore's
    // reading); else strTreeRefusal says why the restore refuses the tree
    // and volume.pFat is the image's own FAT.
    bool fLaid = false;
    std::string strTreeRefusal;
    std::vector<uint16_t> imageFat;  // the image's FAT 1 as stored (compact images)

    ImageVolume() = default;
    ~ImageVolume() { ReleaseVolume(&volume); }
    ImageVolume(const ImageVolume&) = delete;
    ImageVolume& operator=(const ImageVolume&) = delete;
};

// Opens the volume: a flat image's first partition (OpenVolume over the
// sectors behind the header), a compact image's volume (OpenCompactVolume,
// its chains then laid as above). A headerless file is tried as a disk
// first (unless fHeaderlessAsCompact), then as a compact image, and
// *pImage's kind is set by what opened.
// False with the reason.
bool OpenImageVolume(OpenedImage* pImage, ImageVolume* pVolume, std::string* pstrError);
// OpenImageVolume for the commands that read the tree: also false, with the
// restore's reason, when the chains of a compact image cannot be laid.
bool OpenImageTree(OpenedImage* pImage, ImageVolume* pVolume, std::string* pstrError);
// OpenImage of the image file at strImage; false with the failure reported
// about the file (ReportFailure of output.h, as JSON with fJson).
bool OpenImageOrReport(const std::string& strImage, bool fJson, OpenedImage* pImage);
// OpenImage and OpenImageTree of the image file at strImage; false with the
// failure reported about the file (ReportFailure of output.h, as JSON with
// fJson).
bool OpenImageTreeOrReport(const std::string& strImage, bool fJson, OpenedImage* pImage, ImageVolume* pVolume);

// Lays the chains of an open compact volume (pBootSector its boot record,
// qwStoreSectors the sectors its store holds) as the restore does, into
// pVolume->pFat, after keeping the FAT it held in *pImageFat (when given).
// dwClusterEnd then covers the clusters the store holds (its last in part)
// and every chain laid. False, with the restore's reason and pFat
// unchanged, when the restore refuses the tree.
bool LayCompactChains(FatVolume* pVolume, const uint8_t* pBootSector, uint64_t qwStoreSectors,
                      std::vector<uint16_t>* pImageFat, std::string* pstrRefusal);

// The BIOS family list of the header, up to its NUL
// (at most 256 characters, as the restore reads it).
std::string HeaderBiosList(const uint8_t* pHeader);
