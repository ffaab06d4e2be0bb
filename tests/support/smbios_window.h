// BIOS windows for the SMBIOS reader: the 64 KiB at physical 0xF0000 with
// entry points, structures and their strings placed at chosen offsets, as
// the tests and the fuzz targets hand them to the port through PLXCE_BIOS.
// Header only, so that a fuzz target can use it without the test support.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "smbios/smbios.h"  // BIOS_WINDOW_PHYS, BIOS_WINDOW_BYTES

namespace testsupport {

// A 64 KiB BIOS window under construction.
struct SmbiosWindow {
    std::vector<uint8_t> b = std::vector<uint8_t>(BIOS_WINDOW_BYTES, 0);

    // The bytes [off, off + cb) added modulo 256.
    uint8_t Sum(size_t off, size_t cb) const {
        uint8_t bSum = 0;
        for (size_t i = 0; i < cb; ++i) bSum = static_cast<uint8_t>(bSum + b[off + i]);
        return bSum;
    }

    // A 2.x entry point ("_SM_", version 2.8, "_DMI_") at off naming
    // wCount structures at physical address dwTable, whose checksums hold
    // for its length byte. Fields that would lie past the window are left
    // out, and so are the checksums when the length leaves it.
    void EntryPoint(size_t off, uint32_t dwTable, uint16_t wCount, uint8_t bLength = 0x1F) {
        auto put = [&](size_t at, uint8_t v) {
            if (off + at < BIOS_WINDOW_BYTES) b[off + at] = v;
        };
        const char* pszAnchor = "_SM_";
        for (size_t i = 0; i < 4; ++i) put(i, static_cast<uint8_t>(pszAnchor[i]));
        put(4, 0);
        put(5, bLength);
        put(6, 2);
        put(7, 8);
        const char* pszDmi = "_DMI_";
        for (size_t i = 0; i < 5; ++i) put(16 + i, static_cast<uint8_t>(pszDmi[i]));
        put(21, 0);
        for (size_t i = 0; i < 4; ++i) put(24 + i, static_cast<uint8_t>(dwTable >> (8 * i)));
        put(28, static_cast<uint8_t>(wCount));
        put(29, static_cast<uint8_t>(wCount >> 8));
        if (off + bLength > BIOS_WINDOW_BYTES) return;
        if (bLength > 16) b[off + 21] = static_cast<uint8_t>(-Sum(off + 16, bLength - 16u));
        if (bLength > 4) b[off + 4] = static_cast<uint8_t>(-Sum(off, bLength));
    }

    // A structure at off: type, formatted length, formatted bytes from
    // offset 2 on, then the string set. Returns the offset after it.
    size_t Structure(size_t off, uint8_t bType, uint8_t cbFormatted, std::initializer_list<std::string> strings,
                     std::initializer_list<uint8_t> formatted = {}) {
        b[off] = bType;
        b[off + 1] = cbFormatted;
        size_t i = 2;
        for (uint8_t v : formatted) b[off + i++] = v;
        size_t pos = off + std::max<size_t>(cbFormatted, 2);
        for (const std::string& s : strings) {
            memcpy(&b[pos], s.data(), s.size());
            pos += s.size() + 1;  // its NUL is already there
        }
        if (strings.size() == 0) ++pos;
        return pos + 1;
    }

    // A BIOS Information structure (type 0) whose version is string
    // bVersion: handle 0, vendor string 1, the version, segment 0xE800
    // stored as 00 E8, date string 3.
    size_t BiosInfo(size_t off, uint8_t bVersion, std::initializer_list<std::string> strings) {
        return Structure(off, 0, 0x18, strings, {0x00, 0x00, 0x01, bVersion, 0x00, 0xE8, 0x03});
    }
};

// A window whose one entry point (at 0x800) names one structure at 0x1000:
// BIOS Information with the vendor "Test BIOS vendor" and the version
// strVersion.
inline std::vector<uint8_t> BiosWindowWithVersion(const std::string& strVersion) {
    constexpr size_t ENTRY = 0x800, TABLE = 0x1000;
    SmbiosWindow w;
    w.EntryPoint(ENTRY, BIOS_WINDOW_PHYS + TABLE, 1);
    w.BiosInfo(TABLE, 2, {"Test BIOS vendor", strVersion});
    return w.b;
}

}  // namespace testsupport
