// What the fuzz targets share: a scratch folder on tmpfs for the files an
// input becomes (image files, BIOS windows, file-backed DSKn: devices), the
// process settings every target runs under, and FUZZ_CHECK, which turns a
// broken promise of the code under test into a crash that libFuzzer keeps
// (and that the replay of the regression inputs reports).
//
// Every target defines LLVMFuzzerInitialize and LLVMFuzzerTestOneInput; the
// same source is linked with libFuzzer (fuzz build) and with replay_main.cpp
// (every build), so a kept input replays through exactly the entry libFuzzer
// called.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// The scratch folder of this process, made on first use: a folder named by
// the process id under $PLXCE_FUZZ_SCRATCH when that is set, else a fresh
// /dev/shm/plxce-fuzz-XXXXXX (TMPDIR or /tmp when there is no /dev/shm). It
// and everything in it are removed when the process exits normally.
const std::string& ScratchDir();
// A path inside the scratch folder.
std::string ScratchFile(const std::string& strName);

// Replaces strPath with cb bytes from pb. Aborts on an I/O error.
void WriteFile(const std::string& strPath, const uint8_t* pb, size_t cb);
// Makes strPath a sparse file of qwBytes that reads as zeros throughout
// (an existing file is emptied first). Aborts on an I/O error.
void MakeSparseFile(const std::string& strPath, uint64_t qwBytes);

// Settings of every target's process, made once from LLVMFuzzerInitialize:
// sleeps return at once (PLXCE_NO_SLEEP=1); the debug output is off
// (PLXCE_DEBUG unset); no DSKn: device and no BIOS window from the
// environment; and the tool's standard output goes to /dev/null unless
// PLXCE_FUZZ_VERBOSE=1 (libFuzzer reports on standard error).
void InitialiseProcess();

// Reports a failed check on standard error and aborts.
[[noreturn]] void CheckFailed(const char* pszFile, int nLine, const char* pszCondition, const char* pszWhat);

}  // namespace fuzz

// Aborts (a crash for libFuzzer) when cond is false; what says which
// promise was broken.
#define FUZZ_CHECK(cond, what)                                               \
    do {                                                                     \
        if (!(cond)) ::fuzz::CheckFailed(__FILE__, __LINE__, #cond, (what)); \
    } while (0)

extern "C" int LLVMFuzzerInitialize(int* pArgc, char*** pArgv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pbData, size_t cbData);
