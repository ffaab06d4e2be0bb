// Lays out an existing FAT16 volume as a compact image, with the tests'
// independent layout code: the benchmark's restore input.
// Usage: make_compact_image <volume file> <byte offset of the volume> <image>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/compact_image.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: make_compact_image <volume file> <byte offset> <image>\n");
        return 2;
    }
    testsupport::CompactImageOptions options;
    options.strTargetBios = "K21V2,K21Q1,K21Q0";
    testsupport::CompactImageLayout layout =
        testsupport::BuildCompactImageFromVolume(argv[3], argv[1], strtoull(argv[2], nullptr, 10), options);
    if (layout.qwFileBytes == 0) {
        fprintf(stderr, "make_compact_image: %s could not be laid out\n", argv[1]);
        return 1;
    }
    printf("%s: %llu bytes, %u clusters of %u bytes\n", argv[3], static_cast<unsigned long long>(layout.qwFileBytes),
           layout.dwClustersUsed, layout.dwBytesPerCluster);
    return 0;
}
