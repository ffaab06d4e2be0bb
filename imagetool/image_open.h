// An image file as plxce-image sees it: its header (present, valid, type),
// the kind the restore takes it for, and the FAT volume it holds, opened
// through the product's FAT engine over the file.
#pragma once

#include <cstdint>
#include <string>

#include "fat/fat_volume.h"
#include "image/image_header.h"
#include "imagetool/image_reader.h"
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
};

// Opens the file read-only and reads its header. False with the reason.
bool OpenImage(const std::string& strPath, OpenedImage* pImage, std::string* pstrError);

// The FAT volume of an opened image. The volume's callbacks read the file
// through `store`; released when the record goes.
struct ImageVolume {
    VolumeStore store = {};
    FatVolume volume = {};
    uint8_t mbr[SECTOR_BYTES] = {};
    uint8_t bootSector[SECTOR_BYTES] = {};
    bool fCompactLayout = false;  // opened with OpenCompactVolume

    ImageVolume() = default;
    ~ImageVolume() { ReleaseVolume(&volume); }
    ImageVolume(const ImageVolume&) = delete;
    ImageVolume& operator=(const ImageVolume&) = delete;
};

// Opens the volume: a flat image's first partition (OpenVolume over the
// sectors behind the header), a compact image's volume (OpenCompactVolume).
// A headerless file is tried as a disk first, then as a compact image, and
// *pImage's kind is set by what opened. False with the reason.
bool OpenImageVolume(OpenedImage* pImage, ImageVolume* pVolume, std::string* pstrError);

// The BIOS family list of the header, up to its NUL
// (at most 256 characters, as the restore reads it).
std::string HeaderBiosList(const uint8_t* pHeader);
