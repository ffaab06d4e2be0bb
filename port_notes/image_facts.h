// What an image file is, as the notes describe it to the user: its kind,
// its size and the capture date in its IMAGE.INI. Read through the
// platform's file functions, never written.
#pragma once

#include <cstdint>

#include "platform/ce.h"
#include "port_notes/note_text.h"

enum ImageKind {
    IMAGE_COMPACT,     // a valid header of any type but flat
    IMAGE_FLAT,        // a valid header of the flat type
    IMAGE_BAD_HEADER,  // the signature, but a header no reader accepts
    IMAGE_NO_HEADER,   // no signature: the restore takes it as compact, the flat write as flat
};

struct ImageFacts {
    ImageKind kind;
    uint64_t qwBytes;  // the file's length
    bool fDate;        // date holds the ModDate of the image's IMAGE.INI
    SYSTEMTIME date;
};

// True when pszPath names a plain file, the only kind the notes look into:
// a folder, a device, a FIFO or a link is what the run itself refuses, with
// its own line, and a note must neither block on it nor say anything of its
// own.
bool IsPlainFile(LPCWSTR pszPath);

// Reads what pszPath is. fHeaderlessIsFlat: a file without a header is read
// as the flat write reads it (disk sectors from its first byte), else as the
// restore does (a compact image whose first sector is its MBR). False when
// the file cannot be opened or its length had.
bool ReadImageFacts(LPCWSTR pszPath, bool fHeaderlessIsFlat, ImageFacts* pFacts);
// "compact image, 30.0 MiB, captured 01/02/2003 04:05" and the like.
NoteText DescribeImage(const ImageFacts& facts, bool fHeaderlessIsFlat);
