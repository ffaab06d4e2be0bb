// A new image file written by plxce-image: made as a temporary file beside
// the destination and renamed over it only when complete, so that a failed
// run leaves the destination as it was and never a partial image.
#pragma once

#include <cstdint>
#include <string>

#include "capture/compact_copy.h"

class ImageWriter {
  public:
    ImageWriter() = default;
    ~ImageWriter();  // removes the temporary file unless committed
    ImageWriter(const ImageWriter&) = delete;
    ImageWriter& operator=(const ImageWriter&) = delete;

    // Creates the temporary file for strPath. fNoHeader: the image has no
    // header, so every offset the copy core gives is 512 bytes too far.
    // False with the reason.
    bool Create(const std::string& strPath, bool fNoHeader, std::string* pstrError);
    // The sink the copy core writes through.
    ImageSink* Sink() { return &m_sink; }
    // Flushes, closes and renames the file over the destination.
    bool Commit(std::string* pstrError);

  private:
    static int Write(void* pContext, uint64_t qwOffset, const void* pBuffer, uint32_t cb);
    static int Length(void* pContext, uint64_t* pqwLength);

    int m_fd = -1;
    bool m_fNoHeader = false;
    std::string m_strPath;
    std::string m_strTemp;
    ImageSink m_sink{this, Write, Length, nullptr};
};

// True when both paths name one existing file.
bool SameFile(const std::string& strA, const std::string& strB);
