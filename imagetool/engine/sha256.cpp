/*
 * Hashes an image file and keeps the digest in a small text file beside it. HashFile feeds the
 * image to a Sha256 block by block, and SumLine and SumFilePath settle how the digest is written
 * and where. ReadSumFile finds it again by the image's base name, undoing the escapes SumLine
 * makes. SumFileWriter works in stages that have to run in order: Prepare, PutInPlace, SyncFolder;
 * WriteSumFile runs them in one call.
 */
#include "imagetool/engine/sha256.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "imagetool/engine/image_reader.h"
#include "imagetool/engine/progress.h"
#include "workstation/file_io.h"
#include "workstation/files.h"
#include "workstation/page_buffer.h"

namespace {

constexpr size_t HASH_READ_BYTES = 1024 * 1024;
constexpr size_t DIGEST_HEX_CHARS = 64;
// A sum file holds a line or a few: a larger one is no sum file of ours.
constexpr uint64_t SUM_FILE_BYTES = 1 << 20;

// Takes hex letters of either case; ReadSumFile lowers them afterwards.
bool IsHexDigest(const std::string& str) {
    if (str.size() != DIGEST_HEX_CHARS) return false;
    for (char c : str) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// The whole of a small text file (a sum file: at most SUM_FILE_BYTES).
bool ReadSmallFile(const std::string& strPath, std::string* pstrText) {
    ws::File file(ws::OpenForReading(strPath));
    ws::FileFacts facts;
    // The facts come from the open handle, so the kind and size checked belong to the file that is
    // then read. The limit is tested before the buffer is sized by it.
    if (!file.IsOpen() || !ws::FactsOf(file.Handle(), &facts) || facts.kind != ws::KIND_REGULAR ||
        facts.qwBytes > SUM_FILE_BYTES) {
        return false;
    }
    pstrText->resize(static_cast<size_t>(facts.qwBytes));
    const int64_t llRead = ws::PreadFull(file.Handle(), pstrText->data(), pstrText->size(), 0);
    if (llRead < 0) return false;
    // A file that shrank after its size was taken gives fewer bytes; this cuts off the unread
    // tail.
    pstrText->resize(static_cast<size_t>(llRead));
    return true;
}

// A name of sha256sum's line, with its escapes undone (a line that starts
// with a backslash escapes "\\", "\n" and "\r" in the name).
bool Unescape(const std::string& strName, std::string* pstrOut) {
    pstrOut->clear();
    for (size_t i = 0; i < strName.size(); ++i) {
        if (strName[i] != '\\') {
            *pstrOut += strName[i];
            continue;
        }
        // Steps to the character after the backslash. A name ending in a lone backslash is
        // malformed, like an unknown escape below, and makes ReadSumFile skip the line.
        if (++i == strName.size()) return false;
        const char c = strName[i];
        if (c == '\\') {
            *pstrOut += '\\';
        } else if (c == 'n') {
            *pstrOut += '\n';
        } else if (c == 'r') {
            *pstrOut += '\r';
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

bool HashFile(const ImageReader& reader, Progress* pProgress, std::string* pstrHex, std::string* pstrError) {
    ws::PageBuffer buffer;
    if (!buffer.Allocate(HASH_READ_BYTES)) {
        *pstrError = "cannot be hashed: out of memory";
        return false;
    }
    Sha256 sha;
    const uint64_t qwLength = reader.Length();
    // An empty image skips the loop and gets the digest of no bytes. Only Add is called on
    // pProgress here; starting and finishing the line is left to the caller.
    for (uint64_t qwDone = 0; qwDone < qwLength;) {
        // The last request takes what is left: 2.5 MiB is read as 1 MiB, 1 MiB and 512 KiB.
        const size_t cb =
            static_cast<size_t>(qwLength - qwDone < HASH_READ_BYTES ? qwLength - qwDone : HASH_READ_BYTES);
        if (!reader.Read(qwDone, buffer.Data(), cb)) {
            *pstrError = "cannot be read at byte " + std::to_string(qwDone);
            return false;
        }
        sha.Update(buffer.Data(), cb);
        if (pProgress) pProgress->Add(cb);
        qwDone += cb;
    }
    *pstrHex = sha.FinalHex();
    // A failure inside Sha256 shows up here as an empty digest, so Update needs no check in the
    // loop.
    if (pstrHex->empty()) {
        *pstrError = "cannot be hashed: " + sha.Error();
        return false;
    }
    return true;
}

std::string SumFilePath(const std::string& strImage) { return strImage + ".sha256"; }

std::string BaseName(const std::string& strPath) {
    // Searches from the end, so n is the index just after the last separator. A path that ends in
    // a separator gives an empty name.
    for (size_t n = strPath.size(); n > 0; --n) {
        if (ws::IsPathSeparator(strPath[n - 1])) return strPath.substr(n);
    }
    return strPath;
}

std::string SumLine(const std::string& strHex, const std::string& strName) {
    if (strName.find_first_of("\\\n\r") == std::string::npos) return strHex + "  " + strName + "\n";
    std::string strEscaped;
    for (char c : strName) {
        if (c == '\\') {
            strEscaped += "\\\\";
        } else if (c == '\n') {
            strEscaped += "\\n";
        } else if (c == '\r') {
            strEscaped += "\\r";
        } else {
            strEscaped += c;
        }
    }
    // The name a\b gives "\HEX  a\\b". The leading backslash tells the reader to undo the escapes;
    // without it the doubled backslash would be taken as part of the name.
    return "\\" + strHex + "  " + strEscaped + "\n";
}

int ReadSumFile(const std::string& strImage, std::string* pstrHex, std::string* pstrError) {
    const std::string strPath = SumFilePath(strImage);
    ws::FileFacts facts;
    // Only a missing file counts as no sum file. After another failure the read is still tried,
    // and gives -1 if it fails too.
    if (!ws::FactsOfPath(strPath, true, &facts) && errno == ENOENT) return 0;
    std::string strText;
    if (!ReadSmallFile(strPath, &strText)) {
        *pstrError = strPath + ": cannot be read";
        return -1;
    }
    std::istringstream in(strText);
    const std::string strWanted = BaseName(strImage);
    std::string strLine;
    int nLines = 0;
    // Looks at no more than 1000 lines; lines that do not fit are passed over, and the first match
    // wins.
    while (std::getline(in, strLine) && nLines++ < 1000) {
        bool fEscaped = !strLine.empty() && strLine[0] == '\\';
        const std::string strBody = fEscaped ? strLine.substr(1) : strLine;
        // "<hex>  name" (text) or "<hex> *name" (binary).
        if (strBody.size() < DIGEST_HEX_CHARS + 2 || strBody[DIGEST_HEX_CHARS] != ' ' ||
            (strBody[DIGEST_HEX_CHARS + 1] != ' ' && strBody[DIGEST_HEX_CHARS + 1] != '*')) {
            continue;
        }
        const std::string strHex = strBody.substr(0, DIGEST_HEX_CHARS);
        std::string strName = strBody.substr(DIGEST_HEX_CHARS + 2);
        if (fEscaped && !Unescape(strBody.substr(DIGEST_HEX_CHARS + 2), &strName)) continue;
        // Both sides are cut to the base name, so a line for images/a.plx matches an image opened
        // as ./a.plx.
        if (!IsHexDigest(strHex) || BaseName(strName) != strWanted) continue;
        *pstrHex = strHex;
        // FinalHex gives lower case, so the two digests can be compared as plain strings.
        for (char& c : *pstrHex) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
        return 1;
    }
    *pstrError = strPath + ": no line \"<SHA-256>  " + strWanted + "\" in sha256sum's format";
    return -1;
}

bool SumFileWriter::Prepare(const std::string& strImage, const std::string& strHex, std::string* pstrError) {
    const std::string strPath = SumFilePath(strImage);
    std::string strWhy;
    if (!m_file.Create(strPath, "a sum file", &strWhy)) {
        *pstrError = strPath + ": " + strWhy;
        return false;
    }
    // Only the base name is written, so the image and its sum file can move to another folder
    // together.
    const std::string strLine = SumLine(strHex, BaseName(strImage));
    if (!ws::WriteFull(m_file.Handle(), strLine.data(), strLine.size())) {
        *pstrError = strPath + ": cannot be written: " + strerror(errno);
        return false;
    }
    // Flushed before the rename, so the final name does not go to a file whose content may not
    // have reached the disk.
    if (!m_file.FlushAndClose(&strWhy)) {
        *pstrError = strPath + ": " + strWhy;
        return false;
    }
    return true;
}

bool SumFileWriter::PutInPlace(std::string* pstrError) {
    std::string strWhy;
    if (m_file.PutInPlace(&strWhy)) return true;
    *pstrError = m_file.Path() + ": " + strWhy;
    return false;
}

// The rename is already done when this fails, so the message says the file is in place: the new
// sum can be read, but its name might not survive a power cut.
bool SumFileWriter::SyncFolder(std::string* pstrError) {
    std::string strWhy;
    if (m_file.SyncFolder(&strWhy)) return true;
    *pstrError = m_file.Path() + " is in place, but " + strWhy;
    return false;
}

bool WriteSumFile(const std::string& strImage, const std::string& strHex, std::string* pstrError) {
    // Lives only for this call, so after a failure before the rename, m_file removes the
    // unfinished file on return.
    SumFileWriter writer;
    return writer.Prepare(strImage, strHex, pstrError) && writer.Commit(pstrError);
}
