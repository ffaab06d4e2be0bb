// A compact image re-laid for another cluster size exactly as repack lays
// it, without being written anywhere: the compact capture's copy core runs
// its layout pass (file data read as zeros) into memory, which gives the
// header, MBR, boot record, FATs, root directory and every folder, and each
// file's data is found where it lies in the source image (the copy core
// puts a file's source clusters, as its size asks, one after another from
// its first image cluster, and pads its last image cluster with zeros).
// write reads it in place of the image for a disk whose partition the
// image's clusters would limit, so that disk is laid out for its size.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "imagetool/engine/image_open.h"

class RepackedImage {
  public:
    // Lays out the compact image open in *pSource for dwSpc sectors per
    // cluster. False with the reason (the copy core's, or the restore's for
    // a tree it refuses).
    bool Build(const OpenedImage& source, uint32_t dwSpc, std::string* pstrError);

    uint64_t Length() const { return m_qwLength; }
    uint32_t SectorsPerCluster() const { return m_dwSpc; }
    // The lowest offset of file data in the source image (a stream for the
    // repacked image's data starts there); the source's length when none.
    uint64_t FirstSourceOffset() const { return m_qwFirstSource; }

    // Reads cb bytes at qwOffset of the repacked image: its structures from
    // memory, its file data from the source image's store (at the source's
    // own offsets), zeros elsewhere. 0; IO_DAMAGED for bytes past the
    // repacked image's end; else the source's code when it fails.
    int ReadAt(uint64_t qwOffset, void* pBuffer, size_t cb, const ByteStore& source) const;

    // Opens *pImage as the repacked image, its data read from pReading's
    // source (*pReading is the caller's and outlives the image).
    struct Reading;
    bool Open(OpenedImage* pImage, const std::string& strName, const Reading* pReading, std::string* pstrError) const;

  private:
    struct DataRun {
        uint64_t qwStart;   // in the repacked image
        uint64_t qwBytes;   // the file's source clusters
        uint64_t qwSource;  // in the source image
    };
    // The byte store's methods of the layout pass's sink (capture/compact_copy.h):
    // 0, or IO_ERROR.
    static int SinkWrite(void* pContext, uint64_t qwOffset, const void* pBuffer, size_t cb);
    static int SinkLength(void* pContext, uint64_t* pqwLength);
    bool MapFileData(const OpenedImage& source, std::string* pstrError);

    uint32_t m_dwSpc = 0;
    bool m_fNoHeader = false;
    uint64_t m_qwLength = 0;
    uint64_t m_qwFirstSource = 0;
    std::map<uint64_t, std::vector<uint8_t>> m_pieces;  // the layout pass's bytes, by offset, apart
    std::vector<DataRun> m_runs;                        // ascending in the repacked image
};

// The repacked image read with its file data from a source store: a byte
// store of its own (read-at and size; its context is the Reading).
struct RepackedImage::Reading {
    const RepackedImage* pImage;
    ByteStore source;  // the source image (pfnReadAt null: its data cannot be read)
    ByteStore Store() const;
};

// Another reader of the same image file (a thread's own: a reader is used
// by one thread at a time).
bool ReopenImage(const OpenedImage& from, OpenedImage* pTo, std::string* pstrError);
